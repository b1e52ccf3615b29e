// kelhub/target.cpp - the host file and the DOS form of a path given to
// kelhub open or kelhub wait, and what to say when it has none.
#include "kelhub/target.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelhub/wine.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/oserr.h"

namespace {

const char* PageName() { return OemCodePage() == CodePage::Cp437 ? "437" : "850"; }

// The first character from byte from on of utf8 that the OEM code page
// lacks: *at its byte offset, *c the character. False when there is none.
bool FirstLacking(std::string_view utf8, std::size_t from, std::size_t* at, char32_t* c) {
  std::size_t pos = from;
  while (pos < utf8.size()) {
    std::size_t here = pos;
    unsigned char b = 0;
    if (!Utf8Next(utf8, &pos, c)) return false;
    if (!ByteOf(OemCodePage(), *c, &b)) {
      *at = here;
      return true;
    }
  }
  return false;
}

// Says which character of path (from byte from on) the OEM code page lacks.
int NoOemChar(const char* path, std::size_t from) {
  std::string_view p(path);
  std::size_t at = 0;
  char32_t c = 0;
  if (!FirstLacking(p, from, &at, &c)) return Fail(kNoOemChar, "%s is not valid UTF-8", path);
  std::size_t position = 1;
  for (std::size_t i = 0; i < at; ++i)
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) ++position;
  char ch[5] = {};
  Utf8Encode(c, ch);
  return Fail(kNoOemChar,
              "%s: code page %s lacks the character \"%s\" (U+%04X) at position %zu, so no DOS path can name it", path,
              PageName(), ch, static_cast<unsigned>(c), position);
}

// The DOS form of the real host path real; answers 0 or the exit code
// after saying why it has none. With standIn (given), a path that has none
// for its characters, bytes or length is no failure: *standIn says why.
int DosForm(const char* real, Line& out, Text<200>* standIn = nullptr) {
  std::string_view p(real);
  if (HostToDos(p, OemCodePage(), out)) return kOk;
  if (!HostOnSomeDrive(p)) return Fail(kNoDrive, "%s lies on no drive of the prefix (map one with kelhub drive)", real);
  // The longest leading part that has a DOS form holds the drive's root;
  // what fails lies behind it.
  std::size_t from = 0;
  Line head;
  for (std::size_t slash = p.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = p.rfind('/', slash - 1)) {
    head.clear();
    if (HostToDos(p.substr(0, slash), OemCodePage(), head)) {
      from = slash;
      break;
    }
  }
  std::size_t at = 0;
  char32_t c = 0;
  bool lacking = FirstLacking(p, from, &at, &c);
  // A file on the whole file system's drive would get its copy in the
  // host's root: no stand-in for it either.
  if (standIn && from > 0 && !OnWholeFileSystemDrive(head)) {
    char why[200];
    char ch[5] = {};
    if (lacking) Utf8Encode(c, ch);
    if (lacking)
      std::snprintf(why, sizeof why, "code page %s lacks \"%s\" (U+%04X)", PageName(), ch, static_cast<unsigned>(c));
    else if (!Utf8Valid(p.substr(from)))
      std::snprintf(why, sizeof why, "its name is not UTF-8");
    else if (p.substr(from).find('\\') != std::string_view::npos)
      std::snprintf(why, sizeof why, "a name holds a backslash");
    else
      std::snprintf(why, sizeof why, "its DOS path would be too long");
    standIn->assignCut(why);
    out.clear();
    return kOk;
  }
  if (lacking) return NoOemChar(real, from);
  if (p.substr(from).find('\\') != std::string_view::npos)
    return Fail(kCannotCarry, "%s holds a backslash, which a DOS path cannot carry", real);
  return Fail(kCannotCarry, "%s is too long for a DOS path", real);
}

}  // namespace

int ResolveTarget(const char* arg, int missing, const char* what, Target& t, bool standInOk) {
  std::string_view a(arg);
  t.standInWhy.clear();
  bool dosGiven = a.size() >= 3 && a[1] == ':' && a[2] == '\\';
  if (dosGiven) {
    if (!EncodeFromUtf8(OemCodePage(), a, t.dos)) return NoOemChar(arg, 0);
    if (DosToHost(t.dos.view(), OemCodePage(), t.host) != NO_ERROR)
      return Fail(kNoDrive, "%s: no such drive in the prefix (map one with kelhub drive)", arg);
    // The file's own path (through any linked folder), as a host path
    // gives it, so that every name of one file comes to the same; whether
    // it exists is the caller's check.
    char real[PATH_MAX];
    if (realpath(t.host.c_str(), real) && !t.host.assign(real)) return Fail(kCannotCarry, "%s is too long", real);
    return kOk;
  }
  char real[PATH_MAX];
  if (!realpath(arg, real))
    return Fail(errno == ENOENT || errno == ENOTDIR ? missing : kUnreadable, "%s %s: %s", what, arg,
                std::strerror(errno));
  if (!t.host.assign(real)) return Fail(kCannotCarry, "%s is too long", real);
  return DosForm(real, t.dos, standInOk ? &t.standInWhy : nullptr);
}

bool NamesFile(std::string_view dos, const Target& file) {
  // Two DOS paths of one file differ at most in letter case (the DOS file
  // system's letter pairs; plain and accented letters stay apart).
  if (SameIgnoringCase(OemCodePage(), dos, file.dos.view())) return true;
  HostPath h;
  char real[PATH_MAX];
  return DosToHost(dos, OemCodePage(), h) == NO_ERROR && realpath(h.c_str(), real) &&
         file.host.view() == std::string_view(real);
}
