// tests/daemon_takeover_test.cpp - what the daemon does beyond one request's
// straight road, one tick at a time with the recording Windows fake, a
// clock that moves only when the test moves it, and the real request
// journal in a temporary prefix:
//   - the watch over each write-back it issued: run again while no helper
//     works on it and no outcome is recorded, given up after three reruns;
//   - the note on how the program ended, and "not started" for a program
//     that Wine could not load;
//   - taking over what a stopped daemon left: a request whose program runs
//     is watched, never started twice; one whose program ended is written
//     back; one staged only is staged again under its own ticket;
//   - a key that cannot be emptied: emptied later, its request never served
//     twice.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "journal/journal.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/win16/internal/winloop.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_win.h"
#include "tests/support/tempprefix.h"
#include "tests/support/testwindow.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr UINT kStarterInstance = 4000;
constexpr char kMemo[] = R"(C:\APPS\EDIT.EXE E:\Docs\Memo.txt)";
constexpr char kOther[] = R"(C:\APPS\EDIT.EXE E:\Docs\Other.txt)";
constexpr char kMemoLong[] = R"(E:\Docs\Memo.txt)";
constexpr char kMemoShort[] = R"(E:\Memo1.txt)";
constexpr char kStageMemo[] = R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /K E:\Docs\Memo.txt E:\Memo1.txt", 0))";
constexpr char kRunMemo[] = R"(WinExec("C:\APPS\EDIT.EXE  E:\Memo1.txt", 1))";
constexpr char kBackMemo[] = R"(WinExec("BOXHOP.EXE /C /MIN KELHUB.CMD /L "E:\Docs\Memo.txt"  E:\Memo1.txt", 0))";
constexpr char kEmptyApp1[] = R"(WritePrivateProfileString("Kel-Hub", "App1", "", "KELHUB.INI"))";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(slotTable, 0, sizeof slotTable);
    ForgetWriteBacks();
    autoClose = FALSE;
    idleTicks = 0;
    prefix_.MakeDriveC();
    edrive_ = prefix_.path("e");
    prefix_.MapDrive('e', edrive_);

    hwnd_ = FreshWindow("TakeOverTestClass", DefaultWindowProc, "t");
    ASSERT_NE(hwnd_, 0);
    // The session starter's instance is of no interest; a program runs
    // until the test ends it.
    fake_.onWinExec = [this](std::string_view cmd, UINT) -> UINT {
      if (cmd.starts_with("BOXHOP.EXE ")) return kStarterInstance;
      UINT h = fake_.nextInstance++;
      fake_.usage[h] = 1;
      fake_.processes[h] = FakeWin::Process{20000L + h, 5000ULL + h};
      return h;
    };
  }
  void TearDown() override { ResetWindows(); }

  void File(int k, const std::string& value) { fake_.SetProfile(kSlotFile, kSlotSection, kSlotKey[k], value); }
  std::string FileValue(int k) { return fake_.Profile(kSlotFile, kSlotSection, kSlotKey[k]); }

  // One tick, after the clock moved by ms.
  void Tick(std::uint64_t ms = 1000, TickCause cause = TickCause::Timer) {
    clock_.advance(ms);
    fake_.ClearLog();
    PollTick(hwnd_, cause);
  }
  std::vector<std::string> Launches() { return fake_.Log({FakeCallKind::WinExec}); }
  std::vector<std::string> Work() {
    return fake_.Log(
        {FakeCallKind::WinExec, FakeCallKind::AdoptInstance, FakeCallKind::FileHeldOpen, FakeCallKind::WriteProfile});
  }

  // Files the memo request in slot 1 with its copy in place, and ticks
  // until its program runs.
  void StartMemo() {
    File(1, kMemo);
    fake_.existingFiles.insert(kMemoShort);
    Tick();
    Tick();
    ASSERT_GE(slotTable[1].appInstance, 32);
  }
  // Ends the memo's program: the next tick issues its write-back.
  void EndMemo() {
    fake_.usage[slotTable[1].appInstance] = 0;
    Tick();
    ASSERT_THAT(Launches(), ::testing::Contains(kBackMemo));
  }

  static StagedRequest Note(unsigned k) {
    StagedRequest note;
    EXPECT_TRUE(ReadStaged(k, &note));
    return note;
  }
  static std::string Outcome(const Ticket& ticket) {
    Text<4095> how;
    return ReadOutcome(ticket.view(), how) ? std::string(how.view()) : "(none)";
  }
  // The note of the memo request that a stopped daemon left in slot 1.
  static Ticket LeftNote(RequestState state, const Owner& program = Owner{}) {
    Ticket ticket;
    EXPECT_TRUE(JournalStaging(1, kMemo, kMemoLong, kMemoShort, ticket));
    if (state != RequestState::Staged) {
      EXPECT_TRUE(NoteRequestState(1, ticket.view(), state, program));
    }
    return ticket;
  }
  // The lock that a copy helper holds while it works on the memo's copy.
  static std::string ShortLock() {
    HostPath lock;
    EXPECT_TRUE(RunName(kRunLocks, kMemoShort, ".lock", lock));
    return lock.c_str();
  }

  FakeWin fake_;
  FakeClock clock_{1'000'000};
  TempPrefix prefix_;
  std::string edrive_;
  HWND hwnd_ = 0;
};

