// kelhub/desktop.cpp - kelhub desktop: writes or removes the desktop entry
// that opens a file with a Windows program through kelhub.
//
// The entry's Exec names kelhub by its absolute path, so it works whatever
// PATH the desktop has, sets the prefix (and KELHUB_WINE when it is set)
// through env, and has kelhub wait for the outcome and show it as a
// notification, since the desktop shows no terminal; the program is named as
// the user named it (a host path made absolute). The entry is hidden from menus (a program needs a
// file to open) and offered for the MIME types given.
#include "kelhub/desktop.h"
#include "platform/host/prefixnames.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kelhub/kelhub.h"
#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"

namespace {

using Entry = Text<16384>;
constexpr int kMaxMime = 32;
constexpr const char* kDesktopUsage = "kelhub desktop PROG [--name NAME] [--mime TYPE...] [--remove]";

// A value of type string or localestring: backslash and control
// characters escaped.
bool AppendValue(Entry& e, std::string_view v) {
  for (char c : v) {
    bool ok = c == '\\'   ? e.append("\\\\")
              : c == '\n' ? e.append("\\n")
              : c == '\t' ? e.append("\\t")
              : c == '\r' ? e.append("\\r")
                          : e.append(c);
    if (!ok) return false;
  }
  return true;
}

// One argument of Exec: quoted when it holds a reserved character (then ",
// `, $ and \ take a backslash), % doubled; then escaped as a string value.
bool AppendExecArg(Entry& e, std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  Text<8192> word;
  if (quote && !word.append('"')) return false;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\') && !word.append('\\')) return false;
    if (c == '%' && !word.append('%')) return false;
    if (!word.append(c)) return false;
  }
  if (quote && !word.append('"')) return false;
  return AppendValue(e, word.view());
}

// A MIME type as the entry may carry it: type/subtype of the characters
// that MIME allows.
bool ValidMime(std::string_view m) {
  std::size_t slash = m.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == m.size()) return false;
  if (m.find('/', slash + 1) != std::string_view::npos) return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("/!#$&.+^_-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// The stem of the program's file name ("notepad" of "C:\WIN\NOTEPAD.EXE").
std::string_view ProgramStem(std::string_view prog) {
  std::size_t sep = prog.find_last_of("/\\:");
  std::string_view name = sep == std::string_view::npos ? prog : prog.substr(sep + 1);
  std::size_t dot = name.rfind('.');
  return dot == 0 || dot == std::string_view::npos ? name : name.substr(0, dot);
}

// $XDG_DATA_HOME/applications (an absolute XDG_DATA_HOME only), else
// ~/.local/share/applications, made when missing.
bool ApplicationsDir(HostPath& out) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  out.clear();
  if (data && data[0] == '/') {
    if (!out.append(data)) return false;
  } else if (!home || !*home || !out.append(home) || !out.append("/.local/share")) {
    return false;
  }
  for (std::size_t i = 1; i <= out.size(); ++i) {
    if (i < out.size() && out[i] != '/') continue;
    HostPath part;
    part.assign(out.view().substr(0, i));
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return out.append("/applications") && (mkdir(out.c_str(), 0777) == 0 || errno == EEXIST);
}

}  // namespace

