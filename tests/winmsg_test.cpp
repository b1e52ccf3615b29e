// tests/winmsg_test.cpp - the message queue, the timers and the wake-ups, on
// the fake clock (and the wake-ups once on the real one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/prefix.h"
#include "platform/win16/internal/winloop.h"
#include "platform/win16/win16.h"
#include "platform/win16/winwake.h"
#include "tests/support/fake_clock.h"
#include "tests/support/tempprefix.h"
#include "tests/support/testwindow.h"
#include "tests/support/winprefix.h"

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
    gSeen.clear();
    gClock = &clock_;
    gTickCost = 0;
    gQuitAfterTicks = -1;
    hwnd_ = FreshWindow("LoopClass", LoopProc, "loop");
    ASSERT_NE(hwnd_, 0);
    gSeen.clear();
  }
  void TearDown() override {
    ResetWindows();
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
  ASSERT_TRUE(Step(msg));                                    // at 1100, done at 1450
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

// --- wake-ups ------------------------------------------------------------------

constexpr UINT kWakeId = 9;

void Replace(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".new", bytes);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

class WakeLoop : public MessageLoop {
 protected:
  void SetUp() override {
    MessageLoop::SetUp();
    prefix_.MakeDriveC();
    windows_ = prefix_.path("drive_c/windows/");
    run_ = prefix_.path("run/");
    WriteFile(windows_ + "KELHUB.INI", "[Kel-Hub]\r\n");
    ASSERT_TRUE(SetWakeTimer(hwnd_, kWakeId, "KELHUB.INI"));
  }

  // How many wake-up messages are waiting now (all taken off the queue).
  int WakeUps() {
    int n = 0;
    MSG msg{};
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(msg.hwnd, hwnd_);
      EXPECT_EQ(msg.message, WM_TIMER);
      EXPECT_EQ(msg.wParam, kWakeId);
      ++n;
    }
    return n;
  }

  std::string windows_, run_;
};

// What a case does, given the Windows directory and the run folder (each
// with its slash).
using WakeAction = void (*)(const std::string& windows, const std::string& run);

struct WakeCase {
  const char* what;
  WakeAction act;
  bool wakes;
};

void SlotWritten(const std::string& w, const std::string&) { WriteFile(w + "KELHUB.INI", "x"); }
void SlotReplaced(const std::string& w, const std::string&) { Replace(w + "KELHUB.INI", "x"); }
void SlotInOtherCase(const std::string& w, const std::string&) { WriteFile(w + "kelhub.ini", "x"); }
void SlotRead(const std::string& w, const std::string&) { EXPECT_NE(ReadWholeFile(w + "KELHUB.INI"), ""); }
void LockBesideSlot(const std::string& w, const std::string&) { WriteFile(w + "KELHUB.INI.lock", ""); }
void WakeInWindows(const std::string& w, const std::string&) { WriteFile(w + "wake", ""); }
void WakeWritten(const std::string&, const std::string& r) { WriteFile(r + "wake", "1"); }
void WakeReplaced(const std::string&, const std::string& r) { Replace(r + "wake", "1"); }
void OtherInRun(const std::string&, const std::string& r) { WriteFile(r + "wakeful", ""); }
void SlotNameInRun(const std::string&, const std::string& r) { WriteFile(r + "KELHUB.INI", ""); }
void ChildEnded(const std::string&, const std::string&) { EndAChild(); }

