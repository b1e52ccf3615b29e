// kelhub/standin.cpp - the stand-in of a file whose path no request can
// carry: its name, its DOS path, and the link that makes it.
#include "kelhub/standin.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/prefixnames.h"

// Goes through name one UTF-8 character at a time and writes OEM bytes, putting '_' where a
// character cannot be kept. `a  "b".txt` gives `a __b_.txt`: the second blank follows a blank, and
// neither quote is allowed. False when out is too small.
bool StandInName(std::string_view name, Line& out) {
  out.clear();
  const CodePage oem = OemCodePage();
  std::size_t pos = 0;
  bool ok = true;
  while (pos < name.size() && ok) {
    const std::size_t at = pos;
    char32_t c = 0;
    if (!Utf8Next(name, &pos, &c)) {
      // Whatever the failed decode did to pos, exactly one byte is skipped, so the loop advances
      // and each bad byte costs one '_'.
      pos = at + 1;
      ok = out.append('_');
      continue;
    }
    if (c == U'\u2013') {
      ok = out.append('-');
      continue;
    }
    if (c == U'\u20AC') {
      ok = out.append("EUR");
      continue;
    }
    unsigned char b = 0;
    bool exact = false;
    // exact stays false unless the character has an OEM byte and that byte also converts exactly
    // to ANSI.
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\' && ByteOf(oem, c, &b)) OemToAnsiByte(oem, b, &exact);
    // A blank that would begin or end the name, or follow a blank.
    if (c == ' ' && (at == 0 || pos == name.size() || out.view().ends_with(' '))) exact = false;
    ok = out.append(exact ? static_cast<char>(b) : '_');
  }
  return ok;
}

bool StandInDos(std::string_view real, std::string_view id, Line& out) {
  Line name;
  out.clear();
  // With no slash in real, rfind gives npos, and npos + 1 wraps to 0: the whole string is the
  // name.
  return StandInName(real.substr(real.rfind('/') + 1), name) && out.append(AsciiUpper(kStandInLetter)) &&
         out.append(":\\") && out.append(id) && out.append('\\') && out.append(name.view());
}

bool MakeStandIn(const HostPath& real, Line& dos, StandInId& id, int* rc) {
  HostPath root, link;
  const char letter = AsciiUpper(kStandInLetter);
  if (!StandInDrive(root)) {
    if (errno == EEXIST)
      *rc = Fail(kStandInDrive,
                 "drive %c: is mapped to a folder of yours, but kelhub keeps it for stand-in names; remove the "
                 "link %c: from the prefix's dosdevices folder (map that folder to another letter)",
                 letter, kStandInLetter);
    else
      *rc = Fail(kFailed, "cannot make the stand-in drive %c: in the prefix: %s", letter, std::strerror(errno));
    return false;
  }
  SweepStandIns(true);  // those of requests that ended, killed ones too
  // Once this succeeds a folder exists under id, so each failure below removes it before
  // returning.
  if (!MakeStandInFolder(root, real.view(), id)) {
    *rc = Fail(kFailed, "cannot make a stand-in folder in %s: %s", root.c_str(), std::strerror(errno));
    return false;
  }
  Line name;
  // The request carries the name in OEM bytes, but the link on the host needs the same name in
  // UTF-8: under code page 850, é is 0x82 in dos and C3 A9 in link.
  Text<1024> utf8;
  if (!StandInDos(real.view(), id.view(), dos) || !StandInName(real.view().substr(real.view().rfind('/') + 1), name) ||
      !DecodeToUtf8(OemCodePage(), name.view(), utf8) || !link.assign(root.view()) || !link.append('/') ||
      !link.append(id.view()) || !link.append('/') || !link.append(utf8.view())) {
    RemoveStandIn(id.view());
    *rc = Fail(kCannotCarry, "the stand-in name of %s would be too long", real.c_str());
    return false;
  }
  if (symlink(real.c_str(), link.c_str()) != 0) {
    *rc = Fail(kFailed, "cannot make the stand-in %s: %s", link.c_str(), std::strerror(errno));
    // Only after the message is made, as the removal may change errno.
    RemoveStandIn(id.view());
    return false;
  }
  return true;
}

void ShowRequestFile(std::string_view host, std::string_view dos, Text<4095>& out) {
  AppendShown(host, out);
  if (!OnStandInDrive(dos)) return;
  Text<1024> shown;
  // dos holds OEM bytes, as the request does, so it is decoded before it joins the shown text.
  DecodeToUtf8(OemCodePage(), dos, shown);
  out.appendCut(" (the program was given it under the stand-in name ");
  out.appendCut(shown.view());
  out.appendCut(")");
}