// --- The watch over a write-back --------------------------------------------------

TEST_F(DaemonTest, WriteBackWithoutAnOutcomeIsRunAgainAndTheWatchOutlivesTheSlot) {
  StartMemo();
  const Ticket ticket = Note(1).ticket;
  EndMemo();
  // The slot takes the next request at once; the memo's write-back stays
  // watched.
  File(1, kOther);
  fake_.existingFiles.insert(R"(E:\Other1.txt)");
  Tick(1000);
  EXPECT_THAT(Launches(), ElementsAre(::testing::HasSubstr("/K E:\\Docs\\Other.txt E:\\Other1.txt")));
  Tick(1000);
  EXPECT_THAT(Launches(), ElementsAre(R"(WinExec("C:\APPS\EDIT.EXE  E:\Other1.txt", 1))"));
  Tick(999);  // 2999 ms of quiet: not yet
  EXPECT_THAT(Launches(), IsEmpty());
  Tick(1);
  EXPECT_THAT(Launches(), ElementsAre(kBackMemo));
  // The helper of the rerun finishes: nothing more for the memo.
  ASSERT_TRUE(RecordOutcome(ticket.view(), "written back"));
  for (int i = 0; i < 10; ++i) {
    Tick(1000);
    EXPECT_THAT(Launches(), IsEmpty());
  }
  EXPECT_FALSE(WriteBacksWatched());
  EXPECT_EQ(Outcome(ticket), "written back\n");
}

