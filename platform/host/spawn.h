// platform/host/spawn.h - starting host processes: execve with an argument vector,
// never a shell; reaping each child by its own process id.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/text.h"

struct SpawnSpec {
  const char* path = nullptr;    // host executable
  char* const* argv = nullptr;   // argument vector, nullptr-terminated
  char* const* envp = nullptr;   // environment; nullptr: this process's
  bool newSession = false;       // setsid() in the child
  bool stdinDevNull = false;     // standard input from /dev/null
  bool outputToLog = false;      // standard output and error appended to the log
  bool relayOutput = false;      // with outputToLog: each line stamped by the relay, as a Windows program's
  bool outputDiscarded = false;  // standard output and error to /dev/null (a question asked, not work done)
};

// Starts a process. 0 and *pid, or an OS/2 error code: 2 not found, 5 not
// executable, 8 no process could be made. A file beginning "MZ" is started
// through Wine (KELHUB_WINE, default wine; WINEPREFIX the prefix; a UTF-8
// locale; WINEDEBUG=-all unless the caller's environment sets WINEDEBUG): 11
// (ERROR_BAD_FORMAT) when no Wine is found. With outputToLog, Wine's standard
// output and error become log lines "PROGRAM.EXE[pid] ..." written by a
// detached relay, so nobody waits for the wineserver to let go of them.
unsigned SpawnProcess(const SpawnSpec& spec, pid_t* pid);
// Whether the file at path begins with "MZ": a DOS or Windows executable,
// which SpawnProcess starts through Wine.
bool StartsWithMZ(const char* path);

// The Wine program: wineVar (a path, or a name looked up along pathVar), or
// "wine" along pathVar when wineVar is empty. FindWine takes KELHUB_WINE and
// PATH from this process's environment.
bool FindWineIn(std::string_view wineVar, std::string_view pathVar, HostPath& out);
// The Wine that programs are started through: KELHUB_WINE when set, else the
// Wine recorded in the prefix (RecordWine) while it is executable, else
// "wine" on PATH.
bool FindWine(HostPath& out);
// The Wine recorded in the prefix by kelhub init --wine (the file
// kWineChoice), and recording one. False when none is recorded / it cannot
// be written.
bool RecordedWine(HostPath& out);
bool RecordWine(const HostPath& wine);
bool WineChoiceFile(HostPath& out);

// Starts Wine itself with args (nullptr-terminated, "wineboot" "-i") in the
// environment that programs started through Wine get, output to this
// process's own. 0 and *pid, 11 when no Wine is found, else as SpawnProcess.
unsigned StartWine(char* const* args, pid_t* pid);
// Starts tool (Wine's wineserver, say) with args in that same environment.
// detached: in a session of its own, input from /dev/null, output to the
// log, as a program that is not waited for. As SpawnProcess.
unsigned StartWineTool(const char* tool, char* const* args, bool detached, pid_t* pid, bool relayed = false);

// The last line that a program started through Wine with outputToLog wrote to
// standard error, or to standard output when it wrote nothing to standard
// error (Wine's own complaint when it could not start the program), by the
// process id that SpawnProcess answered. Kept in run/wine/<pid> from
// the moment the line arrives until a later process gets the same id; false
// when there was none.
bool LastOutputLine(pid_t pid, Text<256>& out);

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
