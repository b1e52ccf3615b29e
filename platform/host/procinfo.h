// platform/host/procinfo.h - whether a process lives, told apart from a later
// process that got the same id by its start time (field 22 of
// /proc/PID/stat, in clock ticks since boot).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

// Reads the start time of process pid. False when the process does not exist
// or has ended (zombie or dead), or its stat file cannot be read.
bool LiveStartTime(long pid, unsigned long long* start);

// When a process that started start clock ticks after boot (as LiveStartTime
// reads it) started, in seconds since the epoch, to within about a second
// (the boot time is known to the second). -1 when it cannot be told.
double StartTimeSeconds(unsigned long long start);

// Whether the writer of a file that carries its process id in the file's name
// is gone: no live process has the id, or the one that has it started after
// the file was last written (at mtimeSeconds), so the id was given again.
bool WriterGone(long pid, double mtimeSeconds);

// Calls match(pid) for each process in /proc other than this one, until it
// answers true: that process's id, else 0 (also when /proc cannot be read).
template <typename Match>
long FindOtherProcess(Match match) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const long self = static_cast<long>(getpid());
  long found = 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (match(pid)) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// A live process other than this one that has argument (byte for byte) among
// its arguments after the program's own name, whose environment gives
// envName the value envValue (nullptr: has no envName), and that started no
// earlier than notBeforeSeconds (seconds since the epoch, a second's slack
// allowed): its id, and its start time in *start. 0 when there is none, or
// /proc cannot be read. A command line or environment longer than 64 KiB is
// looked at only up to there.
long ProcessWithArgument(std::string_view argument, std::string_view envName, const char* envValue,
                         double notBeforeSeconds, unsigned long long* start);

// A live process other than this one that holds the file at hostPath open,
// also after it was renamed or removed: its id, and its start time in
// *start (when given). 0 when none does, or /proc cannot be read.
long ProcessHoldingFile(const char* hostPath, unsigned long long* start);

// The value that process pid's environment gives envName, into out (size
// bytes, NUL-terminated, cut to fit): false when it has none, or its
// environment cannot be read (gone, or not ours).
bool ProcessEnvValue(long pid, std::string_view envName, char* out, std::size_t size);

// A live process found by its mark, with the name it runs under (the last
// part of its program's path, cut to fit).
struct MarkedProcess {
  long pid = 0;
  char name[32] = {};
};

// Whether a process that runs under name (the last part of its program's
// path) is one of Wine's own: its server and the processes of Wine's session
// (services, device drivers, the desktop, ...), which the first Windows
// program on a server may start and which outlive every program.
bool IsWineSessionProcess(std::string_view name);

// The live processes other than this one whose environment gives envName the
// value value, Wine's own left out: up to max of them into list (list may be
// nullptr when max is 0). Answers how many there are, also beyond max. A
// process that has emptied or replaced its environment is not found.
std::size_t MarkedProcesses(std::string_view envName, std::string_view value, MarkedProcess* list, std::size_t max);