TEST_F(DaemonTest, WhileAHelperWorksOnTheShortPathTheWriteBackIsNotRunAgain) {
  StartMemo();
  EndMemo();
  const int fd = open(ShortLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  for (int i = 0; i < 30; ++i) {
    Tick(1000);  // a long write-back: half a minute at work
    EXPECT_THAT(Launches(), IsEmpty());
  }
  close(fd);  // it died without an outcome: quiet is counted from now
  Tick(2500);
  EXPECT_THAT(Launches(), IsEmpty());
  Tick(500);
  EXPECT_THAT(Launches(), ElementsAre(kBackMemo));
}

TEST_F(DaemonTest, AfterThreeRerunsTheFailureIsRecordedWithWhereTheEditIsKept) {
  StartMemo();
  const Ticket ticket = Note(1).ticket;
  EndMemo();
  int reruns = 0;
  for (int i = 0; i < 30; ++i) {
    Tick(1000);
    reruns += static_cast<int>(Launches().size());
  }
  EXPECT_EQ(reruns, 3);
  EXPECT_EQ(Outcome(ticket),
            "write-back failed: the copy helper ended without finishing the write-back; the edit is kept in " +
                edrive_ + "/Memo1.txt\n");
  EXPECT_FALSE(WriteBacksWatched());
}

TEST_F(DaemonTest, DaemonDoesNotCloseWhileAWriteBackIsWatchedAndTicksOftenMeanwhile) {
  StartMemo();
  const Ticket ticket = Note(1).ticket;
  autoClose = TRUE;
  idleTicks = 1;
  EndMemo();
  auto closeOrWatchTick = [this](UINT* watchTicks) {
    int closes = 0;
    MSG msg{};
    while (PeekMessage(&msg, hwnd_, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_CLOSE) ++closes;
      if (msg.message == WM_TIMER && msg.wParam == kWatchTimerId) ++*watchTicks;
    }
    return closes;
  };
  UINT watchTicks = 0;
  for (int i = 0; i < 2; ++i) {
    Tick(1000);
    EXPECT_EQ(closeOrWatchTick(&watchTicks), 0);
    clock_.advance(kWatchPeriodMs);
    EXPECT_EQ(closeOrWatchTick(&watchTicks), 0);
  }
  EXPECT_EQ(watchTicks, 2u);
  EXPECT_EQ(idleTicks, 1);
  ASSERT_TRUE(RecordOutcome(ticket.view(), "written back"));
  Tick(1000);  // the watch ends, the countdown runs out
  EXPECT_EQ(closeOrWatchTick(&watchTicks), 1);
  clock_.advance(kWatchPeriodMs);
  EXPECT_EQ(closeOrWatchTick(&watchTicks), 0);
  EXPECT_EQ(watchTicks, 2u);  // its timer is gone
}

// --- How the program ended --------------------------------------------------------

struct EndCase {
  const char* name;
  bool known;
  FakeWin::End end;
  const char* note;     // the write-back's note for the copy helper
  const char* outcome;  // recorded by the daemon, "(none)" for none
};

TEST_F(DaemonTest, WriteBackNoteSaysHowTheProgramEnded) {
  const EndCase cases[] = {
      {"ended with 0", true, {0, 0, "", false}, "", "(none)"},
      {"ended with 5", true, {5, 0, "", false}, "the program ended with exit code 5", "(none)"},
      {"crashed", true, {-1, 11, "", false}, "the program was ended by signal 11", "(none)"},
      {"killed", true, {-1, 9, "", false}, "the program was ended by signal 9", "(none)"},
      {"end not known", false, {}, "", "(none)"},
      {"a line of Wine's, yet it ran", true, {0, 0, "wine: could not load x", false}, "", "(none)"},
      {"Wine could not load it",
       true,
       {53, 0, "wine: Bad EXE format for Z:\\EDIT.EXE", true},
       "",
       "not started: wine: Bad EXE format for Z:\\EDIT.EXE\n"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(slotTable, 0, sizeof slotTable);
    RemoveTree(prefix_.path("run/requests"));
    StartMemo();
    const UINT instance = slotTable[1].appInstance;
    const Ticket ticket = Note(1).ticket;
    if (c.known) fake_.ended[instance] = c.end;
    EndMemo();
    Ticket noted;
    Text<512> note;
    ASSERT_TRUE(ReadWriteBack(kMemoShort, noted, note));
    EXPECT_EQ(noted, ticket.view());
    EXPECT_EQ(note.view(), c.note);
    EXPECT_EQ(Outcome(ticket), c.outcome);
    RecordOutcome(ticket.view(), "written back");
    Tick();
  }
}

// --- Taking over from a stopped daemon -------------------------------------------

TEST_F(DaemonTest, ProgramThatStillRunsIsWatchedAndWrittenBackOnceNothingHoldsItsCopy) {
  const Ticket ticket = LeftNote(RequestState::Running, SelfOwner());  // this process stands in for it
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Work(), ElementsAre("AdoptInstance(" + std::to_string(getpid()) + ")"));
  const UINT adopted = slotTable[1].appInstance;
  ASSERT_GE(adopted, 32);
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_THAT(Work(), IsEmpty());  // neither staged nor started again
  }
  // The program ends, but a process of its own still has the copy open.
  fake_.usage[adopted] = 0;
  fake_.heldOpen.insert(kMemoShort);
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_THAT(Work(), ElementsAre(R"(FileHeldOpen("E:\Memo1.txt"))"));
  }
  fake_.heldOpen.clear();
  Tick();
  EXPECT_THAT(Work(), ElementsAre(R"(FileHeldOpen("E:\Memo1.txt"))", kEmptyApp1, kBackMemo));
  Ticket noted;
  Text<512> note;
  ASSERT_TRUE(ReadWriteBack(kMemoShort, noted, note));
  EXPECT_EQ(noted, ticket.view());  // under the request's own ticket
  EXPECT_EQ(Note(1).state, RequestState::Emptied);
}

