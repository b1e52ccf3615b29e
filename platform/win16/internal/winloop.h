// platform/win16/internal/winloop.h - what the layer's window table and its message queue
// tell each other, and the set-up that the Windows entry does. Only the layer
// and its tests include this.
#pragma once

#include "platform/win16/win16.h"

// --- window table (winwindow.cpp) ---------------------------------------------
// The procedure of a live window, nullptr for a handle that names none.
WNDPROC WindowProcOf(HWND hwnd);
// The live top-level windows of this process, in table order; returns how many
// were written (at most max).
int TopLevelWindows(HWND* out, int max);
// Forgets every class, window and menu (tests start each case afresh). The
// registry entries of live top-level windows are removed.
void ResetWindowTable();

// --- message queue (winmsg.cpp) -------------------------------------------------
// Stops every timer of a window (it is being destroyed).
void KillWindowTimers(HWND hwnd);
// Empties the queue, the quit flag and the timer table.
void ResetMessageQueue();
// Sets up the handlers of SIGINT, SIGTERM, SIGHUP and SIGUSR1 and the
// descriptor through which they wake the loop. False (errno set) when the
// descriptor cannot be made.
bool InstallMessageSignals();

// --- file watch of the wake-ups (winwatch.cpp) ----------------------------------
// Starts watching for the wake-ups' files (see SetWakeTimer), in place of an
// earlier watch. True when both folders are watched; what could not be is
// logged.
bool WatchStart(LPCSTR file);
// The descriptor that becomes readable when something came in; -1: none.
int WatchDescriptor();
// Reads what came in without waiting; true when it named a watched file (or
// events were lost).
bool WatchSawChange();
// Ends the watch.
void WatchStop();
