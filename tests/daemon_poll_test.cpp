// tests/daemon_poll_test.cpp - the daemon's polling cycle, one tick at a
// time, with the recording Windows fake, an in-memory slot file and a clock
// that moves only when the test moves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "journal/journal.h"
#include "platform/win16/internal/winloop.h"
#include "platform/win16/profile.h"
#include "tests/support/casename.h"
#include "tests/support/failing_seam.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_win.h"
#include "tests/support/tempprefix.h"
#include "tests/support/testwindow.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kPeriod = 1100;  // Pause=1
constexpr UINT kStarterInstance = 4000;

constexpr char kMemo[] = R"(C:\APPS\EDIT.EXE E:\Docs\Memo.txt)";

const char* Key(int k) {
  static const char* const keys[10] = {"", "App1", "App2", "App3", "App4", "App5", "App6", "App7", "App8", "App9"};
  return keys[k];
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(slotTable, 0, sizeof slotTable);
    std::memset(commandBuffer, 0, sizeof commandBuffer);
    ForgetWriteBacks();
    autoClose = FALSE;
    idleTicks = 0;

    hwnd_ = FreshWindow("PollTestClass", DefaultWindowProc, "poll");
    ASSERT_NE(hwnd_, 0);

    // The session starter's instance is of no interest to the daemon; the
    // programs get handles from 32 up, running until the test ends them. A
    // write-back is done at once, as a copy helper would do it: its outcome
    // recorded under the ticket the daemon noted for it (unless the test
    // plays a helper that never finishes).
    fake_.onWinExec = [this](std::string_view cmd, UINT) -> UINT {
      if (cmd.starts_with("BOXHOP.EXE /C /MIN KELHUB.CMD /L ") && helperFinishes_) {
        Ticket ticket;
        Text<512> note;
        if (ReadWriteBack(cmd.substr(cmd.rfind(' ') + 1), ticket, note)) RecordOutcome(ticket.view(), "written back");
      }
      if (cmd.starts_with("BOXHOP.EXE ")) return kStarterInstance;
      UINT h = fake_.nextInstance++;
      fake_.usage[h] = 1;
      return h;
    };

    // Reads answer from the in-memory slot file (so a write of the
    // completion is seen by the next read), with two twists a test may ask
    // for: a key whose emptying does not take effect, and a request filed
    // the moment a key has been emptied. What each read answered is kept.
    fake_.onGetProfile = [this](LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file) {
      std::string k = key ? key : "";
      std::string v;
      bool found = false;
      if (stuck_.count(k)) {
        v = stuck_[k];
        found = true;
      } else {
        v = fake_.Profile(file, section, k, &found);
        if (found && v.empty() && fileAfterEmpty_.count(k)) {
          v = fileAfterEmpty_[k];
          fileAfterEmpty_.erase(k);
          fake_.SetProfile(file, section, k, v);
        }
      }
      if (!found) v = def ? def : "";
      std::size_t n = std::min(v.size(), static_cast<std::size_t>(size - 1));
      std::memcpy(buffer, v.data(), n);
      buffer[n] = '\0';
      answered_[k] = std::string(buffer, n);
      return static_cast<int>(n);
    };
  }

  void TearDown() override { ResetWindows(); }

  void File(int k, const std::string& value) { fake_.SetProfile("KELHUB.INI", "Kel-Hub", Key(k), value); }
  std::string FileValue(int k) { return fake_.Profile("KELHUB.INI", "Kel-Hub", Key(k)); }

  // One tick, then the record's promise: lastRequest holds the value that
  // the tick's re-read found, in every slot but one whose request in flight
  // keeps its value while its key changed (held back, or given its request
  // back).
  void Tick(TickCause cause = TickCause::Timer) {
    fake_.ClearLog();
    answered_.clear();
    PollTick(hwnd_, cause);
    for (int k = 1; k <= 9; ++k) {
      const SlotState& s = slotTable[k];
      if (s.heldBack ||
          (s.appCommand[0] != '\0' && answered_[Key(k)].empty() && std::string(s.current) == s.lastRequest))
        continue;
      EXPECT_EQ(std::string(s.lastRequest), answered_[Key(k)]) << "slot " << k;
    }
  }
  // Moves the clock one period and ticks.
  void NextTick() {
    clock_.advance(kPeriod);
    Tick();
  }
  // A tick of a wake-up: at once, the clock where it is.
  void WakeTick() { Tick(TickCause::WakeUp); }
  // Files the memo request in slot 1, with its copy in place, and ticks until
  // its program runs as instance 32.
  void StartMemo() {
    File(1, kMemo);
    fake_.existingFiles.insert(R"(E:\Memo1.txt)");
    Tick();
    NextTick();
    ASSERT_EQ(slotTable[1].appInstance, 32);
  }
  // Moves the clock to t.
  void At(std::uint64_t t) { clock_.advance(t - clock_.now()); }

  // How many WM_CLOSE the ticks so far posted to the window (taken off the
  // queue).
  int ClosesPosted() {
    int n = 0;
    MSG msg{};
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_CLOSE && msg.hwnd == hwnd_) ++n;
    }
    return n;
  }

  std::vector<std::string> Launches() { return fake_.Log({FakeCallKind::WinExec}); }
  std::vector<std::string> Work() {
    return fake_.Log(
        {FakeCallKind::WinExec, FakeCallKind::GetModuleUsage, FakeCallKind::QueryStaging, FakeCallKind::WriteProfile});
  }

  FakeWin fake_;
  FakeClock clock_{1'000'000};  // stands still until the test moves it
  TempPrefix prefix_;           // the windows made here are entered in its registry
  HWND hwnd_ = 0;
  std::map<std::string, std::string> stuck_;           // keys that always read this value
  std::map<std::string, std::string> fileAfterEmpty_;  // filed once the key reads empty
  std::map<std::string, std::string> answered_;        // what the last tick's reads answered
  bool helperFinishes_ = true;                         // write-backs record their outcome at once
};

