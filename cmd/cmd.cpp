// cmd/cmd.cpp - our stand-in for the OS/2 command processor: "cmd /C WORDS"
// runs one command and ends with its result. START is built in and starts a
// program in a session of its own without waiting; any other command runs
// the named program and waits for it. The words arrive already split; none
// is ever taken as redirection, piping or chaining.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/names.h"
#include "platform/host/os2args.h"
#include "platform/host/oserr.h"
#include "platform/host/spawn.h"

namespace {

// The words as OS/2 text: entry 0 is "/C", entry k+1 the command's word k.
ArgList oemWords;

// OS/2 START's switches, taken and passed over: on Linux every started
// program gets the same kind of session.
constexpr const char* kStartSwitches[] = {"/C",  "/K",   "/N",  "/F",   "/B",   "/I",  "/PGM",
                                          "/FS", "/WIN", "/PM", "/DOS", "/MAX", "/MIN"};

bool IsStartSwitch(std::string_view word) {
  for (const char* s : kStartSwitches) {
    if (SameIgnoringAsciiCase(word, s)) return true;
  }
  return false;
}

void Usage(std::FILE* to) {
  std::fputs(
      "Usage: cmd /C COMMAND [WORDS...]\n"
      "Runs one command and ends with its result. COMMAND is a program (looked up\n"
      "in the current directory, PATH, then the directory of cmd) or the built-in\n"
      "START [/C /K /N /F /B /I /PGM /FS /WIN /PM /DOS /MAX /MIN] PROGRAM [WORDS...],\n"
      "which starts PROGRAM in a session of its own (standard input /dev/null,\n"
      "output appended to the log) and does not wait for it.\n"
      "No word is taken as redirection, piping or chaining.\n",
      to);
}

// Finds the program a word names (oemName: the word as OS/2 text), as the
// command processor looks it up.
// False (with a message naming what) when it cannot be found.
bool LookUpProgram(const char* what, const char* word, const char* oemName, HostPath& out) {
  unsigned rc = FindProgram(oemName, OemCodePage(), SearchOrder::ExecPgm, out);
  if (rc != 0) {
    std::fprintf(stderr, "cmd: %s%s: %s\n", what, word,
                 rc == ERROR_PATH_NOT_FOUND ? "path not found" : "program not found");
    return false;
  }
  return true;
}

const char* SpawnFailure(unsigned rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND:
      return "program not found";
    case ERROR_ACCESS_DENIED:
      return "not executable";
    case ERROR_BAD_FORMAT:
      return "cannot be run (no Wine for a DOS or Windows program)";
    default:
      return "no process could be made";
  }
}

// START: words[0] is "START"; its switches, then the program and its words.
int Start(int count, char** words) {
  int i = 1;
  while (i < count && IsStartSwitch(words[i])) ++i;
  if (i == count) {
    LogLine("START without a program: nothing to start");
    return 0;
  }
  HostPath program;
  if (!LookUpProgram("START: ", words[i], oemWords.arg(static_cast<std::size_t>(i) + 1), program)) return 1;
  pid_t pid = 0;
  unsigned rc = StartSession(program.c_str(), words + i, nullptr, &pid);
  if (rc != 0) {
    std::fprintf(stderr, "cmd: START: %s: %s\n", words[i], SpawnFailure(rc));
    LogF("START %s: %s (error %u)", program.c_str(), SpawnFailure(rc), rc);
    return 1;
  }
  LogF("START %s: started as process %d", program.c_str(), static_cast<int>(pid));
  return 0;
}

// Any other command: run the program and wait for its end.
int Run(char** words) {
  HostPath program;
  if (!LookUpProgram("", words[0], oemWords.arg(1), program)) return 1;
  SpawnSpec spec;
  spec.path = program.c_str();
  spec.argv = words;
  pid_t pid = 0;
  unsigned rc = SpawnProcess(spec, &pid);
  if (rc != 0) {
    std::fprintf(stderr, "cmd: %s: %s\n", words[0], SpawnFailure(rc));
    return 1;
  }
  unsigned terminate = 0, result = 0;
  if (!WaitChild(pid, &terminate, &result)) {
    std::fprintf(stderr, "cmd: %s: lost track of its process\n", words[0]);
    return 1;
  }
  // An end by a signal reads as a shell shows it: 128 plus the signal.
  return terminate != 0 ? static_cast<int>(128 + result) : static_cast<int>(result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Usage(stdout);
    return 0;
  }
  if (argc < 2 || !SameIgnoringAsciiCase(argv[1], "/C")) {
    std::fputs("cmd: only /C COMMAND is supported\n", stderr);
    Usage(stderr);
    return 1;
  }
  // Every word must be OS/2 text: one holding a character that the OEM code
  // page lacks refuses the run.
  if (!ArgsToCodePage("cmd", argc, argv, OemCodePage(), oemWords)) return ERROR_INVALID_PARAMETER;
  if (argc == 2) return 0;  // nothing to run
  char** words = argv + 2;
  int count = argc - 2;
  if (SameIgnoringAsciiCase(words[0], "START")) return Start(count, words);
  return Run(words);
}