class WakeSourceTest : public WakeLoop, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeSourceTest, WakesForItsOwnFilesAndEndedChildrenOnly) {
  EXPECT_EQ(WakeUps(), 0);  // making the slot file before the watch woke nothing
  GetParam().act(windows_, run_);
  EXPECT_EQ(WakeUps(), GetParam().wakes ? 1 : 0);
  EXPECT_EQ(clock_.waits(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, WakeSourceTest,
    ::testing::Values(WakeCase{"SlotFileWrittenInPlace", SlotWritten, true},
                      WakeCase{"SlotFileReplaced", SlotReplaced, true},
                      WakeCase{"SlotFileInOtherCase", SlotInOtherCase, true}, WakeCase{"SlotFileRead", SlotRead, false},
                      WakeCase{"LockBesideTheSlotFile", LockBesideSlot, false},
                      WakeCase{"WakeNameInTheWindowsDirectory", WakeInWindows, false},
                      WakeCase{"WakeFileWritten", WakeWritten, true}, WakeCase{"WakeFileReplaced", WakeReplaced, true},
                      WakeCase{"OtherFileInRun", OtherInRun, false},
                      WakeCase{"SlotFileNameInRun", SlotNameInRun, false}, WakeCase{"ChildEnded", ChildEnded, true}),
    [](const ::testing::TestParamInfo<WakeCase>& param) { return std::string(param.param.what); });

TEST_F(WakeLoop, SeveralWakeUpsMakeOneMessageAndALaterOneTheNext) {
  WriteFile(windows_ + "KELHUB.INI", "a");
  Replace(windows_ + "KELHUB.INI", "b");
  WriteFile(run_ + "wake", "");
  EndAChild();
  WriteFile(run_ + "wake", "");
  EXPECT_EQ(WakeUps(), 1);
  WriteFile(run_ + "wake", "");  // came while the message was handled
  EXPECT_EQ(WakeUps(), 1);
  EXPECT_EQ(WakeUps(), 0);
}

TEST_F(WakeLoop, WakeUpComesAfterPostedMessagesAndDueTimersWithoutWaiting) {
  SetTimer(hwnd_, 1, 100, nullptr);
  SetTimer(hwnd_, 2, 5000, nullptr);
  clock_.advance(150);  // timer 1 is due, timer 2 is not
  WriteFile(run_ + "wake", "");
  PostMessage(hwnd_, WM_NULL, 0, 0);
  const std::uint64_t before = clock_.now();
  MSG msg{};
  std::vector<std::pair<UINT, WPARAM>> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
    got.emplace_back(msg.message, msg.wParam);
  }
  EXPECT_EQ(got, (std::vector<std::pair<UINT, WPARAM>>{{WM_NULL, 0}, {WM_TIMER, 1}, {WM_TIMER, kWakeId}}));
  EXPECT_EQ(clock_.now(), before);
  EXPECT_EQ(clock_.waits(), 0);
  // The wake-up leaves the timers' rhythm alone: timer 1's next beat is at
  // its own time.
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.wParam, 1);
  EXPECT_EQ(clock_.now(), before + 50);
}

TEST_F(WakeLoop, WakeUpIsDispatchedToTheWindowAsATimerMessage) {
  WriteFile(run_ + "wake", "");
  MSG msg{};
  ASSERT_TRUE(Step(msg));
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].message, WM_TIMER);
  EXPECT_EQ(gSeen[0].wParam, kWakeId);
}

TEST_F(WakeLoop, KillTimerAndTheWindowsEndStopTheWakeUps) {
  EXPECT_FALSE(KillTimer(hwnd_, kWakeId + 1));
  EXPECT_TRUE(KillTimer(hwnd_, kWakeId));
  WriteFile(run_ + "wake", "");
  EndAChild();
  EXPECT_EQ(WakeUps(), 0);

  ASSERT_TRUE(SetWakeTimer(hwnd_, kWakeId, "KELHUB.INI"));
  WriteFile(run_ + "wake", "");  // pending when the window goes
  DestroyWindow(hwnd_);
  WriteFile(windows_ + "KELHUB.INI", "x");
  EXPECT_EQ(WakeUps(), 0);
  EXPECT_FALSE(SetWakeTimer(hwnd_, kWakeId, "KELHUB.INI"));  // no window
}

TEST_F(WakeLoop, WithoutTheWindowsDirectoryTheOtherSourcesStillWake) {
  RemoveTree(prefix_.path("drive_c"));
  ResetPrefixCache();
  EXPECT_FALSE(SetWakeTimer(hwnd_, kWakeId, "KELHUB.INI"));
  WriteFile(run_ + "wake", "");
  EXPECT_EQ(WakeUps(), 1);
  EndAChild();
  EXPECT_EQ(WakeUps(), 1);
  // A name with a path is no file of the Windows directory.
  prefix_.MakeDriveC();
  ResetPrefixCache();
  EXPECT_FALSE(SetWakeTimer(hwnd_, kWakeId, "C:\\WINDOWS\\KELHUB.INI"));
  WriteFile(run_ + "wake", "");
  EXPECT_EQ(WakeUps(), 1);
}

// On the real clock: the loop's wait itself returns for a written file and
// for an ended child, long before the only timer.
TEST_F(WakeLoop, RealWaitReturnsForTheFileAndForTheChild) {
  InstallClock(nullptr);
  ASSERT_NE(SetTimer(hwnd_, 1, 60000, nullptr), 0);
  // A child that writes the wake file, then stays until it is killed.
  const std::string wake = run_ + "wake";
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    usleep(100000);
    FILE* f = std::fopen(wake.c_str(), "w");
    if (f) std::fclose(f);
    for (;;) pause();
  }
  MSG msg{};
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.wParam, kWakeId);
  kill(writer, SIGKILL);
  ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
  WakeUps();  // the writer's own end

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(100000);
    _exit(0);
  }
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.wParam, kWakeId);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

}  // namespace
