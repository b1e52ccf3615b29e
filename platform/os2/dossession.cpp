// platform/os2/dossession.cpp - the DOS session of WIN-OS/2 on Linux: the mark
// that WinExec sets, the command tail it wrote, and OS/2's start of a
// program file's OS/2 part as a session of its own.
#include "platform/os2/dossession.h"
#include "platform/host/prefixnames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/codepage.h"
#include "platform/host/execvec.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/spawn.h"

extern char** environ;

namespace {

constexpr const char* kMark = kEnvSession;
constexpr char kMarkValue[] = "dos";

// The child's argument texts (UTF-8): OEM bytes take at most 3 bytes each.
char childArgBytes[ArgList::kMaxBytes * 3];
ExecVector<ArgList::kMaxArgs + 1> childArgv;  // the program file, then the arguments
// This process's environment less the mark.
constexpr std::size_t kMaxEnv = 4096;
ExecVector<kMaxEnv> childEnv;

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
  // An ArgList never holds more arguments than the vector takes.
  childArgv.clear();
  childArgv.add(self.c_str());
  for (std::size_t i = 0; i < args.count; ++i) {
    Text<ArgList::kMaxBytes * 3 - 1> utf8;
    if (!DecodeToUtf8(oem, args.arg(i), utf8) || utf8.size() + 1 > sizeof childArgBytes - used) {
      LogLine("cannot start the OS/2 part: its arguments are too long");
      return false;
    }
    std::memcpy(childArgBytes + used, utf8.c_str(), utf8.size() + 1);
    childArgv.add(childArgBytes + used);
    used += utf8.size() + 1;
  }
  childEnv.clear();
  if (!childEnv.addEnvironment(environ, {kMark})) {
    LogLine("cannot start the OS/2 part: its environment has too many variables");
    return false;
  }

  pid_t pid = 0;
  unsigned rc = StartSession(self.c_str(), childArgv.data(), childEnv.data(), &pid);
  if (rc != 0) {
    LogF("cannot start the OS/2 part %s: error %u", self.c_str(), rc);
    return false;
  }
  LogF("started the OS/2 part %s as process %d", self.c_str(), static_cast<int>(pid));
  return true;
}
