// tests/winmsg_test.cpp - the message queue and the timers, on the fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/win16.h"
#include "platform/winloop.h"
#include "tests/support/fake_clock.h"
#include "tests/support/tempprefix.h"

namespace {

struct Seen {
  UINT message;
  WPARAM wParam;
  std::uint64_t at;
};

std::vector<Seen> gSeen;
FakeClock* gClock = nullptr;
std::uint64_t gTickCost = 0;  // how long the window takes over each WM_TIMER
int gQuitAfterTicks = -1;

LRESULT LoopProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  gSeen.push_back({msg, wParam, gClock->now()});
  if (msg == WM_TIMER) {
    gClock->advance(gTickCost);
    if (gQuitAfterTicks > 0 && --gQuitAfterTicks == 0) PostQuitMessage(7);
    return 0;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

class MessageLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMessageQueue();
    ResetWindowTable();
    gSeen.clear();
    gClock = &clock_;
    gTickCost = 0;
    gQuitAfterTicks = -1;
    WNDCLASS wc{};
    wc.lpfnWndProc = LoopProc;
    wc.lpszClassName = "LoopClass";
    ASSERT_NE(RegisterClass(&wc), 0);
    hwnd_ = CreateWindow("LoopClass", "loop", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, 1, nullptr);
    ASSERT_NE(hwnd_, 0);
    gSeen.clear();
  }
  void TearDown() override {
    ResetMessageQueue();
    ResetWindowTable();
    gClock = nullptr;
  }

  // Takes the next message as the daemon's loop does and dispatches it;
  // returns what GetMessage answered.
  BOOL Step(MSG& msg) {
    BOOL more = GetMessage(&msg, 0, 0, 0);
    if (more) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    return more;
  }

  std::vector<std::uint64_t> TimerTimes() const {
    std::vector<std::uint64_t> t;
    for (const auto& s : gSeen)
      if (s.message == WM_TIMER) t.push_back(s.at);
    return t;
  }

  TempPrefix prefix_;  // the window's registry entry goes there
  FakeClock clock_{1000};
  HWND hwnd_ = 0;
};

TEST_F(MessageLoop, TimerFiresFirstAfterOnePeriodThenEveryPeriod) {
  ASSERT_NE(SetTimer(hwnd_, 1, 250, nullptr), 0);
  MSG msg{};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Step(msg));
    EXPECT_EQ(msg.hwnd, hwnd_);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 1);
  }
  EXPECT_EQ(TimerTimes(), (std::vector<std::uint64_t>{1250, 1500, 1750, 2000}));
}

TEST_F(MessageLoop, SlowLoopGetsOneTimerMessageNotAPile) {
  SetTimer(hwnd_, 1, 100, nullptr);
  gTickCost = 350;  // each tick outlasts three and a half periods
  MSG msg{};
  ASSERT_TRUE(Step(msg));  // at 1100, done at 1450
  EXPECT_EQ(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE), TRUE);  // one ready, however many periods passed
  ASSERT_TRUE(Step(msg));                                    // at 1450, done at 1800
  gTickCost = 0;
  ASSERT_TRUE(Step(msg));  // at 1800: ready since the beat at 1800
  ASSERT_TRUE(Step(msg));  // the rhythm goes on from its own beats
  EXPECT_EQ(TimerTimes(), (std::vector<std::uint64_t>{1100, 1450, 1800, 1900}));
  // Taken, nothing else is pending.
  EXPECT_EQ(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE), FALSE);
}

TEST_F(MessageLoop, PeriodIsUnsigned16Bit) {
  struct Case {
    int pause;
    std::uint64_t firstAfter;
  } cases[] = {{0, 100}, {10, 10100}, {65, 65100}, {66, 564}, {-1, 64636}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    ResetMessageQueue();
    gSeen.clear();
    std::uint64_t start = clock_.now();
    // The daemon's arithmetic: Pause x 1000 + 100 taken as a 16-bit period.
    UINT period = static_cast<UINT>(c.pause * 1000 + 100);
    SetTimer(hwnd_, 1, period, nullptr);
    MSG msg{};
    ASSERT_TRUE(Step(msg));
    ASSERT_TRUE(Step(msg));
    EXPECT_EQ(TimerTimes(), (std::vector<std::uint64_t>{start + c.firstAfter, start + 2 * c.firstAfter}));
  }
  ResetMessageQueue();
  gSeen.clear();
  std::uint64_t start = clock_.now();
  SetTimer(hwnd_, 1, 0xFFFF, nullptr);  // the longest period, not a negative one
  MSG msg{};
  ASSERT_TRUE(Step(msg));
  EXPECT_EQ(TimerTimes(), (std::vector<std::uint64_t>{start + 65535}));
}

