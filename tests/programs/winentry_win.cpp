// tests/programs/winentry_win.cpp - a Windows-side program for the tests of
// the layer's entry, window and loop in a real process.
//
// WINENTRY_MODE=echo (or unset): prints what WinMain was handed and returns
// the number in WINENTRY_EXIT (default 0).
// WINENTRY_MODE=hold: makes a window with a timer and runs the message loop
// as the daemon does, printing each message of interest; "ready" once the
// loop runs. With WINENTRY_REFUSE set it refuses the end of the session.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win16/win16.h"

namespace {

// Unbuffered, so the test sees each line as it happens.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) {
    ssize_t r = write(STDOUT_FILENO, buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
    (void)r;
  }
}

int gTicks = 0;

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      Say("create %d\n", IsWindow(hwnd));
      SetTimer(hwnd, 1, 20, nullptr);
      return 0;
    case WM_TIMER:
      if (++gTicks == 1) Say("tick\n");
      return 0;
    case WM_SYSCOMMAND:
      Say("syscommand %u\n", static_cast<unsigned>(wParam));
      if (wParam == 199) MessageBox(0, "KEL-D\xE4mon f\xFCr WIN-OS/2 V 1.5\rNutzung", "KEL-D\xE4mon", MB_OK);
      return DefWindowProc(hwnd, msg, wParam, lParam);
    case WM_CLOSE:
      Say("close\n");
      KillTimer(hwnd, 1);
      DestroyWindow(hwnd);
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      Say("queryendsession\n");
      if (std::getenv("WINENTRY_REFUSE")) return 0;
      KillTimer(hwnd, 1);
      DestroyWindow(hwnd);
      return 1;
    case WM_ENDSESSION:
      Say("endsession %u\n", static_cast<unsigned>(wParam));
      return 0;
    case WM_DESTROY:
      Say("destroy\n");
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

int Hold(HINSTANCE instance) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.lpszClassName = "WinEntryClass";
  RegisterClass(&wc);
  HWND hwnd = CreateWindow("WinEntryClass", "entry", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, 0, 0, instance, nullptr);
  if (hwnd == 0) return 3;
  ShowWindow(hwnd, SW_MINIMIZE);
  Say("ready\n");
  MSG msg{};
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    WaitMessage();
  }
  Say("quit %u\n", static_cast<unsigned>(msg.wParam));
  return msg.wParam;
}

}  // namespace

int WinMain(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int show) {
  if (std::strcmp(cmdLine, "--help") == 0) {
    Say("Usage: winentry_win [WORDS] (prev %d)\n", prevInstance != 0);
    return 0;
  }
  const char* mode = std::getenv("WINENTRY_MODE");
  if (mode && std::strcmp(mode, "hold") == 0) return Hold(instance);
  Say("instance %d prev %d show %d cmd [%s]\n", instance != 0, prevInstance != 0, show, cmdLine);
  const char* code = std::getenv("WINENTRY_EXIT");
  return code ? std::atoi(code) : 0;
}
