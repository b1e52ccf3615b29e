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
// so its id cannot be taken by another process while a handle names it. A
// program that an earlier process started and this one took over
// (AdoptInstance) is no child of ours: it counts as ended once no process
// with its id and start time lives.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/host/cmdline.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/execvec.h"
#include "platform/host/hostlog.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/spawn.h"
#include "platform/host/text.h"
#include "platform/host/wineserver.h"
#include "platform/win16/instances.h"
#include "platform/win16/internal/winreal.h"

extern char** environ;

namespace {

constexpr UINT kFirstHandle = 32;
constexpr std::size_t kMaxChildren = 512;
constexpr std::size_t kMaxEnv = 4096;

struct Child {
  pid_t pid = 0;
  HINSTANCE handle = 0;          // 0: entry free
  unsigned long long start = 0;  // its start time; 0 when it could not be read
  bool adopted = false;          // started by another process: watched, not reaped
  bool wine = false;             // a Windows program, started through Wine
  char mark[48] = {};            // its KELHUB_PROGRAM value, which the processes it starts inherit
};
Child gChildren[kMaxChildren];

// How the last programs ended, by handle, so the daemon can tell a program
// that did not run as it should; the oldest entry gives way.
struct Ended {
  HINSTANCE handle = 0;
  pid_t pid = 0;
  int status = 0;  // wait status; -1 when unknown
  bool wine = false;
  char mark[48] = {};  // the program's mark: processes it started may still run
};

// Wine's own words when it could not load the program it was given: the
// program never ran. (Its start program says the last when the file is no
// program it can load.)
constexpr std::string_view kWineLoadFailures[] = {"wine: could not load", "wine: Bad EXE format", "wine: cannot find",
                                                  "wine: failed to open", "ShellExecuteEx failed"};
// What a shell answers when the command itself cannot be run: a Wine
// wrapper script that cannot start Wine (no 32-bit support, say).
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

// How many times 10 ms the end of a failed Wine waits for its last line.
constexpr int kWineLastLineWaits = 50;

bool WineCouldNotLoad(std::string_view lastLine) {
  for (std::string_view lead : kWineLoadFailures) {
    if (lastLine.substr(0, lead.size()) == lead) return true;
  }
  return false;
}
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
char gProgramMark[80];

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

// This process's environment with the DOS-session mark and the program's
// own mark (mark) in place of any earlier ones. False when it has more
// variables than the table holds.
bool BuildEnvironment(const char* mark) {
  gEnv.clear();
  std::snprintf(gProgramMark, sizeof gProgramMark, "%s=%s", kEnvProgram, mark);
  return gEnv.addEnvironment(environ, {kEnvSession, kEnvProgram}) && gEnv.add(gSessionMark) && gEnv.add(gProgramMark);
}

// A mark no other program gets: this process, the handle and the time.
void NewMark(HINSTANCE handle, char (&mark)[48]) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::snprintf(mark, sizeof mark, "%ld-%u-%lld%09ld", static_cast<long>(getpid()), static_cast<unsigned>(handle),
                static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec));
}

// The mark of the newest program of instance, in the table or ended; nullptr
// when the handle names none, or the program has no mark.
const char* MarkOf(HINSTANCE instance) {
  for (const Child& c : gChildren)
    if (c.handle == instance && instance != 0) return c.mark[0] ? c.mark : nullptr;
  for (std::size_t i = 0; i < kMaxEnded; ++i) {
    const Ended& e = gEnded[(gNextEnded + kMaxEnded - 1 - i) % kMaxEnded];
    if (e.handle == instance && instance != 0) return e.mark[0] ? e.mark : nullptr;
  }
  return nullptr;
}

bool AdoptedEnded(const Child& c) {
  unsigned long long start = 0;
  return !LiveStartTime(c.pid, &start) || start != c.start;
}

// Reaps every child in the table that has ended (and lets go of every
// adopted program that has) and frees its entry.
void Sweep() {
  for (Child& c : gChildren) {
    int status = -1;
    if (c.handle != 0 && (c.adopted ? AdoptedEnded(c) : ReapIfEnded(c.pid, &status))) {
      Ended& e = gEnded[gNextEnded];
      e = Ended{c.handle, c.pid, status, c.wine, {}};
      std::memcpy(e.mark, c.mark, sizeof e.mark);
      gNextEnded = (gNextEnded + 1) % kMaxEnded;
      c = Child{};
    }
  }
}

}  // namespace

void ReapEndedPrograms() {
  Sweep();
  ReapWineServerHelpers();
}

bool ProgramsRunning() {
  Sweep();
  for (const Child& c : gChildren) {
    if (c.handle != 0) return true;
  }
  return false;
}

bool RealInstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine, bool* neverRan) {
  Sweep();
  for (std::size_t i = 0; i < kMaxEnded; ++i) {
    // The newest entry of a handle counts: handles come back round the range.
    const Ended& e = gEnded[(gNextEnded + kMaxEnded - 1 - i) % kMaxEnded];
    if (e.handle != instance || instance == 0) continue;
    *exitCode = e.status >= 0 && WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1;
    *signal = e.status >= 0 && WIFSIGNALED(e.status) ? WTERMSIG(e.status) : 0;
    // Wine's words reach the log (and the file that keeps its last line)
    // through a relay of their own, which may still be at them when Wine
    // has ended: a Wine that failed is given a moment to have said why.
    Text<256> last;
    bool have = LastOutputLine(e.pid, last);
    for (int wait = 0; !have && e.wine && *exitCode > 0 && wait < kWineLastLineWaits; ++wait) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      have = LastOutputLine(e.pid, last);
    }
    if (!have) last.clear();
    // Wine that could not load its program ends with a code of its own
    // after saying why; a program that ran and then printed such a line
    // and ended with 0 ran all the same.
    if (neverRan)
      *neverRan = e.wine && *exitCode > 0 &&
                  (WineCouldNotLoad(last.view()) || *exitCode == kCannotExecute || *exitCode == kNotFound);
    if (lastLine) *lastLine = last;
    return true;
  }
  return false;
}