TEST_F(DaemonTest, ProgramThatHasEndedIsWrittenBackAtOnce) {
  Owner gone = SelfOwner();
  ++gone.start;  // another process that once had this id
  const Ticket ticket = LeftNote(RequestState::Running, gone);
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Work(), ElementsAre(kEmptyApp1, kBackMemo));
  EXPECT_EQ(FileValue(1), "");
  Tick();
  EXPECT_THAT(Work(), IsEmpty());
  EXPECT_EQ(Note(1).ticket, ticket.view());
}

TEST_F(DaemonTest, RequestStagedButNeverStartedIsStagedAgainUnderItsTicket) {
  const Ticket ticket = LeftNote(RequestState::Staged);
  const std::uint64_t filed = Note(1).timeNs;
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Launches(), ElementsAre(kStageMemo));
  EXPECT_EQ(Note(1).ticket, ticket.view());
  EXPECT_EQ(Note(1).timeNs, filed);
  fake_.existingFiles.insert(kMemoShort);
  Tick();
  EXPECT_THAT(Launches(), ElementsAre(kRunMemo));
  EXPECT_EQ(Note(1).state, RequestState::Running);
}

// A daemon stopped between starting a program and noting it as running
// left the note "starting". The next one must neither start the program a
// second time while it runs, nor lose what it saved, nor leave a request
// whose program never came up unserved.
class StartingTakeOver : public DaemonTest {
 protected:
  // The memo's short copy as the staging made it, and its record.
  Ticket LeftStarting() {
    const Ticket ticket = LeftNote(RequestState::Starting);
    copy_ = edrive_ + "/Memo1.txt";
    WriteFile(copy_, "memo as copied\n");
    CopyRecord rec;
    rec.ticket = ticket;
    rec.state = CopyState::Copied;
    EXPECT_TRUE(StampOf(copy_.c_str(), &rec.copyStamp));
    HostPath record;
    EXPECT_TRUE(RunName(kRunCopies, kMemoShort, ".rec", record));
    EXPECT_TRUE(WriteRecord(record.c_str(), rec));
    fake_.existingFiles.insert(kMemoShort);
    return ticket;
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
  }
  std::string copy_;
};

