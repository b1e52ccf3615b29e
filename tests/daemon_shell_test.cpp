// tests/daemon_shell_test.cpp - the daemon shell in this process: the number
// rule of its settings, the timer period, window creation, the system menu,
// the command line switch, the about box and the two ways of ending, with the
// recording Windows fake and a clock that jumps to the next timer at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/shell.h"
#include "platform/win16/internal/winloop.h"
#include "tests/support/casename.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_win.h"
#include "tests/support/tempprefix.h"
#include "tests/support/testwindow.h"
#include "tests/support/winprefix.h"

namespace {

using ::testing::ElementsAre;

// The title in Windows-1252, where byte E4 is the a-umlaut. The about box test expects the same
// letter on stderr as the UTF-8 pair C3 A4.
constexpr char kTitle[] = "KEL-D\xE4mon";

// --- the number rule -----------------------------------------------------------

struct NumberCase {
  const char* name;
  const char* text;
  std::int16_t want;
};

// The rule the cases pin down: leading blanks and tabs are skipped, one sign may follow, then
// digits count up to the first other character. A text with no digit at that point gives 0, and a
// number beyond 16 bits stops at the nearer bound.
class SettingNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SettingNumberTest, ReadsTheLeadingNumber) {
  // The text is printed in quotes on failure, so that the empty case and the leading blanks can be
  // seen.
  EXPECT_EQ(SettingNumber(GetParam().text), GetParam().want) << '"' << GetParam().text << '"';
}

// The bounds are tested from both sides: 32768 must stay at 32767 and not wrap to -32768. Thirty
// digits overflow even a 64-bit sum, so the limit has to act while digits are read. The row of
// zeros ending in 1 shows that the value counts, not the number of digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingNumberTest,
    ::testing::Values(NumberCase{"Plain", "10", 10}, NumberCase{"WordsAfter", "5 seconds", 5},
                      NumberCase{"NoDigits", "abc", 0}, NumberCase{"Empty", "", 0}, NumberCase{"Minus", "-1", -1},
                      NumberCase{"PastPauseLimit", "66", 66}, NumberCase{"Plus", "+12", 12},
                      NumberCase{"LeadingBlanksAndTab", " \t 7x", 7}, NumberCase{"LeadingLineBreak", "\n7", 0},
                      NumberCase{"BlankAfterSign", "- 5", 0}, NumberCase{"TwoMinus", "--5", 0},
                      NumberCase{"PlusMinus", "+-5", 0}, NumberCase{"HexIsZero", "0x10", 0},
                      NumberCase{"ExponentIgnored", "1e3", 1}, NumberCase{"LeadingZeros", "007", 7},
                      NumberCase{"Highest", "32767", 32767}, NumberCase{"OnePastHighest", "32768", 32767},
                      NumberCase{"AboveHighest", "40000", 32767}, NumberCase{"Lowest", "-32768", -32768},
                      NumberCase{"OneBelowLowest", "-32769", -32768}, NumberCase{"BelowLowest", "-99999", -32768},
                      NumberCase{"ThirtyDigits", "123456789012345678901234567890", 32767},
                      NumberCase{"ThirtyDigitsMinusOne", "-000000000000000000000000000001", -1}),
    CaseName());

struct PeriodCase {
  const char* name;
  std::int16_t pause;
  UINT want;
};

// The period is pause * 1000 + 100, kept modulo 65536. Pause 66 gives 66100 - 65536 = 564, and
// pause -1 gives -900 + 65536 = 64636. For -32768 the product is a multiple of 65536, which leaves
// 100.
class TimerPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(TimerPeriodTest, IsPauseTimesAThousandPlusAHundredIn16Bits) {
  EXPECT_EQ(TimerPeriod(GetParam().pause), GetParam().want) << GetParam().pause;
}

INSTANTIATE_TEST_SUITE_P(Values, TimerPeriodTest,
                         ::testing::Values(PeriodCase{"Pause0", 0, 100}, PeriodCase{"Pause1", 1, 1100},
                                           PeriodCase{"Pause10", 10, 10100}, PeriodCase{"Pause65", 65, 65100},
                                           PeriodCase{"Pause66Wraps", 66, 564}, PeriodCase{"PauseMinus1", -1, 64636},
                                           PeriodCase{"PauseHighest", 32767, 64636},
                                           PeriodCase{"PauseLowest", -32768, 100}),
                         CaseName());

