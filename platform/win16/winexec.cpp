// platform/win16/winexec.cpp - WinExec and GetModuleUsage: starting programs in the
// DOS session of WIN-OS/2 and watching them by instance handle.
//
// The command line is Windows-1252 text: the program token (up to the first
// blank or tab), then the command tail. The program is found in WinExec's
// order; the tail goes to the child as UTF-8 decoded from 1252 (every byte
// kept), split by the shared splitter and handed to execve, never to a shell.
// The child runs in a process session of its own with its output in the log,
// marked KELHUB_SESSION=dos.
//
// Instance handles come from a table of our own: numbers from 32 up, handed
// out in turn round the 16-bit range, so a number comes back only after tens
// of thousands of later starts and never while its process is in the table.
// A child stays in the table until it has been reaped, by its own process id,
// so its id cannot be taken by another process while a handle names it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/cmdline.h"
#include "platform/host/codepage.h"
#include "platform/host/execvec.h"
#include "platform/host/hostlog.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/spawn.h"
#include "platform/host/text.h"
#include "platform/win16/instances.h"
#include "platform/win16/internal/winreal.h"

extern char** environ;

namespace {

constexpr UINT kFirstHandle = 32;
constexpr std::size_t kMaxChildren = 512;
constexpr std::size_t kMaxEnv = 4096;

struct Child {
  pid_t pid = 0;
  HINSTANCE handle = 0;   // 0: entry free
};
Child gChildren[kMaxChildren];

// How the last programs ended, by handle, so the daemon can tell a program
// that did not run as it should; the oldest entry gives way.
struct Ended {
  HINSTANCE handle = 0;
  pid_t pid = 0;
  int status = 0;  // wait status; -1 when unknown
};
constexpr std::size_t kMaxEnded = 64;
Ended gEnded[kMaxEnded];
std::size_t gNextEnded = 0;
UINT gNextHandle = kFirstHandle;

// Work areas of one start, static as all state of the layer.
ArgList gArgs;
Text<ArgList::kMaxBytes> gTail;
ExecVector<ArgList::kMaxArgs> gArgv;
ExecVector<kMaxEnv + 1> gEnv;  // this process's variables and the mark
char gSessionMark[] = "KELHUB_SESSION=dos";

bool HandleInUse(UINT h) {
  for (const Child& c : gChildren) {
    if (c.handle == h) return true;
  }
  return false;
}

// The next handle number not in the table; 0 when the table is full.
HINSTANCE AllocateHandle() {
  for (unsigned tries = 0; tries < 0x10000u - kFirstHandle; ++tries) {
    UINT h = gNextHandle;
    gNextHandle = gNextHandle == 0xFFFF ? kFirstHandle : static_cast<UINT>(gNextHandle + 1);
    if (!HandleInUse(h)) return h;
  }
  return 0;
}

Child* FreeEntry() {
  for (Child& c : gChildren) {
    if (c.handle == 0) return &c;
  }
  return nullptr;
}

// This process's environment with the DOS-session mark in place of any
// earlier one. False when it has more variables than the table holds.
bool BuildEnvironment() {
  gEnv.clear();
  return gEnv.addEnvironment(environ, {kEnvSession}) && gEnv.add(gSessionMark);
}

// Reaps every child in the table that has ended and frees its entry.
void Sweep() {
  for (Child& c : gChildren) {
    int status = -1;
    if (c.handle != 0 && ReapIfEnded(c.pid, &status)) {
      gEnded[gNextEnded] = Ended{c.handle, c.pid, status};
      gNextEnded = (gNextEnded + 1) % kMaxEnded;
      c = Child{};
    }
  }
}

}  // namespace

void ReapEndedPrograms() { Sweep(); }

bool InstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine) {
  Sweep();
  for (std::size_t i = 0; i < kMaxEnded; ++i) {
    // The newest entry of a handle counts: handles come back round the range.
    const Ended& e = gEnded[(gNextEnded + kMaxEnded - 1 - i) % kMaxEnded];
    if (e.handle != instance || instance == 0) continue;
    *exitCode = e.status >= 0 && WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1;
    *signal = e.status >= 0 && WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0;
    if (lastLine && !LastOutputLine(e.pid, *lastLine)) lastLine->clear();
    return true;
  }
  return false;
}

UINT RealWinExec(LPCSTR cmdLine, UINT /*show*/) {
  Sweep();
  if (!cmdLine) return ERROR_FILE_NOT_FOUND;
  std::string_view line(cmdLine);
  std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    LogLine("WinExec: empty command line");
    return ERROR_FILE_NOT_FOUND;
  }
  std::size_t end = line.find_first_of(" \t", begin);
  if (end == std::string_view::npos) end = line.size();
  std::string_view program = line.substr(begin, end - begin);
  std::string_view tail = line.substr(end);

  Text<ArgList::kMaxBytes> programUtf8;
  if (!DecodeToUtf8(CodePage::Cp1252, program, programUtf8)) programUtf8.assignCut("(too long)");

  HostPath path;
  unsigned found = FindProgram(program, CodePage::Cp1252, SearchOrder::WinExec, path);
  if (found != 0) {
    LogF("WinExec: %s: %s", programUtf8.c_str(), found == ERROR_PATH_NOT_FOUND ? "path not found" : "not found");
    return found == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  }

  // Splitting after decoding gives the same words: the splitter looks only
  // at ASCII bytes, and UTF-8 never uses those inside a character.
  gTail.clear();
  gArgs.count = 0;
  gArgs.used = 0;
  if (!DecodeToUtf8(CodePage::Cp1252, tail, gTail) || !AddArg(gArgs, path.view()) ||
      !SplitCommandLine(gTail.view(), gArgs)) {
    LogF("WinExec: %s: command line too long", programUtf8.c_str());
    return ERROR_BAD_FORMAT;
  }
  // An ArgList never holds more arguments than the vector takes.
  gArgv.clear();
  gArgv.addArgs(gArgs);

  if (!BuildEnvironment()) {
    LogF("WinExec: %s: environment too large", programUtf8.c_str());
    return 0;
  }
  Child* entry = FreeEntry();
  HINSTANCE handle = entry ? AllocateHandle() : 0;
  if (!entry || handle == 0) {
    LogF("WinExec: %s: too many programs running", programUtf8.c_str());
    return 0;
  }

  SpawnSpec spec;
  spec.path = path.c_str();
  spec.argv = gArgv.data();
  spec.envp = gEnv.data();
  spec.newSession = true;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  pid_t pid = 0;
  unsigned rc = SpawnProcess(spec, &pid);
  switch (rc) {
    case 0:
      entry->pid = pid;
      entry->handle = handle;
      LogF("WinExec: started %s as process %ld, instance %u", path.c_str(), static_cast<long>(pid),
           static_cast<unsigned>(handle));
      return handle;
    case ERROR_FILE_NOT_FOUND:
      LogF("WinExec: %s: not found", path.c_str());
      return ERROR_FILE_NOT_FOUND;
    case ERROR_NOT_ENOUGH_MEMORY:
      LogF("WinExec: %s: no process could be made", path.c_str());
      return 0;
    default:   // the start has logged why (no Wine for an MZ file, ...)
      LogF("WinExec: %s cannot be run (error %u)", path.c_str(), rc);
      return ERROR_BAD_FORMAT;
  }
}

int RealGetModuleUsage(HINSTANCE instance) {
  Sweep();
  if (instance < kFirstHandle) return 0;
  for (const Child& c : gChildren) {
    if (c.handle == instance) return 1;
  }
  return 0;
}