constexpr char kMemoStage1[] = R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /K E:\Docs\Memo.txt E:\Memo1.txt", 0))";
constexpr char kMemoRun1[] = R"(WinExec("C:\APPS\EDIT.EXE  E:\Memo1.txt", 1))";
constexpr char kMemoBack1[] = R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /L "E:\Docs\Memo.txt"  E:\Memo1.txt", 0))";
constexpr char kMemoCopy1[] = R"(QueryStaging("E:\Memo1.txt"))";
constexpr char kEmptyApp1[] = R"(WritePrivateProfileString("Kel-Hub", "App1", "", "KELHUB.INI"))";

TEST_F(PollTest, ReadSlotsReadsTheNineKeysInOrderWithoutDefault) {
  File(2, "x");
  ReadSlots();
  std::vector<std::string> want;
  for (int k = 1; k <= 9; ++k) {
    want.push_back(std::string("GetPrivateProfileString(\"Kel-Hub\", \"") + Key(k) + "\", null, 256, \"KELHUB.INI\")");
  }
  EXPECT_EQ(fake_.Log(), want);
  EXPECT_STREQ(slotTable[2].request, "x");
  EXPECT_STREQ(slotTable[1].request, "");
}

TEST_F(PollTest, ReadSlotsHoldsLongValuesCutAndUnreadValuesEmpty) {
  File(1, std::string(255, 'a'));
  File(2, std::string(300, 'b'));
  std::strcpy(slotTable[3].request, "C:\\A.EXE");  // what a staging left of the field
  fake_.onGetProfile = [](LPCSTR, LPCSTR key, LPCSTR, LPSTR buffer, int size, LPCSTR) {
    if (std::strcmp(key, "App3") == 0) return 0;  // a read that fails and writes nothing
    std::string v = std::strcmp(key, "App1") == 0   ? std::string(255, 'a')
                    : std::strcmp(key, "App2") == 0 ? std::string(300, 'b')
                                                    : std::string();
    std::size_t n = std::min(v.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
  };
  ReadSlots();
  EXPECT_EQ(std::string(slotTable[1].request), std::string(255, 'a'));
  EXPECT_EQ(std::string(slotTable[2].request), std::string(255, 'b'));
  EXPECT_STREQ(slotTable[3].request, "");
}

TEST_F(PollTest, RequestGoesFromStagedToRunningToFree) {
  File(1, kMemo);
  fake_.existingFiles.insert(R"(E:\Memo1.txt)");

  Tick();  // staged
  EXPECT_THAT(Launches(), ElementsAre(kMemoStage1));
  EXPECT_STREQ(slotTable[1].appCommand, R"(C:\APPS\EDIT.EXE  E:\Memo1.txt)");
  EXPECT_EQ(slotTable[1].appInstance, 0);

  NextTick();  // started on its copy, then asked about at once
  EXPECT_THAT(Work(), ElementsAre(kMemoCopy1, kMemoRun1, "GetModuleUsage(32)"));
  EXPECT_EQ(slotTable[1].appInstance, 32);

  NextTick();  // still running: asked again, nothing else
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)"));

  fake_.usage[32] = 0;
  NextTick();  // ended: key emptied before the write-back, slot free
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)", kEmptyApp1, kMemoBack1));
  EXPECT_EQ(slotTable[1].appInstance, 0);
  EXPECT_STREQ(slotTable[1].appCommand, "");
  EXPECT_STREQ(slotTable[1].lastRequest, "");
  EXPECT_EQ(FileValue(1), "");

  NextTick();  // free: nothing more
  EXPECT_THAT(Work(), IsEmpty());
}

