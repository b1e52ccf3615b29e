// tests/daemon_road_test.cpp - the daemon against what goes wrong around a
// request, on the whole road with real processes on a temporary prefix (kel,
// kelhub, cmd, KELD.CMD, keldmn, boxhop, KELHUB.CMD and its helper):
//   - a copy helper killed half-way through a write-back: the daemon runs it
//     again and the edit arrives;
//   - a Windows program that Wine cannot load, and a script without its #!
//     line: "not started", saying why;
//   - a daemon killed, or stopped at once, while its program runs: the next
//     daemon watches that program (and a process of it that still has the
//     copy open) and writes back; nothing runs twice, nothing is lost;
//   - a slot file that cannot be written when the program ends: its key is
//     emptied later and the request is not served a second time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "platform/host/prefixnames.h"
#include "support/childrun.h"
#include "support/roadprefix.h"
#include "support/tempprefix.h"

namespace {

// A stand-in editor: it notes that it ran, saves once, leaves behind a
// process of its own that keeps the file open and saves a second time once
// the file "go2" exists, and ends once "go1" exists. Every wait is bounded.
constexpr const char* kTwoSaves =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >>\"$KELHUB_PREFIX/ran\"\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "exec 3>>\"$file\"\n"
    "printf 'first save\\r\\n' >&3\n"
    "(n=0; while [ ! -e \"$KELHUB_PREFIX/go2\" ] && [ $n -lt 1200 ]; do n=$((n + 1)); sleep 0.05; done\n"
    " printf 'second save\\r\\n' >&3) &\n"
    "n=0; while [ ! -e \"$KELHUB_PREFIX/go1\" ] && [ $n -lt 1200 ]; do n=$((n + 1)); sleep 0.05; done\n";

// A stand-in editor that notes that it ran, waits until "go1" exists, then
// saves once and ends.
constexpr const char* kLateSave =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >>\"$KELHUB_PREFIX/ran\"\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "n=0; while [ ! -e \"$KELHUB_PREFIX/go1\" ] && [ $n -lt 1200 ]; do n=$((n + 1)); sleep 0.05; done\n"
    "printf 'edited\\r\\n' >>\"$file\"\n";

// Stands in for the slot copy script: the first write-back's helper is
// killed as it is about to put the copy over the long file.
constexpr const char* kFaultyScript =
    "#!/bin/sh\n"
    "if [ \"$1\" = /L ] && mkdir \"$KELHUB_PREFIX/faulted\" 2>/dev/null; then\n"
    "  KELCOPY_FAULT=writing:kill; export KELCOPY_FAULT\n"
    "fi\n"
    "exec \"$KEL_BIN/KELHUB.CMD\" \"$@\"\n";

class DaemonRoad : public RoadPrefix {
 protected:
  void SetUp() override {
    RoadPrefix::SetUp();
    ini_ = prefix_.path("drive_c/windows/KELHUB.INI");
    doc_ = docs_ + "/Reports/Plan.txt";
    WriteFile(doc_, "plan\r\n");
  }
  void TearDown() override {
    // Every stand-in ends, whatever the test got to.
    WriteFile(prefix_.path("go1"), "");
    WriteFile(prefix_.path("go2"), "");
    WriteFile(prefix_.path("release"), "");
    RoadPrefix::TearDown();
  }

  static bool WaitFor(const std::function<bool()>& cond, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }
  // The outcome of the request in slot k ("" while there is none).
  static std::string OutcomeNow(unsigned k) {
    StagedRequest staged;
    Text<4095> how;
    if (ReadStaged(k, &staged) && ReadOutcome(staged.ticket.view(), how)) return std::string(how.view());
    return "";
  }
  std::string Log() { return ReadWholeFile(prefix_.path("log/kelhub.log")); }
  std::string SlotFileText() { return ReadWholeFile(ini_); }
  int Outcomes() { return static_cast<int>(DirEntries(prefix_.path("run/outcomes")).size()); }
  void Go(const char* name) { WriteFile(prefix_.path(name), ""); }

  // Kills the running daemon as a crash would, and waits until it is gone.
  void KillDaemon() {
    pid_t pid = 0;
    ASSERT_TRUE(WaitFor([&] { return DaemonRuns(&pid) && pid > 0; })) << Log();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([] { return !DaemonRuns(nullptr); }));
  }

  std::string ini_, doc_;
};

TEST_F(DaemonRoad, WriteBackWhoseHelperIsKilledIsRunAgainAndTheEditArrives) {
  WriteFile(editor_, kLateSave, 0755);
  const std::string scripts = prefix_.path("scripts");
  WriteFile(scripts + "/KELHUB.CMD", kFaultyScript, 0755);
  // Found before the real script, which it hands on to.
  env_.back() = "PATH=" + scripts + ":" + KEL_BIN_DIR + ":/usr/bin:/bin";
  env_.push_back(std::string("KEL_BIN=") + KEL_BIN_DIR);
  File("E:\\Reports\\Plan.txt");
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();
  Go("go1");
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\nedited\r\n");
  struct stat st;
  EXPECT_NE(stat(prefix_.path("faulted").c_str(), &st), -1);  // the first helper was killed
  EXPECT_NE(Log().find("ended without an outcome; running it again"), std::string::npos) << Log();
  EXPECT_EQ(DirEntries(docs_), std::vector<std::string>{"Reports"});  // no copy left in the root
  EXPECT_EQ(Ran(), "E:\\Plan1.txt\n");
}

TEST_F(DaemonRoad, WindowsProgramThatWineCannotLoadIsNotStarted) {
  // The stand-in Wine says "wine: could not load PROGRAM" and fails, as
  // Wine does for a file that is no program it can run.
  env_.push_back(std::string("KELHUB_WINE=") + KEL_TEST_PROGRAMS_DIR + "/fakewine");
  env_.push_back("FAKEWINE_EXIT=53");
  WriteFile(prefix_.path("drive_c/apps/BROKEN.EXE"), std::string("MZ\x90\0\3\0\0\0", 8), 0755);
  File("E:\\Reports\\Plan.txt", "C:\\apps\\BROKEN.EXE");
  const std::string how = OutcomeOf(1);
  EXPECT_EQ(how.rfind("not started: wine: could not load ", 0), 0u) << how;
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\n");
  // The copy is cleaned up all the same.
  EXPECT_TRUE(WaitFor([&] { return DirEntries(docs_) == std::vector<std::string>{"Reports"}; }));
}

// The system runs no file without a program format it knows: a script whose
// first line is not #! and its interpreter is told as such, not as a program
// that is not executable or lacks Wine.
TEST_F(DaemonRoad, ScriptWithoutItsInterpreterLineIsNotStartedAndSaysWhy) {
  WriteFile(editor_, "file=$(kelpath \"$1\") || exit 1\nprintf 'edited\\r\\n' >>\"$file\"\n", 0755);
  File("E:\\Reports\\Plan.txt");
  EXPECT_EQ(OutcomeOf(1),
            "not started: the program is of no format this system runs (a script needs #! and its interpreter on "
            "its first line)\n");
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\n");
  EXPECT_NE(Log().find("cannot be run: the system knows no program format for it"), std::string::npos) << Log();
  EXPECT_TRUE(WaitFor([&] { return DirEntries(docs_) == std::vector<std::string>{"Reports"}; }));
}

TEST_F(DaemonRoad, DaemonKilledWhileItsProgramRunsIsSucceededByOneThatWatchesIt) {
  WriteFile(editor_, kTwoSaves, 0755);
  File("E:\\Reports\\Plan.txt");
  // Killed once it has noted its program as running (a kill between the
  // start and the note is another case).
  ASSERT_TRUE(WaitFor([&] {
    StagedRequest staged;
    return !Ran().empty() && ReadStaged(1, &staged) && staged.state == RequestState::Running;
  })) << Log();
  KillDaemon();
  ASSERT_EQ(Run("kelhub", {"start"}).code, 0) << Log();
  ASSERT_TRUE(WaitFor([&] { return Log().find("still runs; watching it") != std::string::npos; })) << Log();
  // The program ends; its second process still has the copy open.
  Go("go1");
  ASSERT_TRUE(DaemonTicks(10)) << Log();  // about ten ticks with the program ended
  EXPECT_EQ(OutcomeNow(1), "");
  Go("go2");
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\nfirst save\r\nsecond save\r\n");
  EXPECT_EQ(Ran(), "E:\\Plan1.txt\n");
  EXPECT_EQ(Outcomes(), 1);
  EXPECT_TRUE(WaitFor([&] { return SlotFileText().find("\r\nApp1=\r\n") != std::string::npos; }));
}

TEST_F(DaemonRoad, DaemonKilledWhileTheCopyIsMadeIsSucceededByOneThatWaitsForThatCopy) {
  WriteFile(editor_, kLateSave, 0755);
  const std::string release = prefix_.path("release");
  env_.push_back("KELCOPY_FAULT=copied:hold=" + release);
  File("E:\\Reports\\Plan.txt");
  // The copy is made and held before it is put in place; the daemon that
  // staged it dies meanwhile.
  ASSERT_TRUE(WaitFor([&] {
    HostPath record;
    CopyRecord rec;
    return RunName(kRunCopies, "E:\\Plan1.txt", ".rec", record) && ReadRecord(record.c_str(), &rec);
  })) << Log();
  StagedRequest first;
  ASSERT_TRUE(ReadStaged(1, &first));
  KillDaemon();
  ASSERT_EQ(Run("kelhub", {"start"}).code, 0) << Log();
  ASSERT_TRUE(WaitFor([&] { return Log().find("its copy is under way or made; waiting for it") != std::string::npos; }))
      << Log();
  WriteFile(release, "");
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();
  Go("go1");
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  StagedRequest last;
  ASSERT_TRUE(ReadStaged(1, &last));
  EXPECT_EQ(last.ticket, first.ticket.view());  // the same request, under its own ticket
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\nedited\r\n");
  EXPECT_EQ(Ran(), "E:\\Plan1.txt\n");
  EXPECT_EQ(Outcomes(), 1);
}

TEST_F(DaemonRoad, StopNowThenAStartRunsNothingTwiceAndLosesNoEdit) {
  WriteFile(editor_, kLateSave, 0755);
  // Two requests: one whose program still runs when the next daemon comes,
  // one whose program ends while no daemon runs.
  File("E:\\Reports\\Plan.txt");
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();
  ChildRun stop = Run("kelhub", {"stop", "--now"});
  ASSERT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_NE(stop.out.find("left in flight: slot App1"), std::string::npos) << stop.out;
  ASSERT_FALSE(DaemonRuns(nullptr));

  const std::string other = docs_ + "/Reports/Other.txt";
  WriteFile(other, "other\r\n");
  // kel files the second request and brings up a daemon.
  File("E:\\Reports\\Other.txt");
  ASSERT_TRUE(WaitFor([&] { return Ran().find("E:\\Other2.txt") != std::string::npos; })) << Log();
  ASSERT_EQ(Run("kelhub", {"stop", "--now"}).code, 0);
  Go("go1");  // both programs save and end; no daemon runs
  ASSERT_TRUE(WaitFor([&] {
    return ReadWholeFile(docs_ + "/Plan1.txt").ends_with("edited\r\n") &&
           ReadWholeFile(docs_ + "/Other2.txt").ends_with("edited\r\n");
  }));
  ASSERT_EQ(Run("kelhub", {"start"}).code, 0) << Log();
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(OutcomeOf(2), "written back\n");
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\nedited\r\n");
  EXPECT_EQ(ReadWholeFile(other), "other\r\nedited\r\n");
  EXPECT_EQ(Ran(), "E:\\Plan1.txt\nE:\\Other2.txt\n");
  EXPECT_EQ(Outcomes(), 2);
}

TEST_F(DaemonRoad, SlotFileReplacedByAFifoWhileTheProgramRunsServesTheRequestOnce) {
  WriteFile(editor_, kLateSave, 0755);
  File("E:\\Reports\\Plan.txt");
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();
  const std::string saved = ini_ + ".saved";
  ASSERT_EQ(rename(ini_.c_str(), saved.c_str()), 0);
  ASSERT_EQ(mkfifo(ini_.c_str(), 0644), 0);
  Go("go1");  // the program ends: its key cannot be emptied
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\nedited\r\n");
  ASSERT_TRUE(DaemonTicks(5)) << Log();  // a few ticks with the slot file a FIFO
  // The slot file comes back, still holding the request.
  ASSERT_EQ(unlink(ini_.c_str()), 0);
  ASSERT_EQ(rename(saved.c_str(), ini_.c_str()), 0);
  ASSERT_NE(SlotFileText().find("App1=C:\\apps\\edit.exe"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return SlotFileText().find("\r\nApp1=\r\n") != std::string::npos; })) << Log();
  ASSERT_TRUE(DaemonTicks(5)) << Log();  // a few ticks more: nothing is started again
  EXPECT_EQ(Ran(), "E:\\Plan1.txt\n");
  EXPECT_EQ(Outcomes(), 1);
  EXPECT_NE(Log().find("emptied its key at last"), std::string::npos) << Log();
}

}  // namespace
