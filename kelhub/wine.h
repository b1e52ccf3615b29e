// kelhub/wine.h - what kelhub does for programs that run under Wine: drive
// Z: for the whole file system, preparing the prefix, naming the program of a
// request, and telling which Wine the daemon uses.
#pragma once

#include <sys/types.h>

#include "platform/host/text.h"

// Maps drive Z: to / (as Wine does in the prefixes it makes) unless Z: is
// mapped already. 0, or 1 after a message on standard error.
int MakeDriveZ();

// Prepares the prefix for Wine once (wineboot -i), so the first program start
// does not pay for it, with a Wine that runs here (KELHUB_WINE, else the
// wine wrapper, else wine64 for 64-bit programs only), and records that Wine
// in the prefix. 0, or 1 after a message.
int PrepareWine();

// The program of a request as the request carries it (a DOS path, bytes of
// the OEM code page), from a host path anywhere (through Z:), a DOS path, or
// a bare name found as the daemon's WinExec finds one. A program whose path
// holds a blank is named through a blank-free link that kelhub makes under
// the Windows directory, and says so. False after a message.
bool ProgramForRequest(const char* arg, Text<1024>& out);

// Whether a DOS path lies on a drive that maps the whole file system (Z:):
// a file there would get its short copy in the host's root directory.
bool OnWholeFileSystemDrive(const Text<1024>& dosPath);

// Prints which Wine the daemon (process daemon, 0 when none runs) uses or a
// daemon started now would use, what it can run here, whether the prefix is
// prepared and whether Wine's server is kept up.
void PrintWineStatus(pid_t daemon);

// Warns when a daemon runs with another DISPLAY or WAYLAND_DISPLAY than
// this session's: its programs' windows would not show here.
void WarnOtherDisplay();

// With no daemon running: ends Wine's server that a daemon that stopped
// (crashed) left up, and says so.
void EndWineServerOfStoppedDaemon();
