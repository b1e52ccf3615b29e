// tests/support/testwindow.cpp - a fresh window table and message queue
// with one top-level window.
#include "tests/support/testwindow.h"

#include "platform/win16/internal/winloop.h"

// Empties the message queue and then the window table, so that no test sees another's leftovers;
// FreshWindow does this first, then registers a class and creates its one window.
void ResetWindows() {
  ResetMessageQueue();
  ResetWindowTable();
}

HWND FreshWindow(const char* className, WNDPROC proc, const char* title) {
  ResetWindows();
  // The fields not set below stay zero.
  WNDCLASS wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = className;
  if (RegisterClass(&wc) == 0) return 0;
  return CreateWindow(className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      0, 0, 1, nullptr);
}

LRESULT DefaultWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, msg, wParam, lParam);
}