TEST_F(PollTest, StartAnsweringZeroIsRetriedEveryTickWhileOthersGoOn) {
  File(1, kMemo);
  File(2, R"(C:\APPS\CALC.EXE E:\Sums.txt)");
  fake_.existingFiles = {R"(E:\Memo1.txt)", R"(E:\Sums2.txt)", R"(E:\Plan3.txt)"};
  auto normal = fake_.onWinExec;
  fake_.onWinExec = [normal](std::string_view cmd, UINT show) -> UINT {
    return cmd.starts_with("C:\\APPS\\EDIT.EXE") ? 0 : normal(cmd, show);
  };

  Tick();  // both staged
  NextTick();
  EXPECT_THAT(Launches(), ElementsAre(kMemoRun1, R"(WinExec("C:\APPS\CALC.EXE  E:\Sums2.txt", 1))"));
  EXPECT_EQ(slotTable[1].appInstance, 0);  // still staged
  const UINT calc = slotTable[2].appInstance;
  EXPECT_GE(calc, 32);

  File(3, R"(C:\APPS\CALC.EXE E:\Plan.txt)");
  NextTick();  // slot 1 tried again; slot 3 staged meanwhile
  EXPECT_THAT(Launches(), ElementsAre(kMemoRun1, ::testing::HasSubstr("/K E:\\Plan.txt E:\\Plan3.txt")));

  fake_.usage[calc] = 0;
  NextTick();  // slot 1 again, slot 3 started, slot 2 finished
  EXPECT_THAT(Launches(), ElementsAre(kMemoRun1, R"(WinExec("C:\APPS\CALC.EXE  E:\Plan3.txt", 1))",
                                      ::testing::HasSubstr("/L \"E:\\Sums.txt\"  E:\\Sums2.txt")));
  EXPECT_EQ(slotTable[1].appInstance, 0);
  EXPECT_STREQ(slotTable[2].appCommand, "");
  EXPECT_NE(slotTable[3].appInstance, 0);

  fake_.onWinExec = normal;  // the start succeeds at last
  NextTick();
  EXPECT_EQ(slotTable[1].appInstance, fake_.nextInstance - 1);
}

class PollErrorCodeTest : public PollTest, public ::testing::WithParamInterface<UINT> {};

TEST_P(PollErrorCodeTest, ErrorCodeOfTheStartIsCompletedInTheSameTick) {
  const UINT code = GetParam();
  File(1, kMemo);
  fake_.existingFiles.insert(R"(E:\Memo1.txt)");
  fake_.onWinExec = [code](std::string_view cmd, UINT) -> UINT { return cmd.starts_with("BOXHOP") ? 40 : code; };
  Tick();
  NextTick();
  EXPECT_THAT(Work(), ElementsAre(kMemoCopy1, kMemoRun1, "GetModuleUsage(" + std::to_string(code) + ")", kEmptyApp1,
                                  kMemoBack1));
  EXPECT_EQ(slotTable[1].appInstance, 0);
  EXPECT_STREQ(slotTable[1].appCommand, "");
  NextTick();
  EXPECT_THAT(Work(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Codes, PollErrorCodeTest, ::testing::Values(1u, 2u, 3u, 11u, 31u), ValueName());

TEST_F(PollTest, SlotChangedWhileItsProgramRunsWaitsUntilThatProgramIsWrittenBack) {
  File(1, kMemo);
  fake_.existingFiles = {R"(E:\Memo1.txt)", R"(E:\Other1.txt)"};
  Tick();
  NextTick();
  ASSERT_EQ(slotTable[1].appInstance, 32);

  File(1, R"(C:\APPS\EDIT.EXE E:\Docs\Other.txt)");
  NextTick();
  NextTick();
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)"));  // still watched; nothing staged
  EXPECT_EQ(slotTable[1].appInstance, 32);
  EXPECT_STREQ(slotTable[1].lastRequest, kMemo);

  // The program ends: written back, the new request's key left alone and
  // that request staged.
  fake_.usage[32] = 0;
  NextTick();
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)", kMemoBack1,
                                  R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /K E:\Docs\Other.txt E:\Other1.txt", 0))"));
  EXPECT_EQ(FileValue(1), R"(C:\APPS\EDIT.EXE E:\Docs\Other.txt)");
  EXPECT_STREQ(slotTable[1].appCommand, R"(C:\APPS\EDIT.EXE  E:\Other1.txt)");
}

