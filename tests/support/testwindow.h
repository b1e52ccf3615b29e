// tests/support/testwindow.h - a fresh window table and message queue with
// one top-level window, as the tests of the message loop and of the daemon's
// tick set them up.
#pragma once

#include "platform/win16/win16.h"

// Forgets every class, window, menu, queued message and timer of the layer,
// so a test starts (and leaves) with none.
void ResetWindows();

// ResetWindows, then registers className with proc and makes one top-level
// window of it; its handle, or 0 when the class or the window could not be
// made.
HWND FreshWindow(const char* className, WNDPROC proc, const char* title);

// A window procedure that does what DefWindowProc does.
LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
