// platform/win16/instances.h - what the layer knows of programs that WinExec
// started, beyond Windows 3.1's GetModuleUsage: how one ended, which process
// it is, and programs that an earlier process started, taken over.
//
// These are the layer's own calls (Windows 3.1 has none of them); like the
// Windows calls that reach the outside world they go through the seam, so
// the daemon's tests can answer them.
#pragma once

#include <cstddef>

#include "platform/host/procinfo.h"
#include "platform/host/text.h"
#include "platform/win16/win16.h"

// How the program of instance ended: true once it has ended and been
// reaped, with *exitCode its exit code (-1 when it was ended by a signal or
// is not known) and *signal the signal that ended it (0: none). False while it
// runs, or for a handle the layer no longer remembers. lastLine (when given)
// receives the last line a Windows program's Wine printed, or empty.
// neverRan (when given) is set when the program never ran: a Windows
// program whose Wine failed saying it could not load it, or that could not
// run at all (126, 127); a start that failed before the program ran never
// got a handle (WinExec answered below 32).
bool InstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine = nullptr,
                   bool* neverRan = nullptr);

// The process behind a live instance: its id and start time (clock ticks
// since boot, as LiveStartTime tells it). False for a handle that names no
// live program.
bool InstanceProcess(HINSTANCE instance, long* pid, unsigned long long* start);

// Takes over a program that another process started (a daemon that was
// stopped): an instance handle whose GetModuleUsage is 1 while the process
// with that id and start time lives, and 0 once it has ended; InstanceEnded
// then knows no exit code. 0 when that process no longer lives or the table
// is full.
HINSTANCE AdoptInstance(long pid, unsigned long long start);

// Whether some process other than this one holds the file at dosPath (a DOS
// path in the OEM code page) open, also after it was renamed or removed.
BOOL FileHeldOpen(LPCSTR dosPath);

// The processes that the program of instance is still made of: its own
// process and every process it started (children, processes of a session
// of their own, a Windows program's Windows processes), found by the mark
// WinExec gives its environment; Wine's own session processes left out. Up
// to max of them into list; answers how many there are. GetModuleUsage
// stays 1 while there is one.
std::size_t InstanceProcesses(HINSTANCE instance, MarkedProcess* list, std::size_t max);