// --- the shell with its window --------------------------------------------------

class ShellTest : public ::testing::Test {
 protected:
  // slotTable, autoClose and idleTicks are globals of the daemon and outlive a test, so each test
  // must start from the same values. WinMain with /N, for one, leaves autoClose at FALSE.
  void SetUp() override {
    ResetWindows();
    std::memset(slotTable, 0, sizeof slotTable);
    autoClose = TRUE;
    idleTicks = 0;
    // Every tick reads App1 first: a test's hook runs there, inside the tick.
    fake_.onGetProfile = [this](LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file) {
      // ticks_ is right as long as a tick reads App1 exactly once. A change to the order or number
      // of slot reads in the daemon would upset the counts in these tests.
      if (std::strcmp(key, "App1") == 0) {
        ++ticks_;
        // The hook runs before the lookup below, so a setting it changes is already seen by this
        // very read.
        if (onTick_) onTick_();
      }
      bool found = false;
      std::string v = fake_.Profile(file, section, key, &found);
      // A missing key yields the caller's default, and a null default yields an empty text. The
      // daemon passes null for both of its settings.
      if (!found) v = def ? def : "";
      // One byte is kept for the terminator, so a buffer of 128 holds at most 127 characters. The
      // caller must pass a size of at least 1.
      std::size_t n = std::min(v.size(), static_cast<std::size_t>(size - 1));
      std::memcpy(buffer, v.data(), n);
      buffer[n] = '\0';
      return static_cast<int>(n);
    };
  }

  // Google Test calls this before the fixture's members are destroyed, so prefix_ and clock_ still
  // exist while the windows are cleared.
  void TearDown() override { ResetWindows(); }

  // Call this before MakeWindow or WinMain: Pause and DmnTimeout are read while the window is
  // created.
  void Setting(const char* key, const std::string& value) { fake_.SetProfile("KELHUB.INI", "Kel-Hub", key, value); }

  // The daemon's window made as the entry makes it.
  HWND MakeWindow() {
    // The class must exist before CreateWindow names it, and both calls use instance 1.
    RegisterDaemonClass(1);
    return CreateWindow("KELHubClass", kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, 0, 0, 1, nullptr);
  }

  // Gives 0 when there is no top-level window and also when there are several. Room for four
  // handles lets a second window show up in the count.
  HWND DaemonWindow() {
    HWND windows[4];
    return TopLevelWindows(windows, 4) == 1 ? windows[0] : 0;
  }

  FakeWin fake_;
  FakeClock clock_{5'000'000};  // waits jump to the next timer at once
  TempPrefix prefix_;           // the windows made here are entered in its registry
  int ticks_ = 0;
  // Empty by default, so most tests tick without a hook. Hooks capture locals of the test body by
  // reference and must run while that body is still active.
  std::function<void()> onTick_;
};

struct CreateCase {
  const char* name;
  const char* pause;    // nullptr: no such key
  const char* timeout;  // nullptr: no such key
  UINT period;
  std::int16_t idle;
};

// Each row follows two texts to their effect: pause becomes the timer period and timeout the
// starting value of idleTicks.
class ShellCreateTest : public ShellTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ShellCreateTest, WindowCreationSetsTheTimerAndTheCountdown) {
  const CreateCase& c = GetParam();
  // A null pointer leaves the key out altogether, which is a different case from a key with an
  // empty text, though both end as 0.
  if (c.pause) Setting("Pause", c.pause);
  if (c.timeout) Setting("DmnTimeout", c.timeout);
  const std::uint64_t start = clock_.now();
  const HWND hwnd = MakeWindow();
  ASSERT_NE(hwnd, 0);
  // The log is checked before any message is fetched, so it holds just the two reads of window
  // creation, Pause first, and none from a tick.
  EXPECT_THAT(fake_.Log(), ElementsAre(R"(GetPrivateProfileString("Kel-Hub", "Pause", null, 128, "KELHUB.INI"))",
                                       R"(GetPrivateProfileString("Kel-Hub", "DmnTimeout", null, 128, "KELHUB.INI"))"));
  EXPECT_EQ(idleTicks, c.idle);