TEST_F(PollTest, SlotEmptiedByTheResetToolWhileItsProgramRunsGetsItsRequestBack) {
  StartMemo();

  File(1, "");
  NextTick();  // the key is given its request back; the program stays watched
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)", R"(WritePrivateProfileString("Kel-Hub", "App1", ")" +
                                                            std::string(kMemo) + R"(", "KELHUB.INI"))"));
  EXPECT_EQ(FileValue(1), kMemo);
  EXPECT_EQ(slotTable[1].appInstance, 32);

  fake_.usage[32] = 0;
  NextTick();
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)", kEmptyApp1, kMemoBack1));  // written back once
  NextTick();
  EXPECT_THAT(Work(), IsEmpty());
}

TEST_F(PollTest, TwoIdenticalRequestsAreServedEachOnItsOwn) {
  File(1, kMemo);
  File(2, kMemo);
  fake_.existingFiles = {R"(E:\Memo1.txt)", R"(E:\Memo2.txt)"};
  Tick();
  EXPECT_THAT(
      Launches(),
      ElementsAre(kMemoStage1, R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /K E:\Docs\Memo.txt E:\Memo2.txt", 0))"));
  NextTick();
  EXPECT_THAT(Launches(), ElementsAre(kMemoRun1, R"(WinExec("C:\APPS\EDIT.EXE  E:\Memo2.txt", 1))"));
  EXPECT_EQ(slotTable[1].appInstance, 32);
  EXPECT_EQ(slotTable[2].appInstance, 33);

  fake_.usage[33] = 0;  // only the second ends
  NextTick();
  EXPECT_EQ(slotTable[1].appInstance, 32);
  EXPECT_EQ(slotTable[2].appInstance, 0);
  EXPECT_EQ(FileValue(1), kMemo);
  EXPECT_EQ(FileValue(2), "");
}

TEST_F(PollTest, FinishedSlotTakesANewRequestInTheSameTick) {
  StartMemo();

  fake_.usage[32] = 0;
  fileAfterEmpty_["App1"] = R"(C:\APPS\EDIT.EXE E:\Docs\Next.txt)";
  NextTick();
  EXPECT_THAT(
      Launches(),
      ElementsAre(kMemoBack1, R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /K E:\Docs\Next.txt E:\Next1.txt", 0))"));
  EXPECT_STREQ(slotTable[1].lastRequest, R"(C:\APPS\EDIT.EXE E:\Docs\Next.txt)");
  EXPECT_STREQ(slotTable[1].appCommand, R"(C:\APPS\EDIT.EXE  E:\Next1.txt)");
  EXPECT_EQ(slotTable[1].appInstance, 0);
}

TEST_F(PollTest, KeyWhoseEmptyingDidNotTakeEffectIsStagedAgain) {
  stuck_["App1"] = kMemo;
  fake_.existingFiles.insert(R"(E:\Memo1.txt)");
  Tick();
  NextTick();
  fake_.usage[32] = 0;
  NextTick();  // finished, written back, and the old value read again: staged again
  EXPECT_THAT(Launches(), ElementsAre(kMemoBack1, kMemoStage1));
  EXPECT_STREQ(slotTable[1].appCommand, R"(C:\APPS\EDIT.EXE  E:\Memo1.txt)");
  NextTick();  // and started once more
  EXPECT_THAT(Launches(), ElementsAre(kMemoRun1));
}

TEST_F(PollTest, UnchangedValueIsNeverStagedTwice) {
  File(1, kMemo);
  fake_.existingFiles.insert(R"(E:\Memo1.txt)");
  Tick();
  for (int i = 0; i < 20; ++i) {
    NextTick();
    for (const std::string& call : Launches()) EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("/K ")));
  }
}

TEST_F(PollTest, LaunchWaitsForTheCopy) {
  File(1, kMemo);
  Tick();
  for (int i = 0; i < 3; ++i) {
    NextTick();  // the copy is not there yet: asked about, not started
    EXPECT_THAT(Work(), ElementsAre(kMemoCopy1));
    EXPECT_EQ(slotTable[1].appInstance, 0);
    EXPECT_STRNE(slotTable[1].appCommand, "");
  }
  fake_.existingFiles.insert(R"(E:\Memo1.txt)");
  NextTick();
  EXPECT_THAT(Work(), ElementsAre(kMemoCopy1, kMemoRun1, "GetModuleUsage(32)"));
}