TEST_F(StartingTakeOver, ProgramThatCameUpIsWatchedNotStartedAgain) {
  LeftStarting();
  // A process handed the short path stands in for the program the stopped
  // daemon started: a shell that waits (two commands, so it does not turn
  // into the sleep it runs).
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    setpgid(0, 0);  // its sleep goes with it when the test kills the group
    execl("/bin/sh", "sh", "-c", "sleep 30; :", kMemoShort, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until its command line shows (the exec is on its way).
  for (int i = 0;
       i < 500 && ProcessWithArgument(kMemoShort, kEnvPrefix, std::getenv(kEnvPrefix), 0, nullptr) != program; ++i)
    usleep(10'000);
  ASSERT_EQ(ProcessWithArgument(kMemoShort, kEnvPrefix, std::getenv(kEnvPrefix), 0, nullptr), program);
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Work(), ElementsAre("AdoptInstance(" + std::to_string(program) + ")"));
  EXPECT_EQ(Note(1).state, RequestState::Running);
  EXPECT_EQ(Note(1).program.pid, program);
  Tick();
  EXPECT_THAT(Launches(), IsEmpty());
  kill(-program, SIGKILL);
  waitpid(program, nullptr, 0);
}

TEST_F(StartingTakeOver, ProgramThatNeverCameUpIsStartedOnItsCopyOnce) {
  const Ticket ticket = LeftStarting();
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Launches(), IsEmpty());  // its copy is made: no second staging
  RequestState atStart = RequestState::Unknown;
  auto launch = fake_.onWinExec;
  fake_.onWinExec = [&](std::string_view cmd, UINT show) -> UINT {
    if (!cmd.starts_with("BOXHOP.EXE ")) atStart = Note(1).state;
    return launch(cmd, show);
  };
  Tick();
  EXPECT_THAT(Launches(), ElementsAre(kRunMemo));
  EXPECT_EQ(atStart, RequestState::Starting);  // noted before the start
  EXPECT_EQ(Note(1).state, RequestState::Running);
  EXPECT_EQ(Note(1).ticket, ticket.view());
  Tick();
  EXPECT_THAT(Launches(), IsEmpty());
}

TEST_F(StartingTakeOver, ProgramThatRanAndSavedIsWrittenBackNotStartedAgain) {
  const Ticket ticket = LeftStarting();
  WriteFile(copy_, "memo as copied, and edited while no daemon ran\n");
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Work(), ElementsAre(kEmptyApp1, kBackMemo));
  Ticket noted;
  Text<512> note;
  ASSERT_TRUE(ReadWriteBack(kMemoShort, noted, note));
  EXPECT_EQ(noted, ticket.view());
}

TEST_F(DaemonTest, StagedRequestWhoseCopyIsUnderWayOrMadeIsNotStagedAgain) {
  for (bool made : {false, true}) {
    SCOPED_TRACE(made ? "copy made" : "helper at work");
    std::memset(slotTable, 0, sizeof slotTable);
    fake_.existingFiles.clear();
    const Ticket ticket = LeftNote(RequestState::Staged);
    int fd = -1;
    HostPath record;
    if (made) {
      CopyRecord rec;
      rec.ticket = ticket;
      rec.state = CopyState::Copied;
      ASSERT_TRUE(RunName(kRunCopies, kMemoShort, ".rec", record));
      ASSERT_TRUE(WriteRecord(record.c_str(), rec));
    } else {
      fd = open(ShortLock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
    }
    File(1, kMemo);
    Tick();
    EXPECT_THAT(Launches(), IsEmpty());
    fake_.existingFiles.insert(kMemoShort);  // the copy is in place
    Tick();
    EXPECT_THAT(Launches(), ElementsAre(kRunMemo));
    if (fd >= 0) close(fd);
    if (made) unlink(record.c_str());
    File(1, "");
    Tick();
  }
}

TEST_F(DaemonTest, RequestWhoseWriteBackWasIssuedOnlyHasItsKeyEmptied) {
  const Ticket ticket = LeftNote(RequestState::WriteBack);
  RecordOutcome(ticket.view(), "written back");
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Work(), ElementsAre(kEmptyApp1));
  EXPECT_EQ(FileValue(1), "");
  EXPECT_EQ(Note(1).state, RequestState::Emptied);
  Tick();
  EXPECT_THAT(Work(), IsEmpty());
}

TEST_F(DaemonTest, RefusedRequestLeftInItsSlotIsNotRefusedAgain) {
  const std::string bad = R"(C:\APPS\EDIT.EXE Docs\Memo.txt)";
  Ticket ticket;
  ASSERT_TRUE(JournalStaging(1, bad, "", "", ticket));
  RecordOutcome(ticket.view(), "refused: the path does not begin with a drive letter, a colon and a backslash");
  File(1, bad);
  Tick();
  EXPECT_THAT(Work(), ElementsAre(kEmptyApp1));
  EXPECT_EQ(Note(1).ticket, ticket.view());
  EXPECT_EQ(ReadWholeFile(prefix_.path("log/kelhub.log")).find("refused"), std::string::npos);
}