  // Timer 1 of the window fires one period after creation, and again one
  // period later.
  autoClose = FALSE;
  MSG msg{};
  // With autoClose off, the countdown does not put a WM_CLOSE between the two timer messages, even
  // in rows whose timeout is 0 or -1.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, hwnd);
    EXPECT_EQ(msg.wParam, 1);
    // Both waits are measured from creation, so the second must land on twice the period: 564 and
    // then 1128 for a pause of 66.
    EXPECT_EQ(clock_.now() - start, static_cast<std::uint64_t>(c.period) * i);
    // Dispatching runs the window procedure and with it the tick, which is what raises ticks_ to 2
    // by the end.
    DispatchMessage(&msg);
  }
  EXPECT_EQ(ticks_, 2);
}

INSTANTIATE_TEST_SUITE_P(Settings, ShellCreateTest,
                         ::testing::Values(CreateCase{"Plain", "10", "30", 10100, 30},
                                           CreateCase{"PauseWraps", "66", "5 seconds", 564, 5},
                                           CreateCase{"NoTimeoutKey", "abc", nullptr, 100, 0},
                                           CreateCase{"NoPauseKey", nullptr, "-1", 100, -1},
                                           CreateCase{"BothEmpty", "", "", 100, 0},
                                           CreateCase{"NegativePauseHugeTimeout", "-1", "99999", 64636, 32767},
                                           CreateCase{"WordsAndBlanks", "5 seconds", " \t7", 5100, 7},
                                           CreateCase{"TimeoutBelowLowest", "1", "-40000", 1100, -32768}),
                         CaseName());

// The 127 characters kept are the 126 blanks and the 4; the 5 is lost, so the countdown is 4 and
// not 45.
TEST_F(ShellTest, OverlongSettingIsCutAndOnlyItsLeadingNumberCounts) {
  Setting("Pause", "2" + std::string(300, 'x'));
  Setting("DmnTimeout", std::string(126, ' ') + "45");  // the read keeps 127 characters: "4"
  ASSERT_NE(MakeWindow(), 0);
  EXPECT_EQ(idleTicks, 4);
}

TEST_F(ShellTest, SecondInstanceEndsAtOnceTouchingNothing) {
  char line[] = "";
  // The second argument is the previous instance. A nonzero one makes WinMain return -1 before it
  // reads a setting or makes a window.
  EXPECT_EQ(WinMain(1, 1, line, SW_SHOWNORMAL), -1);
  EXPECT_TRUE(fake_.Log().empty());
  EXPECT_EQ(DaemonWindow(), 0);
}

TEST_F(ShellTest, WinMainChangesTheSystemMenuAndEndsWithZeroWhenClosed) {
  Setting("Pause", "1");
  Setting("DmnTimeout", "3");
  std::vector<std::pair<UINT, std::string>> items;
  onTick_ = [&] {
    // WinMain blocks until the window is gone, so the menu has to be read from inside a tick.
    // Without this check the later ticks would append the items again.
    if (ticks_ != 1) return;
    HWND hwnd = DaemonWindow();
    // A failed ASSERT here leaves just the lambda, not the test; the size check after WinMain then
    // reports the missing items.
    ASSERT_NE(hwnd, 0);
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      char text[128] = "";
      GetMenuString(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
      items.emplace_back(GetMenuItemID(menu, i), text);
    }
  };
  char line[] = "";
  EXPECT_EQ(WinMain(1, 0, line, SW_SHOWNORMAL), 0);
  EXPECT_EQ(ticks_, 3);  // closed itself at the third idle tick
  ASSERT_EQ(items.size(), 6u);
  // The added item comes first and carries command 199, the same one the about box test sends.
  EXPECT_EQ(items[0], (std::pair<UINT, std::string>{199, "Produktinformation"}));
  EXPECT_EQ(items[1].first, SC_MOVE);
  EXPECT_EQ(items[2].first, 0);  // separator
  EXPECT_EQ(items[3].first, SC_CLOSE);
  EXPECT_EQ(items[4].first, 0);
  EXPECT_EQ(items[5].first, SC_TASKLIST);
  EXPECT_EQ(DaemonWindow(), 0);  // the window is gone
}

struct LineCase {
  const char* name;
  const char* line;
  BOOL autoClose;
};

