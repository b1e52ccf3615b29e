// platform/spawn.h - starting host processes: execve with an argument vector,
// never a shell; reaping each child by its own process id.
#pragma once

#include <sys/types.h>

#include "platform/oserr.h"

struct SpawnSpec {
  const char* path = nullptr;          // host executable
  char* const* argv = nullptr;         // argument vector, nullptr-terminated
  char* const* envp = nullptr;         // environment; nullptr: this process's
  bool newSession = false;             // setsid() in the child
  bool stdinDevNull = false;           // standard input from /dev/null
  bool outputToLog = false;            // standard output and error appended to the log
};

// Starts a process. 0 and *pid, or an OS/2 error code: 2 not found, 5 not
// executable, 8 no process could be made. A file beginning "MZ" is started
// through Wine (KELHUB_WINE, default wine; WINEPREFIX the prefix): 11
// (ERROR_BAD_FORMAT) when no Wine is found.
unsigned SpawnProcess(const SpawnSpec& spec, pid_t* pid);

// Starts a program as START starts a session: in a process session of its
// own, standard input from /dev/null, its output appended to the log; not
// waited for. envp nullptr: this process's environment. As SpawnProcess.
unsigned StartSession(const char* path, char* const* argv, char* const* envp, pid_t* pid);

// Waits for that child only. *terminate 0 and *result the exit status for a
// normal end; *terminate non-zero and *result the signal for a signal end.
bool WaitChild(pid_t pid, unsigned* terminate, unsigned* result);

// Reaps that child if it has ended, without waiting. True when it has ended
// (reaped now or earlier by this call). When it is reaped now and status is
// given, *status receives the wait status; otherwise it is left alone.
bool ReapIfEnded(pid_t pid, int* status = nullptr);
