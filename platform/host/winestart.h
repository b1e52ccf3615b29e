// platform/host/winestart.h - the Wine side of starting a process (used by
// spawn.cpp): Wine's argument vector and environment, and the relay that
// turns Wine's output into log lines.
#pragma once

#include <sys/types.h>

#include "platform/host/spawn.h"

// Builds the start of a DOS or Windows program through Wine: *path the Wine
// program, *argv "wine PROGRAM ARGS...", *envp the caller's environment
// (spec.envp, else this process's) with WINEPREFIX the prefix, a UTF-8 locale
// and WINEDEBUG=-all unless set. 0 or an error code (11 when no Wine is
// found, logged). The vectors live in static storage until the next call.
unsigned WineCommand(const SpawnSpec& spec, const char** path, char* const** argv, char* const** envp);

// Starts a detached relay (a process of its own session, not a child of the
// caller) that reads outFd and errFd until every writer has closed them and
// writes each line to the log as "<name of program>[winePid] line"; the last
// line of errFd (of outFd while errFd has had none) goes to run/wine/<winePid>. The caller closes its copies of
// the two descriptors afterwards. False when no relay could be started.
bool StartWineRelay(pid_t winePid, const char* program, int outFd, int errFd);