// The switch must be the entire line, in either case of the letter; a blank before or after it
// already makes it something else.
class ShellCommandLineTest : public ShellTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ShellCommandLineTest, OnlySlashNAsTheWholeLineKeepsTheDaemonRunning) {
  Setting("DmnTimeout", "2");
  // Closed from outside at the sixth tick, should it still run then.
  onTick_ = [&] {
    // Without this close a daemon started with /N would not end, and WinMain would not return to
    // the test.
    if (ticks_ == 6) PostMessage(DaemonWindow(), WM_CLOSE, 0, 0);
  };
  std::string text = GetParam().line;
  // WinMain takes a writable line, so the text is copied into a buffer of its own with a
  // terminator added.
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  EXPECT_EQ(WinMain(1, 0, line.data(), SW_SHOWNORMAL), 0);
  EXPECT_EQ(autoClose, GetParam().autoClose);
  EXPECT_EQ(ticks_, GetParam().autoClose ? 2 : 6);
  // With the switch the countdown is left untouched at 2; otherwise two idle ticks bring it to 0,
  // which closes the window.
  EXPECT_EQ(idleTicks, GetParam().autoClose ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Lines, ShellCommandLineTest,
                         ::testing::Values(LineCase{"SlashN", "/N", FALSE}, LineCase{"SlashLowerN", "/n", FALSE},
                                           LineCase{"Empty", "", TRUE}, LineCase{"BlankAfter", "/N ", TRUE},
                                           LineCase{"BlankBefore", " /N", TRUE}, LineCase{"DashN", "-N", TRUE},
                                           LineCase{"SlashNo", "/No", TRUE}, LineCase{"BareN", "N", TRUE}),
                         CaseName());

TEST_F(ShellTest, AboutBoxShowsAndPollingGoesOn) {
  Setting("DmnTimeout", "100");
  const HWND hwnd = MakeWindow();
  ASSERT_NE(hwnd, 0);
  ::testing::internal::CaptureStderr();
  // SendMessage returns after the window procedure has finished, so all output of the box falls
  // between the start and end of the capture.
  const LRESULT answer = SendMessage(hwnd, WM_SYSCOMMAND, 199, 0);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(shown,
            "KEL-D\xC3\xA4mon: KEL-D\xC3\xA4mon f\xC3\xBCr WIN-OS/2 V 1.5\n"
            "Nutzung langer Dateinamen unter WIN-OS/2\n");
  EXPECT_TRUE(IsWindow(hwnd));
  MSG msg{};
  ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
  EXPECT_EQ(msg.message, WM_TIMER);
}

TEST_F(ShellTest, OtherSystemCommandsShowNoBox) {
  const HWND hwnd = MakeWindow();
  ASSERT_NE(hwnd, 0);
  ::testing::internal::CaptureStderr();
  // 198 lies right beside the about command, and SC_MOVE is a standard command; neither may be
  // mistaken for 199.
  SendMessage(hwnd, WM_SYSCOMMAND, 198, 0);
  SendMessage(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(IsWindow(hwnd));
}

TEST_F(ShellTest, CloseFromTheSystemMenuStopsTheTimerAndQuitsWithZero) {
  const HWND hwnd = MakeWindow();
  ASSERT_NE(hwnd, 0);
  EXPECT_EQ(SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0), 0);
  EXPECT_FALSE(IsWindow(hwnd));
  MSG msg{};
  // GetMessage returns 0 for WM_QUIT alone, and the exit code travels in wParam.
  EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));  // WM_QUIT, with no timer message before it
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 0);
  EXPECT_EQ(ticks_, 0);
}