TEST_F(DaemonTest, SameRequestFiledAfterItsKeyWasEmptiedIsANewRequest) {
  const Ticket old = LeftNote(RequestState::Emptied);
  RecordOutcome(old.view(), "written back");
  File(1, kMemo);
  Tick();
  EXPECT_THAT(Launches(), ElementsAre(kStageMemo));
  EXPECT_NE(Note(1).ticket, old.view());
}

TEST_F(DaemonTest, WriteBackThatAStoppedDaemonIssuedIsWatchedFromTheStart) {
  // Slot 1: issued and noted for the helper, no outcome: watched. Slot 2:
  // nothing of it recorded any more: left alone.
  const Ticket ticket = LeftNote(RequestState::Emptied);
  ASSERT_TRUE(NoteWriteBack(ticket.view(), kMemoShort, ""));
  Ticket other;
  ASSERT_TRUE(JournalStaging(2, kOther, R"(E:\Docs\Other.txt)", R"(E:\Other2.txt)", other));
  ASSERT_TRUE(NoteRequestState(2, other.view(), RequestState::Emptied));
  TakeOverWriteBacks();
  EXPECT_TRUE(WriteBacksWatched());
  Tick(2000);
  EXPECT_THAT(Launches(), IsEmpty());
  Tick(1000);
  EXPECT_THAT(Launches(), ElementsAre(kBackMemo));
  RecordOutcome(ticket.view(), "written back");
  Tick(5000);
  EXPECT_THAT(Launches(), IsEmpty());
  EXPECT_FALSE(WriteBacksWatched());
}

// --- A key that cannot be emptied -------------------------------------------------

TEST_F(DaemonTest, KeyThatCannotBeEmptiedIsEmptiedLaterAndItsRequestNeverServedTwice) {
  StartMemo();
  const Ticket ticket = Note(1).ticket;
  fake_.writeProfileResult = FALSE;  // the slot file cannot be written
  EndMemo();
  RecordOutcome(ticket.view(), "written back");
  EXPECT_EQ(FileValue(1), kMemo);
  EXPECT_EQ(Note(1).state, RequestState::WriteBack);
  for (int i = 0; i < 5; ++i) {
    Tick();
    EXPECT_THAT(Work(), ElementsAre(kEmptyApp1));  // tried again, nothing served
  }
  // Unreadable meanwhile: no write into a file that could not be read.
  fake_.profileState.status = ProfileFile::NotRegular;
  Tick();
  EXPECT_THAT(Work(), IsEmpty());
  fake_.profileState = FakeWin::ReadableProfile();
  fake_.writeProfileResult = TRUE;
  Tick();
  EXPECT_THAT(Work(), ElementsAre(kEmptyApp1));
  EXPECT_EQ(FileValue(1), "");
  EXPECT_EQ(Note(1).state, RequestState::Emptied);
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_THAT(Work(), IsEmpty());
  }
}

TEST_F(DaemonTest, KeyLeftToEmptyThatNowHoldsAnotherRequestServesThatOne) {
  StartMemo();
  fake_.writeProfileResult = FALSE;
  EndMemo();
  fake_.writeProfileResult = TRUE;
  File(1, kOther);  // changed by someone else meanwhile
  Tick();
  EXPECT_THAT(Launches(), ElementsAre(::testing::HasSubstr("/K E:\\Docs\\Other.txt E:\\Other1.txt")));
}

TEST_F(DaemonTest, AfterARestartAKeyLeftToEmptyIsStillNotServed) {
  const Ticket ticket = LeftNote(RequestState::WriteBack);
  RecordOutcome(ticket.view(), "written back");
  fake_.writeProfileResult = FALSE;
  File(1, kMemo);
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_THAT(Work(), ElementsAre(kEmptyApp1));
  }
  fake_.writeProfileResult = TRUE;
  Tick();
  EXPECT_EQ(FileValue(1), "");
  EXPECT_EQ(Note(1).state, RequestState::Emptied);
}

}  // namespace
