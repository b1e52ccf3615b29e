// platform/os2/dossession.cpp - the DOS session of WIN-OS/2 on Linux: the mark
// that WinExec sets, the command tail it wrote, and OS/2's start of a
// program file's OS/2 part as a session of its own.
#include "platform/host/prefixnames.h"
#include "platform/os2/dossession.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/spawn.h"

extern char** environ;

namespace {

constexpr const char* kMark = kEnvSession;
constexpr char kMarkValue[] = "dos";

// The child's argument texts (UTF-8): OEM bytes take at most 3 bytes each.
char childArgBytes[ArgList::kMaxBytes * 3];
char* childArgv[ArgList::kMaxArgs + 2];

}  // namespace

bool InDosSession() {
  const char* v = std::getenv(kMark);
  return v && std::strcmp(v, kMarkValue) == 0;
}

bool DosCommandTail(int argc, const char* const* argv, ArgList& out, char32_t* bad) {
  for (int i = 1; i < argc; ++i) {
    Text<ArgList::kMaxBytes> bytes;
    if (!EncodeFromUtf8(CodePage::Cp1252, argv[i], bytes, bad)) return false;
    if (!AddArg(out, bytes.view())) {
      if (bad) *bad = 0;
      return false;
    }
  }
  return true;
}

bool DosStartOs2Session(const ArgList& args) {
  static HostPath self;
  char buf[HostPath::kCapacity + 1];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) > HostPath::kCapacity) {
    LogF("cannot start the OS/2 part: its program file is unknown (errno %d)", n < 0 ? errno : 0);
    return false;
  }
  self.assign(std::string_view(buf, static_cast<std::size_t>(n)));

  // Argument 0 is the program file; the rest are the tail's arguments as
  // OS/2 text, handed to the host as UTF-8.
  CodePage oem = OemCodePage();
  std::size_t used = 0;
  std::size_t argc = 0;
  childArgv[argc++] = const_cast<char*>(self.c_str());
  for (std::size_t i = 0; i < args.count; ++i) {
    Text<ArgList::kMaxBytes * 3 - 1> utf8;
    if (!DecodeToUtf8(oem, args.arg(i), utf8) || utf8.size() + 1 > sizeof childArgBytes - used) {
      LogLine("cannot start the OS/2 part: its arguments are too long");
      return false;
    }
    std::memcpy(childArgBytes + used, utf8.c_str(), utf8.size() + 1);
    childArgv[argc++] = childArgBytes + used;
    used += utf8.size() + 1;
  }
  childArgv[argc] = nullptr;

  // This process's environment less the mark.
  std::vector<char*> env;
  std::size_t markLen = std::strlen(kMark);
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kMark, markLen) == 0 && (*e)[markLen] == '=') continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);

  pid_t pid = 0;
  unsigned rc = StartSession(self.c_str(), childArgv, env.data(), &pid);
  if (rc != 0) {
    LogF("cannot start the OS/2 part %s: error %u", self.c_str(), rc);
    return false;
  }
  LogF("started the OS/2 part %s as process %d", self.c_str(), static_cast<int>(pid));
  return true;
}