int DesktopCommand(int argc, char** argv) {
  const char* prog = nullptr;
  const char* name = nullptr;
  const char* mime[kMaxMime];
  int mimeCount = 0;
  bool remove = false, inMime = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view w(argv[i]);
    if (w == "--remove") {
      remove = true;
      inMime = false;
    } else if (w == "--name" && i + 1 < argc) {
      name = argv[++i];
      inMime = false;
    } else if (w == "--mime") {
      inMime = true;
    } else if (inMime && !w.starts_with("--")) {
      if (!ValidMime(w)) return Fail(kFailed, "not a MIME type: %s", argv[i]);
      if (mimeCount == kMaxMime) return Fail(kFailed, "too many MIME types");
      mime[mimeCount++] = argv[i];
    } else if (!prog && !w.starts_with("--")) {
      prog = argv[i];
    } else {
      return FailBare(kUsage, "usage: %s", kDesktopUsage);
    }
  }
  if (!prog) {
    return FailBare(kUsage, "usage: %s", kDesktopUsage);
  }

  // The entry's file: kelhub-<stem>.desktop, the stem in lower case letters,
  // digits and hyphens.
  Text<80> id;
  id.append("kelhub-");
  for (char c : ProgramStem(prog)) {
    char l = AsciiLower(c);
    bool plain = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (!id.append(plain ? l : '-')) break;
  }
  HostPath dir, file, tmp;
  if (!ApplicationsDir(dir)) return Fail(kFailed, "cannot make the applications folder (set HOME or XDG_DATA_HOME)");
  if (!file.assign(dir.view()) || !file.append('/') || !file.append(id.view()) || !file.append(".desktop"))
    return Fail(kFailed, "path too long: %s", dir.c_str());
  if (remove) {
    if (unlink(file.c_str()) == 0) {
      std::printf("removed %s\n", file.c_str());
      return 0;
    }
    if (errno == ENOENT) {
      std::printf("there was no desktop entry %s\n", file.c_str());
      return 0;
    }
    return Fail(kFailed, "cannot remove %s", file.c_str());
  }

  // The program as the entry names it: a host path made absolute; a DOS
  // path or a bare name as given, once it is found.
  std::string_view p(prog);
  bool hostPath = p.find('/') != std::string_view::npos && p.find('\\') == std::string_view::npos &&
                  !(p.size() >= 2 && p[1] == ':');
  char real[PATH_MAX];
  // A program that cannot be found is refused as kelhub open refuses it.
  if (hostPath && !realpath(prog, real)) return Fail(kBadProgram, "no such program: %s", prog);
  Text<1024> oem;
  HostPath found;
  if (!hostPath && (!EncodeFromUtf8(OemCodePage(), p, oem) ||
                    FindProgram(oem.view(), OemCodePage(), SearchOrder::WinExec, found) != 0))
    return Fail(kBadProgram, "no such program: %s", prog);
  std::string_view named = hostPath ? std::string_view(real) : p;

  HostPath self;
  if (!SelfDir(self) || !self.append("/kelhub")) return Fail(kFailed, "cannot tell where kelhub is");
  // The entry serves this prefix (and so the Wine recorded in it), and a
  // Wine that KELHUB_WINE names now, whatever the desktop's environment.
  HostPath prefix;
  Text<4200> prefixVar, wineVar;
  if (!PrefixDir(prefix) || !prefixVar.append(kEnvPrefix) || !prefixVar.append('=') || !prefixVar.append(prefix.view()))
    return Fail(kFailed, "cannot tell the prefix");
  const char* wine = std::getenv(kEnvWine);
  if (wine && *wine && (!wineVar.append(kEnvWine) || !wineVar.append('=') || !wineVar.append(wine)))
    return Fail(kFailed, "KELHUB_WINE is too long");
  std::string_view stem = ProgramStem(named);
  Entry e;
  bool ok = e.append("[Desktop Entry]\nType=Application\nName=");
  if (name && *name) {
    ok = ok && AppendValue(e, name);
  } else {
    ok = ok && AppendValue(e, stem) && e.append(" (Kel-Hub)");
  }
  ok = ok && e.append("\nComment=Opens a file with ") && AppendValue(e, named) &&
       e.append(" through Kel-Hub, under its short name\nTryExec=") && AppendValue(e, self.view()) &&
       e.append("\nExec=env ") && AppendExecArg(e, prefixVar.view()) && e.append(' ');
  if (!wineVar.empty()) ok = ok && AppendExecArg(e, wineVar.view()) && e.append(' ');
  ok = ok && AppendExecArg(e, self.view()) && e.append(" open --wait --notify ") && AppendExecArg(e, named) &&
       e.append(" %f\nTerminal=false\nNoDisplay=true\n");
  if (mimeCount > 0) {
    ok = ok && e.append("MimeType=");
    for (int i = 0; i < mimeCount; ++i) ok = ok && e.append(mime[i]) && e.append(';');
    ok = ok && e.append('\n');
  }
  if (!ok) return Fail(kFailed, "the desktop entry would be too long");

  if (!tmp.assign(file.view()) || !tmp.append(".new")) return Fail(kFailed, "path too long: %s", file.c_str());
  if (!WriteSmallFileVia(tmp.c_str(), file.c_str(), e.view(), SmallFileWay{}))
    return Fail(kFailed, "cannot write %s", file.c_str());
  std::printf("wrote %s\n", file.c_str());
  return 0;
}