bool RealInstanceProcess(HINSTANCE instance, long* pid, unsigned long long* start) {
  Sweep();
  if (instance < kFirstHandle) return false;
  for (const Child& c : gChildren) {
    if (c.handle != instance) continue;
    *pid = static_cast<long>(c.pid);
    *start = c.start;
    return c.start != 0;
  }
  return false;
}

HINSTANCE RealAdoptInstance(long pid, unsigned long long start) {
  Sweep();
  unsigned long long now = 0;
  if (pid <= 0 || !LiveStartTime(pid, &now) || now != start) return 0;
  Child* entry = FreeEntry();
  HINSTANCE handle = entry ? AllocateHandle() : 0;
  if (!entry || handle == 0) {
    LogF("cannot watch process %ld: too many programs running", pid);
    return 0;
  }
  *entry = Child{static_cast<pid_t>(pid), handle, start, true, false, {}};
  // Its mark, from its environment: the processes it started are found by it.
  if (!ProcessEnvValue(pid, kEnvProgram, entry->mark, sizeof entry->mark)) entry->mark[0] = '\0';
  LogF("watching process %ld, started before this one, as instance %u", pid, static_cast<unsigned>(handle));
  return handle;
}

BOOL RealFileHeldOpen(LPCSTR dosPath) {
  HostPath host;
  if (!dosPath || DosToHost(dosPath, OemCodePage(), host) != 0) return FALSE;
  return ProcessHoldingFile(host.c_str(), nullptr) != 0 ? TRUE : FALSE;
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

  Child* entry = FreeEntry();
  HINSTANCE handle = entry ? AllocateHandle() : 0;
  if (!entry || handle == 0) {
    LogF("WinExec: %s: too many programs running", programUtf8.c_str());
    return 0;
  }
  char mark[48];
  NewMark(handle, mark);
  if (!BuildEnvironment(mark)) {
    LogF("WinExec: %s: environment too large", programUtf8.c_str());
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
  bool windowsProgram = StartsWithMZ(path.c_str());
  // Wine's server up before Wine needs it: this program and every later one
  // start at Wine's warm speed.
  if (windowsProgram) KeepWineServerUp();
  unsigned rc = SpawnProcess(spec, &pid);
  switch (rc) {
    case 0:
      *entry = Child{pid, handle, 0, false, windowsProgram, {}};
      std::memcpy(entry->mark, mark, sizeof mark);
      // Read while it is our unreaped child, so the id names it alone.
      if (!LiveStartTime(static_cast<long>(pid), &entry->start)) entry->start = 0;
      LogF("WinExec: started %s as process %ld, instance %u", path.c_str(), static_cast<long>(pid),
           static_cast<unsigned>(handle));
      return handle;
    case ERROR_FILE_NOT_FOUND:
      LogF("WinExec: %s: not found", path.c_str());
      return ERROR_FILE_NOT_FOUND;
    case ERROR_NOT_ENOUGH_MEMORY:
      LogF("WinExec: %s: no process could be made", path.c_str());
      return 0;
    case ERROR_BAD_FORMAT:
      // No Wine for an MZ file (the start has logged it); any other file the
      // system would not run: no format it knows, and a script that is not
      // run through its interpreter, as one without #! on its first line.
      if (windowsProgram) return ERROR_BAD_FORMAT;
      LogF(
          "WinExec: %s cannot be run: the system knows no program format for it (a script needs #! and its "
          "interpreter on its first line)",
          path.c_str());
      return kUnknownExeType;
    default:  // the start has logged why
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
  // The program has ended; the processes it started count as its own until
  // they have ended too (Wine's own session processes left out).
  const char* mark = MarkOf(instance);
  if (!mark) return 0;
  if (MarkedProcesses(kEnvProgram, mark, nullptr, 0) > 0) return 1;
  // A child in the midst of execve shows an empty environment for a moment
  // (its new memory holds none yet), so a scan that finds none is asked
  // again a moment later before the program counts as ended.
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  return MarkedProcesses(kEnvProgram, mark, nullptr, 0) > 0 ? 1 : 0;
}

std::size_t RealInstanceProcesses(HINSTANCE instance, MarkedProcess* list, std::size_t max) {
  Sweep();
  const char* mark = instance >= kFirstHandle ? MarkOf(instance) : nullptr;
  std::size_t n = mark ? MarkedProcesses(kEnvProgram, mark, list, max) : 0;
  if (n > 0 || instance < kFirstHandle) return n;
  // No mark to go by (a program taken over whose environment could not be
  // read): its own process, while it lives.
  for (const Child& c : gChildren) {
    if (c.handle != instance) continue;
    if (max > 0 && list) {
      list[0] = MarkedProcess{};
      list[0].pid = static_cast<long>(c.pid);
      std::snprintf(list[0].name, sizeof list[0].name, "?");
    }
    return 1;
  }
  return 0;
}