TEST_F(MessageLoop, PostedMessagesComeBeforeTimerInOrder) {
  SetTimer(hwnd_, 1, 100, nullptr);
  clock_.advance(500);  // the timer is long due
  ASSERT_TRUE(PostMessage(hwnd_, WM_SYSCOMMAND, 198, 0));
  ASSERT_TRUE(PostMessage(hwnd_, WM_SYSCOMMAND, 199, 0));
  MSG msg{};
  ASSERT_TRUE(Step(msg));
  EXPECT_EQ(msg.message, WM_SYSCOMMAND);
  EXPECT_EQ(msg.wParam, 198);
  ASSERT_TRUE(Step(msg));
  EXPECT_EQ(msg.wParam, 199);
  ASSERT_TRUE(Step(msg));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(clock_.waits(), 0);  // nothing was waited for
}

TEST_F(MessageLoop, QuitEndsTheLoopWithItsCode) {
  SetTimer(hwnd_, 1, 100, nullptr);
  gQuitAfterTicks = 3;
  MSG msg{};
  int dispatched = 0;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    WaitMessage();
    ASSERT_LT(++dispatched, 100);
  }
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7);
  EXPECT_EQ(TimerTimes().size(), 3u);
}

TEST_F(MessageLoop, QuitComesAfterPostedMessagesAndBeforeTimers) {
  SetTimer(hwnd_, 1, 100, nullptr);
  clock_.advance(200);
  PostQuitMessage(0);
  PostMessage(hwnd_, WM_NULL, 0, 0);
  MSG msg{};
  EXPECT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.message, WM_NULL);
  EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 0);
}

TEST_F(MessageLoop, WaitMessageReturnsAtOnceWhenSomethingWaits) {
  SetTimer(hwnd_, 1, 100, nullptr);
  PostMessage(hwnd_, WM_NULL, 0, 0);
  WaitMessage();
  EXPECT_EQ(clock_.now(), 1000u);
  MSG msg{};
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  clock_.advance(150);  // the timer is due
  WaitMessage();
  EXPECT_EQ(clock_.now(), 1150u);
  EXPECT_EQ(clock_.waits(), 0);
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));  // takes it; the next beat is 1200
  WaitMessage();
  EXPECT_EQ(clock_.now(), 1200u);
}

TEST_F(MessageLoop, KilledTimerAndDestroyedWindowMakeNoMoreTimerMessages) {
  SetTimer(hwnd_, 1, 100, nullptr);
  SetTimer(hwnd_, 2, 100, nullptr);
  EXPECT_TRUE(KillTimer(hwnd_, 1));
  EXPECT_FALSE(KillTimer(hwnd_, 1));
  MSG msg{};
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.wParam, 2);
  DestroyWindow(hwnd_);
  clock_.advance(1000);
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(SetTimer(hwnd_, 1, 100, nullptr), 0);  // no window, no timer
}

TEST_F(MessageLoop, GetMessageWithNothingToComeWaitsForever) {
  // The fake clock turns a wait without end into an exception, so this
  // proves the call would block rather than invent a message.
  MSG msg{};
  EXPECT_THROW(GetMessage(&msg, 0, 0, 0), FakeClockStuck);
}

std::vector<UINT> gProcTicks;
void TimerProc(HWND, UINT msg, UINT id, DWORD) {
  EXPECT_EQ(msg, WM_TIMER);
  gProcTicks.push_back(id);
}

TEST_F(MessageLoop, TimerWithProcedureIsDispatchedToIt) {
  gProcTicks.clear();
  UINT id = SetTimer(0, 0, 50, TimerProc);
  ASSERT_NE(id, 0);
  MSG msg{};
  ASSERT_TRUE(Step(msg));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(gProcTicks, (std::vector<UINT>{id}));
  EXPECT_TRUE(gSeen.empty());  // the window procedure saw nothing
  EXPECT_TRUE(KillTimer(0, id));
}

TEST_F(MessageLoop, FullQueueRefusesPosts) {
  int posted = 0;
  while (PostMessage(hwnd_, WM_NULL, static_cast<WPARAM>(posted), 0)) ASSERT_LT(++posted, 100000);
  EXPECT_GT(posted, 0);
  MSG msg{};
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.wParam, 0);  // nothing lost from the front
  EXPECT_TRUE(PostMessage(hwnd_, WM_NULL, 0, 0));
  EXPECT_FALSE(PostMessage(0x7777, WM_NULL, 0, 0));  // no such window
}

}  // namespace
