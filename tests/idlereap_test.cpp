// A daemon that sits idle in its message loop must not keep the zombie of a
// program it started and never asks about again (its last write-back
// command): the loop reaps ended programs whenever it waits.
#include <gtest/gtest.h>

#include <string>

#include "platform/win16/win16.h"
#include "tests/support/fake_clock.h"
#include "tests/support/winprefix.h"

namespace {

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { return DefWindowProc(hwnd, msg, wParam, lParam); }

TEST(IdleLoop, ReapsEndedProgramsWhileWaiting) {
  TempWinPrefix prefix;
  prefix.setEnv("WX_ARGDUMP_OUT", (prefix.base() + "/dump").c_str());
  UINT h = WinExec((std::string(KEL_TEST_PROGRAMS_DIR) + "/wx_argdump").c_str(), SW_HIDE);
  ASSERT_GE(h, 32u);
  // The program ends; nobody asks GetModuleUsage about it.
  ASSERT_TRUE(WaitUntil([] { return CountChildren().zombies == 1; }));

  FakeClock clock;
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "IdleReapClass";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND hwnd = CreateWindow("IdleReapClass", "idle", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, 0, 0, 0, nullptr);
  ASSERT_NE(hwnd, 0);
  ASSERT_NE(SetTimer(hwnd, 1, 100, nullptr), 0);
  WaitMessage();  // nothing waits: the loop waits for the timer
  EXPECT_EQ(CountChildren().zombies, 0);
  DestroyWindow(hwnd);
}

}  // namespace