TEST_F(PollTest, LaunchWaitsForACopyHoweverLongItTakes) {
  File(1, kMemo);
  const std::uint64_t staged = clock_.now();
  Tick();
  for (std::uint64_t t : {9'999u, 10'000u, 60'000u, 600'000u}) {
    At(staged + t);
    Tick();
    EXPECT_THAT(Launches(), IsEmpty()) << t;
    EXPECT_EQ(fake_.lastStagingMs, t);  // the helper's start is judged by the time since the staging
  }
  fake_.existingFiles.insert(R"(E:\Memo1.txt)");
  Tick();
  EXPECT_THAT(Launches(), ElementsAre(kMemoRun1));
}

// GetTickCount wraps round after 49.7 days; a staging made just before the
// wrap is still judged by the time since it, not by a jump of 49 days.
TEST_F(PollTest, TimeSinceStagingHoldsAcrossTheTickCountsWrap) {
  At((std::uint64_t{1} << 32) - 2'000);
  File(1, kMemo);
  const std::uint64_t staged = clock_.now();
  Tick();
  At(staged + 5'000);
  Tick();
  EXPECT_EQ(fake_.lastStagingMs, 5'000u);
  EXPECT_THAT(Launches(), IsEmpty());
}

TEST_F(PollTest, StagingThatEndedFreesTheSlotStartsNothingAndCleansUp) {
  File(1, kMemo);
  File(2, R"(C:\APPS\CALC.EXE E:\Sums.txt)");
  fake_.existingFiles.insert(R"(E:\Sums2.txt)");
  fake_.onQueryStaging = [this](std::string_view shortDos) {
    if (shortDos == R"(E:\Memo1.txt)") return StagingState::Ended;
    return fake_.existingFiles.count(std::string(shortDos)) ? StagingState::Ready : StagingState::Pending;
  };
  Tick();
  NextTick();  // slot 1's copy failed: no program, key freed, the helper cleans up; slot 2 goes on
  EXPECT_THAT(Work(), ElementsAre(kMemoCopy1, kEmptyApp1, kMemoBack1, R"(QueryStaging("E:\Sums2.txt"))",
                                  R"(WinExec("C:\APPS\CALC.EXE  E:\Sums2.txt", 1))", "GetModuleUsage(32)"));
  EXPECT_STREQ(slotTable[1].appCommand, "");
  EXPECT_EQ(slotTable[1].appInstance, 0);
  EXPECT_EQ(FileValue(1), "");
  NextTick();
  EXPECT_THAT(Launches(), IsEmpty());
}

TEST_F(PollTest, RestagingStartsTheWaitForTheCopyAfresh) {
  File(1, kMemo);
  const std::uint64_t first = clock_.now();
  Tick();
  At(first + 8'000);
  File(1, R"(C:\APPS\EDIT.EXE E:\Docs\Other.txt)");
  Tick();  // staged anew
  At(first + 12'000);
  Tick();
  EXPECT_THAT(Work(), ElementsAre(R"(QueryStaging("E:\Other1.txt"))"));
  EXPECT_EQ(fake_.lastStagingMs, 4'000u);
}

TEST_F(PollTest, IdleCountdownClosesAtTheThirdIdleTick) {
  autoClose = TRUE;
  idleTicks = 3;
  Tick();
  EXPECT_EQ(idleTicks, 2);
  EXPECT_EQ(ClosesPosted(), 0);
  NextTick();
  EXPECT_EQ(idleTicks, 1);
  EXPECT_EQ(ClosesPosted(), 0);
  NextTick();
  EXPECT_EQ(idleTicks, 0);
  EXPECT_EQ(ClosesPosted(), 1);
}

TEST_F(PollTest, IdleTicksSeparatedByBusyOnesCountTogether) {
  autoClose = TRUE;
  idleTicks = 2;
  Tick();
  EXPECT_EQ(idleTicks, 1);
  File(5, kMemo);
  for (int i = 0; i < 10; ++i) {
    NextTick();
    EXPECT_EQ(idleTicks, 1);
    EXPECT_EQ(ClosesPosted(), 0);
  }
  File(5, "");
  NextTick();
  EXPECT_EQ(idleTicks, 0);
  EXPECT_EQ(ClosesPosted(), 1);
}

class PollRunOutTest : public PollTest, public ::testing::WithParamInterface<std::int16_t> {};

TEST_P(PollRunOutTest, CountdownRunOutAtTheFirstTickClosesYetStillStages) {
  autoClose = TRUE;
  idleTicks = GetParam();
  File(4, kMemo);
  Tick();
  EXPECT_EQ(ClosesPosted(), 1);
  EXPECT_EQ(idleTicks, GetParam());  // a busy tick counts nothing
  EXPECT_THAT(Launches(), ElementsAre(::testing::HasSubstr("/K E:\\Docs\\Memo.txt E:\\Memo4.txt")));
  EXPECT_EQ(FileValue(4), kMemo);  // the key stays for the next run
}

INSTANTIATE_TEST_SUITE_P(Values, PollRunOutTest,
                         ::testing::Values(std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}), ValueName());

TEST_F(PollTest, CountdownAtItsLowestDoesNotWrapRound) {
  autoClose = TRUE;
  idleTicks = -32768;
  Tick();
  EXPECT_EQ(idleTicks, -32768);
  EXPECT_EQ(ClosesPosted(), 1);
}

TEST_F(PollTest, WithoutAutoCloseTheCountdownIsLeftAlone) {
  autoClose = FALSE;
  idleTicks = 1;
  for (int i = 0; i < 5; ++i) NextTick();
  EXPECT_EQ(idleTicks, 1);
  EXPECT_EQ(ClosesPosted(), 0);
  idleTicks = 0;
  NextTick();
  EXPECT_EQ(ClosesPosted(), 0);
}

// --- wake-ups ---------------------------------------------------------------------

TEST_F(PollTest, WakeUpTicksServeARequestWithoutTheTimer) {
  // Each step as the wake-up that brings it: the slot file written, the
  // copy in place, the program ended. The clock never moves.
  autoClose = TRUE;
  idleTicks = 1;
  File(1, kMemo);
  WakeTick();  // the slot file changed
  EXPECT_THAT(Launches(), ElementsAre(kMemoStage1));

  fake_.existingFiles.insert(R"(E:\Memo1.txt)");
  WakeTick();  // the copy is in place
  EXPECT_THAT(Work(), ElementsAre(kMemoCopy1, kMemoRun1, "GetModuleUsage(32)"));

  fake_.usage[32] = 0;
  WakeTick();  // the program ended
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)", kEmptyApp1, kMemoBack1));
  EXPECT_EQ(FileValue(1), "");

  WakeTick();  // idle now, yet a wake-up counts nothing down
  EXPECT_EQ(idleTicks, 1);
  EXPECT_EQ(ClosesPosted(), 0);
}

struct CountdownCase {
  std::int16_t timeout;
  int wakeUpsBetween;  // wake-up ticks before each timer tick
};

class PollWakeCountdownTest : public PollTest, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(PollWakeCountdownTest, DaemonClosesAfterTheSameTimerTicksWhateverTheWakeUps) {
  const CountdownCase& c = GetParam();
  autoClose = TRUE;
  idleTicks = c.timeout;
  for (int timerTick = 1; timerTick <= c.timeout; ++timerTick) {
    SCOPED_TRACE(timerTick);
    for (int i = 0; i < c.wakeUpsBetween; ++i) {
      WakeTick();
      EXPECT_EQ(idleTicks, c.timeout - timerTick + 1);
      EXPECT_EQ(ClosesPosted(), 0);
    }
    NextTick();
    EXPECT_EQ(idleTicks, c.timeout - timerTick);
    EXPECT_EQ(ClosesPosted(), timerTick == c.timeout ? 1 : 0);
  }
  // Run out: the timer's ticks go on posting the close, wake-ups never do.
  WakeTick();
  EXPECT_EQ(ClosesPosted(), 0);
  NextTick();
  EXPECT_EQ(ClosesPosted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollWakeCountdownTest,
                         ::testing::Values(CountdownCase{1, 0}, CountdownCase{1, 3}, CountdownCase{3, 1},
                                           CountdownCase{3, 5}));

TEST_F(PollTest, WakeUpAfterTheCountdownRanOutPostsNoClose) {
  autoClose = TRUE;
  for (std::int16_t left : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
    SCOPED_TRACE(left);
    idleTicks = left;
    WakeTick();
    EXPECT_EQ(ClosesPosted(), 0);
    EXPECT_EQ(idleTicks, left);
  }
}

// --- A slot file that cannot be read ---------------------------------------

// A tick that does not check what the reads answered (they answer nothing of
// use while the file cannot be read).
class PollUnreadTest : public PollTest {
 protected:
  void BareTick() {
    clock_.advance(kPeriod);
    fake_.ClearLog();
    PollTick(hwnd_, TickCause::Timer);
  }
  void FileUnread(ProfileFile status) {
    fake_.profileState.status = status;
    for (int k = 1; k <= 9; ++k) File(k, "");  // what the reads answer then
  }
};

TEST_F(PollUnreadTest, UnreadableFileWhileAProgramRunsChangesNoSlot) {
  StartMemo();
  autoClose = TRUE;
  idleTicks = 2;

  for (ProfileFile bad :
       {ProfileFile::Missing, ProfileFile::Unreadable, ProfileFile::NotRegular, ProfileFile::TooLarge}) {
    FileUnread(bad);
    for (int i = 0; i < 3; ++i) {
      BareTick();  // still watched; nothing refused, staged or freed
      EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)"));
      EXPECT_EQ(slotTable[1].appInstance, 32);
      EXPECT_STREQ(slotTable[1].lastRequest, kMemo);
      EXPECT_EQ(idleTicks, 2);  // a request in flight: not idle
      EXPECT_EQ(ClosesPosted(), 0);
    }
  }

  fake_.profileState = FakeWin::ReadableProfile();
  File(1, kMemo);
  NextTick();  // the same request again: not staged a second time
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)"));
  fake_.usage[32] = 0;
  NextTick();  // written back once
  EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(32)", kEmptyApp1, kMemoBack1));

  // Nothing in flight: a tick without a readable file counts as idle, so the
  // daemon still closes.
  idleTicks = 2;
  FileUnread(ProfileFile::Missing);
  BareTick();
  EXPECT_EQ(idleTicks, 1);
  BareTick();
  EXPECT_EQ(idleTicks, 0);
  EXPECT_EQ(ClosesPosted(), 1);
  fake_.profileState = FakeWin::ReadableProfile();
  Tick();
}

TEST_F(PollUnreadTest, ValuesReadFromTwoDifferentFilesAreNotUsed) {
  File(1, kMemo);
  int reads = 0;
  // The file is replaced between the first read and the last.
  fake_.onGetProfile = [&](LPCSTR, LPCSTR key, LPCSTR, LPSTR buffer, int, LPCSTR) {
    fake_.profileState.content = ++reads == 1 ? 1 : 2;
    std::strcpy(buffer, std::strcmp(key, "App1") == 0 ? kMemo : "");
    return static_cast<int>(std::strlen(buffer));
  };
  BareTick();
  EXPECT_THAT(Launches(), IsEmpty());
  EXPECT_STREQ(slotTable[1].lastRequest, "");
  fake_.onGetProfile = nullptr;
  fake_.profileState = FakeWin::ReadableProfile();
  BareTick();
  EXPECT_THAT(Launches(), ElementsAre(kMemoStage1));
}

// The daemon's ticks on a real slot file in the test's prefix, made bad in
// each way in turn while a program runs.
struct BadSlotFile {
  const char* what;
  void (*make)(const std::string& ini);
  bool failReads;    // reads fail with EIO through the file seam
  const char* said;  // the log line's reason
};

class PollSlotFileTest : public PollUnreadTest {
 protected:
  void SetUp() override {
    PollUnreadTest::SetUp();
    prefix_.MakeDriveC();
    ini_ = prefix_.path("drive_c/windows/KELHUB.INI");
    fake_.realProfile = true;
    fake_.onGetProfile = nullptr;
  }
  // A good slot file with the requests given, put in place as kel does.
  void Good(const std::vector<std::string>& slots) {
    std::string text = "[Kel-Hub]\r\n";
    for (std::size_t k = 1; k <= 9; ++k)
      text += "App" + std::to_string(k) + "=" + (k <= slots.size() ? slots[k - 1] : "") + "\r\n";
    WriteFile(ini_ + ".new", text);
    ASSERT_EQ(rename((ini_ + ".new").c_str(), ini_.c_str()), 0);
  }
  void RemoveSlotFile() {
    std::filesystem::remove_all(ini_);
    std::filesystem::remove_all(prefix_.path("drive_c/windows/LOOP.INI"));
  }
  std::string LogText() { return ReadWholeFile(prefix_.path("log/kelhub.log")); }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string ini_;
};

TEST_F(PollSlotFileTest, EachBadFileIsToldOnceAndChangesNoSlot) {
  const BadSlotFile cases[] = {
      {"FIFO", [](const std::string& ini) { ASSERT_EQ(mkfifo(ini.c_str(), 0644), 0); }, false,
       "not a regular file (a FIFO)"},
      {"directory", [](const std::string& ini) { std::filesystem::create_directory(ini); }, false,
       "not a regular file (a directory)"},
      {"read error", [](const std::string& ini) { WriteFile(ini, "[Kel-Hub]\r\nApp1=\r\n"); }, true,
       "cannot be read: Input/output error"},
      {"loop of links",
       [](const std::string& ini) {
         const std::string loop = std::filesystem::path(ini).parent_path() / "LOOP.INI";
         std::filesystem::create_symlink(loop, ini);
         std::filesystem::create_symlink(ini, loop);
       },
       false, "a loop of symbolic links"},
      {"link to /dev/zero", [](const std::string& ini) { std::filesystem::create_symlink("/dev/zero", ini); }, false,
       "not a regular file (a character device)"},
      {"too large", [](const std::string& ini) { WriteFile(ini, "[Kel-Hub]\r\n" + std::string(3u << 20, ';')); }, false,
       "too large ("},
      {"deleted", [](const std::string&) {}, false, "missing"},
  };
  const std::string other = R"(C:\APPS\EDIT.EXE E:\Docs\Other.txt)";
  fake_.existingFiles = {R"(E:\Memo1.txt)"};
  for (const BadSlotFile& c : cases) {
    SCOPED_TRACE(c.what);
    // A daemon of its own for each case: the last one's request notes would
    // have it take over the memo request.
    std::memset(slotTable, 0, sizeof slotTable);
    RemoveTree(prefix_.path("run/requests"));
    RemoveSlotFile();
    Good({kMemo});
    BareTick();
    BareTick();
    const UINT running = slotTable[1].appInstance;
    ASSERT_GE(running, 32);

    const std::string before = LogText();
    RemoveSlotFile();
    c.make(ini_);
    {
      FailingSeam seam;
      if (c.failReads) seam.Fail(SeamCall::Read, EIO);
      for (int i = 0; i < 4; ++i) {
        BareTick();
        EXPECT_THAT(Work(), ElementsAre("GetModuleUsage(" + std::to_string(running) + ")"));
      }
    }
    EXPECT_EQ(slotTable[1].appInstance, running);
    const std::string bad = LogText().substr(before.size());
    EXPECT_EQ(Count(bad, "\n"), 1) << bad;
    EXPECT_EQ(Count(bad, "slot file " + ini_ + ": " + c.said), 1) << bad;
    EXPECT_EQ(Count(bad, "refused"), 0) << bad;

    // Good again: one line, the running program kept, a new request served.
    RemoveSlotFile();
    Good({kMemo, other});
    BareTick();
    BareTick();
    EXPECT_EQ(slotTable[1].appInstance, running);
    EXPECT_STREQ(slotTable[2].appCommand, R"(C:\APPS\EDIT.EXE  E:\Other2.txt)");
    const std::string back = LogText().substr(before.size() + bad.size());
    EXPECT_EQ(Count(back, "\n"), 1) << back;
    EXPECT_EQ(Count(back, "slot file " + ini_ + ": good again"), 1) << back;
  }
}

TEST_F(PollSlotFileTest, FileWithoutTheSectionIsReadAsEmptyAndToldOnce) {
  Good({"", kMemo});
  BareTick();
  const std::string before = LogText();
  WriteFile(ini_, "garbage\r\n[Other]\r\nApp2=x\r\n");
  for (int i = 0; i < 4; ++i) BareTick();
  // Readable, so every slot is empty: the staged request is let go as when
  // its key is emptied.
  EXPECT_STREQ(slotTable[2].lastRequest, "");
  EXPECT_STREQ(slotTable[2].appCommand, "");
  const std::string told = LogText().substr(before.size());
  EXPECT_EQ(Count(told, "slot file " + ini_ + ": no [Kel-Hub] section; every slot counts as empty"), 1) << told;
  Good({});
  BareTick();
  BareTick();
  EXPECT_EQ(Count(LogText().substr(before.size()), "good again"), 1);
}

TEST_F(PollSlotFileTest, TooLargeIsToldOnceWhileItGrowsAndAgainEachTimeItBecomesSo) {
  for (int episode = 0; episode < 2; ++episode) {
    Good({});
    BareTick();
    for (std::size_t extra = 0; extra < 4; ++extra) {
      WriteFile(ini_, "[Kel-Hub]\r\n" + std::string((3u << 20) + extra * 1000, ';'));
      BareTick();
    }
  }
  Good({});
  BareTick();
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "slot file " + ini_ + ": too large ("), 2) << log;
  EXPECT_EQ(Count(log, "slot file " + ini_ + ": good again"), 2) << log;
}

TEST_F(PollSlotFileTest, ValueHoldingANulIsLoggedWholeOnceAndReadUpToIt) {
  const char file[] = "[Kel-Hub]\r\nApp3=C:\\APPS\\EDIT.EXE E:\\Docs\\Me\0mo.txt\r\n";
  WriteFile(ini_, std::string(file, sizeof file - 1));
  BareTick();
  EXPECT_STREQ(slotTable[3].lastRequest, R"(C:\APPS\EDIT.EXE E:\Docs\Me)");
  for (int i = 0; i < 3; ++i) BareTick();
  const std::string line =
      R"(slot 3: value "C:\APPS\EDIT.EXE E:\Docs\Me\x00mo.txt" holds a NUL byte; read as "C:\APPS\EDIT.EXE E:\Docs\Me")";
  EXPECT_EQ(Count(LogText(), line), 1) << LogText();
  Good({});
  BareTick();
}
}  // namespace