TEST_F(ShellTest, EndOfSessionIsAgreedToWithoutQuitting) {
  const HWND hwnd = MakeWindow();
  ASSERT_NE(hwnd, 0);
  // The answer 1 agrees to the end of the session. The window goes at once, but unlike a close no
  // WM_QUIT is posted.
  EXPECT_EQ(SendMessage(hwnd, WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_FALSE(IsWindow(hwnd));
  // No Pause is set, so the period is 100 ms; 100 seconds would make a timer that was still alive
  // long overdue.
  clock_.advance(100'000);
  MSG msg{};
  EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));  // no quit, no timer
}

TEST_F(ShellTest, ClassThatCannotBeRegisteredEndsTheDaemon) {
  RegisterDaemonClass(1);  // taken already
  ::testing::internal::CaptureStderr();
  char line[] = "";
  // Start-up failures return 1 with a line on stderr, which sets them apart from the silent -1 of
  // a second instance.
  EXPECT_EQ(WinMain(1, 0, line, SW_SHOWNORMAL), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keldmn: cannot register the window class KELHubClass\n");
}

TEST_F(ShellTest, WindowThatCannotBeMadeEndsTheDaemon) {
  // The window registry cannot take an entry: its directory is a file.
  WriteFile(prefix_.path("run/windows"), "not a directory");
  ::testing::internal::CaptureStderr();
  char line[] = "";
  EXPECT_EQ(WinMain(1, 0, line, SW_SHOWNORMAL), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keldmn: cannot create the daemon window\n");
  EXPECT_EQ(ticks_, 0);
}

TEST_F(ShellTest, TimerThatCannotBeStartedEndsTheDaemon) {
  // Every timer of the layer taken.
  for (int i = 0; i < 64 && SetTimer(0, 0, 1000, nullptr) != 0; ++i) {
  }
  ::testing::internal::CaptureStderr();
  char line[] = "";
  EXPECT_EQ(WinMain(1, 0, line, SW_SHOWNORMAL), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keldmn: cannot start the polling timer\n");
  // The window is made before its timer is started, so a failed timer must also take the window
  // down again.
  EXPECT_EQ(DaemonWindow(), 0);
}

// --- wake-ups ------------------------------------------------------------------

// What wakes the daemon, given the prefix.
using Waker = void (*)(const TempPrefix& prefix);

// The settings and slots come from fake_, not from this file, so its change on disk is what
// matters and not its text. The directory must exist first, hence MakeDriveC in the test.
void SlotFileWritten(const TempPrefix& p) { WriteFile(p.path("drive_c/windows/KELHUB.INI"), "[Kel-Hub]\r\n"); }
void CopyDone(const TempPrefix& p) { WriteFile(p.path("run/wake"), ""); }
void ProgramEnded(const TempPrefix&) { EndAChild(); }

struct WakeSource {
  const char* what;
  Waker wake;
};

class ShellWakeTest : public ShellTest, public ::testing::WithParamInterface<WakeSource> {};

TEST_P(ShellWakeTest, WakeUpTicksAtOnceAndTheDaemonStillClosesAfterDmnTimeoutTimerTicks) {
  prefix_.MakeDriveC();
  Setting("Pause", "1");
  Setting("DmnTimeout", "3");
  // Every other tick wakes the daemon: the wake-up's tick follows at once,
  // at the same time, and the next one comes from the timer.
  std::vector<std::uint64_t> times;
  onTick_ = [&] {
    times.push_back(clock_.now());
    // The time is pushed first, so the ticks numbered 1, 3 and 5 wake the daemon and 2 and 4 do
    // not. A wake-up on every tick would cause another tick at the same moment without end.
    if (times.size() % 2 == 1) GetParam().wake(prefix_);
  };
  const std::uint64_t start = clock_.now();
  char line[] = "";
  EXPECT_EQ(WinMain(1, 0, line, SW_SHOWNORMAL), 0);
  // Three timer ticks close it, as without wake-ups; the wake-up that the
  // last one made goes with the window.
  EXPECT_EQ(times, (std::vector<std::uint64_t>{start + 1100, start + 1100, start + 2200, start + 2200, start + 3300}));
  // Five ticks ran, yet the countdown fell from 3 to 0: the two that came from wake-ups did not
  // count as idle ones.
  EXPECT_EQ(idleTicks, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, ShellWakeTest,
                         ::testing::Values(WakeSource{"SlotFileWritten", SlotFileWritten},
                                           WakeSource{"CopyDone", CopyDone}, WakeSource{"ProgramEnded", ProgramEnded}),
                         [](const ::testing::TestParamInfo<WakeSource>& param) {
                           // Google Test needs these names to be unique and free of blanks or
                           // punctuation, so a new source must follow that too.
                           return std::string(param.param.what);
                         });

TEST_F(ShellTest, HelpPrintsUsageAndTouchesNothing) {
  ::testing::internal::CaptureStdout();
  char line[] = "--help";
  EXPECT_EQ(WinMain(1, 0, line, SW_SHOWNORMAL), 0);
  // Just the start of the usage text is fixed, so the lines below it may change freely.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::StartsWith("Usage: keldmn [/N]\n"));
  EXPECT_TRUE(fake_.Log().empty());
  EXPECT_EQ(DaemonWindow(), 0);
}

}  // namespace
