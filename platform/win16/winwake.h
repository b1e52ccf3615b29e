// platform/win16/winwake.h - wake-ups: the layer's own call (Windows 3.1 has none)
// that lets a window hear at once of what it would otherwise only find at its
// next timer tick.
#pragma once

#include "platform/win16/win16.h"

// From now on hwnd gets a WM_TIMER message whose wParam is id (choose an id
// that none of the window's timers uses), besides the messages of its timers,
// as soon as one of these happens:
//   - the file named file (a bare name: in the Windows directory, matched
//     without regard to the case of ASCII letters) is written and closed, or
//     another file is renamed over it;
//   - a program that this process started ends;
//   - the file "wake" in the prefix's run folder is written, or replaced.
// Several of them before the message has been taken make one message; one
// that comes while the message is being handled makes the next. The message
// comes after posted messages and after timers that are due, so a stream of
// wake-ups never holds a timer back. One window at a time: a second call
// replaces the first. KillTimer(hwnd, id), or the window's end, stops it.
// TRUE when every source is watched. FALSE when hwnd is no window, or when a
// file cannot be watched (no inotify, no Windows directory; logged): the
// sources that could be watched still wake the window, and its timers serve
// for the rest.
BOOL SetWakeTimer(HWND hwnd, UINT id, LPCSTR file);
