// Tests of the sweep of run/: what goes (temporary files, progress files,
// marks, lock files, Wine output files and window entries whose owner is
// gone; outcomes and request notes past their keep) and what stays (all a
// request in flight needs), and of the lock files that the sweep may remove
// under a locker.
#include "journal/retention.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "platform/host/lockfile.h"
#include "platform/host/procinfo.h"
#include "platform/host/slotlock.h"
#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kDay = 24 * 3600;

std::string StartTimeText(long pid) {
  unsigned long long start = 0;
  EXPECT_TRUE(LiveStartTime(pid, &start));
  return std::to_string(start);
}

class RunDirTest : public ::testing::Test {
 protected:
  void SetUp() override { run_ = prefix_.path("run"); }

  // Writes run/rel, last written ageSeconds ago.
  void Put(const std::string& rel, const std::string& content = "x\n", long long ageSeconds = 0) {
    std::string p = run_ + "/" + rel;
    WriteFile(p, content);
    Age(rel, ageSeconds);
  }
  void Age(const std::string& rel, long long ageSeconds) {
    std::string p = run_ + "/" + rel;
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= ageSeconds;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // Every file under run/, as paths relative to it, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(run_, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), run_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempPrefix prefix_;
  std::string run_;
};

// --- Temporary files ---------------------------------------------------------

enum class Owner { Dead, Alive, Reused };

struct TempCase {
  const char* name;
  const char* pattern;  // run/ path with PID for the owner's process id
  Owner owner;
  long long ageSeconds;
  bool goes;
};

class TempFiles : public RunDirTest, public ::testing::WithParamInterface<TempCase> {};

TEST_P(TempFiles, GoOnlyWhenTheirWriterIsGone) {
  const TempCase& c = GetParam();
  // A live owner is this process, and the file is looked at ageSeconds after
  // it was written; a reused id is this process's too, on a file last
  // written before this process started (an earlier process with the same
  // id wrote it).
  long pid = c.owner == Owner::Dead ? EndedProcessId() : static_cast<long>(getpid());
  std::string rel = c.pattern;
  rel.replace(rel.find("PID"), 3, std::to_string(pid));
  Put(rel, "half", c.owner == Owner::Reused ? 3 * kDay : 0);
  RetentionRules rules = DefaultRetention();
  rules.nowNs += c.ageSeconds * 1000000000LL;
  SweepCounts counted = SweepRun(rules, SweepMode::Count);
  EXPECT_TRUE(fs::exists(run_ + "/" + rel)) << "counting removes nothing";
  SweepCounts done = SweepRun(rules);
  EXPECT_EQ(fs::exists(run_ + "/" + rel), !c.goes) << rel;
  EXPECT_EQ(done.temps, c.goes ? 1u : 0u);
  EXPECT_EQ(counted.temps, done.temps);
  EXPECT_EQ(done.tempBytes, c.goes ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TempFiles,
    ::testing::Values(TempCase{"OutcomeOfDeadWriter", "outcomes/APP1-5.PID.0.new", Owner::Dead, 0, true},
                      TempCase{"OutcomeOfLiveWriter", "outcomes/APP1-5.PID.0.new", Owner::Alive, 0, false},
                      TempCase{"RecordOfDeadWriter", "copies/E__REPORT1.TXT.rec.PID.3.new", Owner::Dead, 0, true},
                      TempCase{"RecordOfReusedId", "copies/E__REPORT1.TXT.rec.PID.3.new", Owner::Reused, 0, true},
                      TempCase{"NoteOfLiveWriterTenMinutesOld", "requests/App1.PID.0.new", Owner::Alive, 11 * 60, true},
                      TempCase{"NoteOfLiveWriterJustWritten", "requests/App1.PID.0.new", Owner::Alive, 5, false},
                      TempCase{"WakeOfDeadWriter", "wake.PID.7.new", Owner::Dead, 0, true},
                      TempCase{"CopyOfDeadHelper", "tmp/.kelhub-PID-0.tmp", Owner::Dead, 0, true},
                      // A copy in the making carries the long file's old time
                      // (Put sets it back; its change time stays now): its live
                      // helper still owns it. A copy left by an earlier process
                      // with the same id would show an old change time too,
                      // which no test can set.
                      TempCase{"CopyOfLiveHelperWithTheLongFilesOldTime", "tmp/.kelhub-PID-0.tmp", Owner::Reused, 0,
                               false},
                      // A copy may take long: its age alone never makes it stale.
                      TempCase{"LongCopyOfLiveHelper", "tmp/.kelhub-PID-0.tmp", Owner::Alive, 60 * 60, false},
                      TempCase{"WindowEntryOfDeadWriter", "windows/.new.PID", Owner::Dead, 0, true},
                      TempCase{"WindowEntryOfLiveWriter", "windows/.new.PID", Owner::Alive, 0, false}),
    CaseName());

TEST_F(RunDirTest, NamesThatOnlyLookLikeTemporariesStay) {
  long dead = EndedProcessId();
  std::vector<std::string> names = {
      "outcomes/APP1-5",                                              // an outcome of a recent request
      "copies/E__REPORT1.TXT.rec",                                    // a record
      "tmp/kelhub-" + std::to_string(dead) + "-0.tmp",                // no leading dot: not ours
      "copies/E__A.B." + std::to_string(dead) + ".x.new",             // no counter
      "displaced/E__REPORT1.TXT." + std::to_string(dead) + ".1.new",  // a stranger's file, moved aside
      "kept/APP1-5 report." + std::to_string(dead) + ".0.new",        // a kept edit, whatever its name
  };
  for (const std::string& n : names) Put(n, "x", 2 * kDay);
  SweepRun();
  for (const std::string& n : names) EXPECT_TRUE(fs::exists(run_ + "/" + n)) << n;
}

// --- Progress files, marks, Wine output, window entries ---------------------

TEST_F(RunDirTest, ProgressFilesGoOnceNoHelperHoldsTheirShortPath) {
  Put("copies/E__BUSY1.TXT.progress", "copy 10 100\n");
  Put("copies/E__BUSY1.TXT.progress.tmp", "copy 11 100\n");
  Put("copies/E__LEFT1.TXT.progress", "back 10 100\n");
  Put("copies/E__LEFT1.TXT.progress.tmp", "back 11 100\n");
  // The helper of E__BUSY1.TXT is at work: it holds its short path's lock.
  MakeDirs(run_ + "/locks");
  int held = TakeLockFile((run_ + "/locks/E__BUSY1.TXT.lock").c_str(), 1000);
  ASSERT_GE(held, 0);
  EXPECT_EQ(SweepRun().progress, 2u);
  EXPECT_TRUE(fs::exists(run_ + "/copies/E__BUSY1.TXT.progress"));
  EXPECT_TRUE(fs::exists(run_ + "/copies/E__BUSY1.TXT.progress.tmp"));
  EXPECT_FALSE(fs::exists(run_ + "/copies/E__LEFT1.TXT.progress"));
  EXPECT_FALSE(fs::exists(run_ + "/copies/E__LEFT1.TXT.progress.tmp"));
  EXPECT_TRUE(fs::exists(run_ + "/locks/E__BUSY1.TXT.lock")) << "a held lock stays";
  close(held);
}

TEST_F(RunDirTest, MarksGoWithTheirEndedRequest) {
  Put("outcomes/APP1-1", "written back\n", 120);
  Put("copies/E__DONE1.TXT.k", "ticket=App1-1\npid=1\nstart=1\n", 120);
  Put("copies/E__DONE1.TXT.wb", "ticket=App1-1\nnote=\n", 120);
  Put("copies/E__FRESH1.TXT.wb", "ticket=App1-1\nnote=\n", 5);           // too young to tell
  Put("copies/E__LIVE2.TXT.k", "ticket=App2-2\npid=1\nstart=1\n", 120);  // no outcome: in flight
  Put("copies/E__DONE1.TXT.displaced", "/somewhere\n", 3 * kDay);        // always stays
  SweepCounts c = SweepRun();
  EXPECT_EQ(c.marks, 2u);
  std::vector<std::string> want = {"copies/E__DONE1.TXT.displaced", "copies/E__FRESH1.TXT.wb", "copies/E__LIVE2.TXT.k",
                                   "outcomes/APP1-1"};
  EXPECT_EQ(Files(), want);
}

TEST_F(RunDirTest, WineOutputGoesOnceItsProgramHasEndedAndALittleWhileAfter) {
  long dead = EndedProcessId(), self = static_cast<long>(getpid());
  std::string endedLong = "wine/" + std::to_string(dead);
  std::string endedJustNow = "wine/" + std::to_string(EndedProcessId());
  std::string endedTemp = "wine/" + std::to_string(dead) + ".new";
  std::string running = "wine/" + std::to_string(self);
  Put(endedLong, "wine: could not load", 5 * 60);
  Put(endedTemp, "wine: could", 5 * 60);
  Put(endedJustNow, "wine: Bad EXE format", 1);
  Put(running, "still going", 1);
  // Looked at two minutes from now: this process still runs, so its file
  // stays however old it is.
  RetentionRules rules = DefaultRetention();
  rules.nowNs += 120LL * 1000000000;
  SweepCounts c = SweepRun(rules);
  EXPECT_EQ(c.wine, 3u);
  EXPECT_FALSE(fs::exists(run_ + "/" + endedLong));
  EXPECT_FALSE(fs::exists(run_ + "/" + endedTemp));
  EXPECT_FALSE(fs::exists(run_ + "/" + endedJustNow));
  EXPECT_TRUE(fs::exists(run_ + "/" + running));
  // Now, the one that ended a second ago would have stayed for the daemon.
  Put(endedJustNow, "wine: Bad EXE format", 1);
  EXPECT_EQ(SweepRun().wine, 0u);
}

TEST_F(RunDirTest, WindowEntriesGoWhenTheirProcessWithThatStartTimeHasEnded) {
  long self = static_cast<long>(getpid()), dead = EndedProcessId();
  std::string mine = "windows/KelDmnWnd." + std::to_string(self);
  std::string reused = "windows/Edit." + std::to_string(self);
  std::string ended = "windows/KelDmnWnd." + std::to_string(dead);
  std::string odd = "windows/Odd.Name.With.Dots." + std::to_string(dead);
  Put(mine, StartTimeText(self));
  Put(reused, std::to_string(std::stoull(StartTimeText(self)) - 1));
  Put(ended, "12345");
  Put(odd, "12345");
  EXPECT_EQ(SweepRun(SweepMode::Count).windows, 3u);
  EXPECT_EQ(SweepRun().windows, 3u);
  std::vector<std::string> want = {mine};
  EXPECT_EQ(Files(), want);
}

// --- Retention of outcomes and request notes ----------------------------------

struct Aged {
  std::string name;  // under run/
  long long ageSeconds;
  std::string content;
};

struct RetentionCase {
  const char* name;
  unsigned keepCount;
  std::vector<Aged> files;
  std::vector<std::string> gone;  // the rest stays
};

class Retention : public RunDirTest, public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(Retention, KeepsTheNewestAndTheRecentAndWhatIsInFlight) {
  const RetentionCase& c = GetParam();
  Put("kept/APP7-7 report.txt", "the edit\n");  // a kept edit that is still there
  for (const Aged& f : c.files) {
    // The cases name run/ as @RUN@: each test has a prefix of its own.
    std::string content = f.content.empty() ? "written back\n" : f.content;
    if (std::size_t at = content.find("@RUN@"); at != std::string::npos) content.replace(at, 5, run_);
    Put(f.name, content, f.ageSeconds);
  }
  RetentionRules rules = DefaultRetention();
  rules.keepCount = c.keepCount;
  SweepRun(rules);
  for (const Aged& f : c.files) {
    bool shouldGo = std::find(c.gone.begin(), c.gone.end(), f.name) != c.gone.end();
    EXPECT_EQ(fs::exists(run_ + "/" + f.name), !shouldGo) << f.name;
  }
  EXPECT_TRUE(fs::exists(run_ + "/kept/APP7-7 report.txt"));
}

const std::string kKeptOutcome = "write-back failed: No space left on device; the edit is kept in ";

INSTANTIATE_TEST_SUITE_P(
    Table, Retention,
    ::testing::Values(
        RetentionCase{"YoungerThanThirtyDaysStays", 1000, {{"outcomes/APP1-1", 29 * kDay, ""}}, {}},
        RetentionCase{"OlderThanThirtyDaysGoes", 1000, {{"outcomes/APP1-1", 31 * kDay, ""}}, {"outcomes/APP1-1"}},
        RetentionCase{"BeyondTheNewestGoes",
                      2,
                      {{"outcomes/APP1-1", 400, ""},
                       {"outcomes/APP2-2", 300, ""},
                       {"outcomes/APP3-3", 200, ""},
                       {"outcomes/APP4-4", 100, ""}},
                      {"outcomes/APP1-1", "outcomes/APP2-2"}},
        RetentionCase{"YoungerThanAMinuteStaysBeyondTheNewest",
                      1,
                      {{"outcomes/APP1-1", 30, ""}, {"outcomes/APP2-2", 20, ""}, {"outcomes/APP3-3", 10, ""}},
                      {}},
        RetentionCase{"NamedByASlotsNoteStays",
                      1000,
                      {{"outcomes/APP1-1", 40 * kDay, ""}, {"requests/App1", 10, "ticket=App1-1\ntime=1\n"}},
                      {}},
        RetentionCase{"NoteOfARequestInFlightStays",
                      1000,
                      {{"requests/App2", 40 * kDay, "ticket=App2-2\ntime=1\nrequest=x\n"}},
                      {}},
        RetentionCase{"NoteOfAnEndedRequestGoesWhenOld",
                      1000,
                      {{"requests/App3", 40 * kDay, "ticket=App3-3\n"}, {"outcomes/APP3-3", 40 * kDay, ""}},
                      {"requests/App3"}},
        RetentionCase{"NoteOfAnEndedRequestStaysWhileRecent",
                      1000,
                      {{"requests/App3", 10 * kDay, "ticket=App3-3\n"}, {"outcomes/APP3-3", 40 * kDay, ""}},
                      {}},
        RetentionCase{"KeptEditThatIsThereKeepsItsOutcome",
                      0,
                      {{"outcomes/APP7-7", 40 * kDay, kKeptOutcome + "@RUN@/kept/APP7-7 report.txt\n"}},
                      {}},
        RetentionCase{"KeptEditThatIsGoneLetsItsOutcomeGo",
                      0,
                      {{"outcomes/APP8-8", 40 * kDay, kKeptOutcome + "@RUN@/kept/APP8-8 gone.txt\n"}},
                      {"outcomes/APP8-8"}}),
    CaseName());

TEST_F(RunDirTest, TiesAtTheCutKeepExactlyTheNewest) {
  for (int i = 0; i < 5; ++i) Put("outcomes/APP1-" + std::to_string(i), "written back\n", 300);
  RetentionRules rules = DefaultRetention();
  rules.keepCount = 2;
  EXPECT_EQ(SweepRun(rules).outcomes, 3u);
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(RunDirTest, AThousandAreKeptByDefault) {
  for (int i = 0; i < 1005; ++i) Put("outcomes/APP1-" + std::to_string(100000 + i), "written back\n", 2000 - i);
  SweepCounts c = SweepRun();
  EXPECT_EQ(c.outcomes, 5u);
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1000u);
  EXPECT_EQ(files.front(), "outcomes/APP1-100005");  // the five oldest went
}

// --- Lock files ----------------------------------------------------------------

TEST_F(RunDirTest, LockFilesGoOnlyWhenNobodyHoldsThemAndTheirShortPathIsDone) {
  Put("locks/E__DONE1.TXT.lock", "");
  Put("locks/LONG-00000000000000aa.lock", "");
  Put("locks/E__BUSY2.TXT.lock", "");
  Put("copies/E__BUSY2.TXT.rec", "ticket=App2-2\n");  // a copy in flight keeps its lock file
  Put("locks/E__HELD3.TXT.lock", "");
  int held = TakeLockFile((run_ + "/locks/E__HELD3.TXT.lock").c_str(), 1000);
  ASSERT_GE(held, 0);
  EXPECT_EQ(SweepRun(SweepMode::Count).locks, 2u);
  EXPECT_EQ(SweepRun().locks, 2u);
  std::vector<std::string> want = {"copies/E__BUSY2.TXT.rec", "locks/E__BUSY2.TXT.lock", "locks/E__HELD3.TXT.lock"};
  EXPECT_EQ(Files(), want);
  close(held);
}

// A locker that opened a lock file which went (or was replaced) while it
// waited locks the file that has the name, never the one that went.
TEST_F(RunDirTest, ALockerThatWaitedOnARemovedFileLocksTheNamedOne) {
  std::string path = run_ + "/locks/E__X1.TXT.lock";
  MakeDirs(run_ + "/locks");
  int first = TakeLockFile(path.c_str(), 1000);
  ASSERT_GE(first, 0);
  int second = -1;
  std::thread waiter([&] { second = TakeLockFile(path.c_str(), 10000); });
  EXPECT_TRUE(WaitForOpeners(path, 2));  // it has opened the file and waits
  // What the sweep does, done while the first holds the lock: the file goes.
  ASSERT_EQ(unlink(path.c_str()), 0);
  close(first);
  waiter.join();
  ASSERT_GE(second, 0);
  struct stat held, named;
  ASSERT_EQ(fstat(second, &held), 0);
  ASSERT_EQ(stat(path.c_str(), &named), 0) << "the second locker made the file anew";
  EXPECT_EQ(held.st_ino, named.st_ino);
  // And so a third locker is kept out.
  EXPECT_EQ(TakeLockFile(path.c_str(), 50), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(second);
}

// Two lockers in turn against a sweep that keeps removing the lock file:
// never both inside at once.
TEST_F(RunDirTest, LockersStayExclusiveWhileTheSweepRemovesTheirLockFile) {
  std::string lock = run_ + "/locks/E__RACE1.TXT.lock";
  std::string inside = run_ + "/inside";
  MakeDirs(run_ + "/locks");
  auto locker = [&] {
    for (int i = 0; i < 300; ++i) {
      int fd = TakeLockFile(lock.c_str(), 20000);
      if (fd < 0) _exit(10 + errno);
      int mark = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (mark < 0) _exit(3);  // the other one is inside as well
      close(mark);
      usleep(100);
      unlink(inside.c_str());
      close(fd);
    }
    _exit(0);
  };
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    if (pid == 0) locker();
    kids.push_back(pid);
  }
  pid_t sweeper = fork();
  if (sweeper == 0) {
    for (;;) SweepRun();
  }
  for (pid_t pid : kids) {
    int status = WaitBounded(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  kill(sweeper, SIGKILL);
  waitpid(sweeper, nullptr, 0);
}

TEST_F(RunDirTest, TheSlotFileLockLocksTheFileNamedAfterARemoval) {
  std::string ini = prefix_.path("KELHUB.INI");
  WriteFile(ini, "[Kel-Hub]\r\n");
  SlotLock a, b;
  ASSERT_EQ(SlotLockAcquire(ini.c_str(), &a), 0u);
  unsigned rc = 99;
  std::thread waiter([&] { rc = SlotLockAcquire(ini.c_str(), &b, 10000); });
  EXPECT_TRUE(WaitForOpeners(ini + ".lock", 2));  // it has opened the lock file and waits
  ASSERT_EQ(unlink((ini + ".lock").c_str()), 0);
  SlotLockRelease(&a);
  waiter.join();
  ASSERT_EQ(rc, 0u);
  SlotLock c;
  EXPECT_EQ(SlotLockAcquire(ini.c_str(), &c, 50), 33u) << "a third writer waits for the second";
  SlotLockRelease(&b);
}

// --- A run/ after many requests -------------------------------------------------

// Seventy ended requests left what a request leaves (outcome, note of the
// copy, lock files, Wine's output, window entries, temporary files of
// killed writers); a few requests are in flight. The sweep leaves exactly
// what is in flight.
TEST_F(RunDirTest, AfterSeventyEndedRequestsOnlyWhatIsInFlightStays) {
  for (int i = 0; i < 70; ++i) {
    std::string n = std::to_string(i);
    long pid = EndedProcessId();
    std::string p = std::to_string(pid);
    std::string shortName = "E__FILE" + n + (i % 9 == 0 ? "9" : std::to_string(i % 9)) + ".TXT";
    Put("outcomes/APP1-" + n, "written back\n", 31 * kDay + i);
    Put("outcomes/APP1-" + n + "." + p + ".0.new", "written back\n", 31 * kDay);
    Put("copies/" + shortName + ".rec." + p + ".2.new", "ticket=App1-" + n + "\n", 31 * kDay);
    Put("copies/" + shortName + ".k", "ticket=App1-" + n + "\n", 31 * kDay);
    Put("copies/" + shortName + ".progress", "back 1 2\n", 31 * kDay);
    Put("locks/" + shortName + ".lock", "", 31 * kDay);
    Put("locks/LONG-" + std::to_string(1000 + i) + ".lock", "", 31 * kDay);
    Put("tmp/.kelhub-" + p + "-0.tmp", "part of a copy", 31 * kDay);
    Put("wine/" + p, "wine: done", 31 * kDay);
    Put("windows/Edit." + p, "4242");
    Put("windows/.new." + p, "42");
  }
  // In flight: the request of slot 1 (note, record, mark, lock held by its
  // helper with its progress, a copy being made), a request that ended just
  // now, a program running under Wine with its window, the daemon's own
  // files, a kept edit and a displaced file with its note.
  long self = static_cast<long>(getpid());
  std::string s = std::to_string(self);
  std::vector<std::string> inFlight = {
      "KELDMN.lock",
      "copies/E__DOC1.TXT.displaced",
      "copies/E__DOC1.TXT.k",
      "copies/E__DOC1.TXT.progress",
      "copies/E__DOC1.TXT.rec",
      "displaced/E__DOC1.TXT.1.2",
      "kept/APP5-5 plan.txt",
      "locks/E__DOC1.TXT.lock",
      "locks/LONG-00000000000000ff.lock",
      "outcomes/APP2-2",
      "outcomes/APP5-5",
      "requests/App1",
      "requests/App2",
      "tmp/.kelhub-" + s + "-1.tmp",
      "wake",
      "windows/KelDmnWnd." + s,
      "wine/" + s,
  };
  Put("KELDMN.lock", "");
  Put("wake", "wake\n");
  Put("requests/App1", "ticket=App1-100\ntime=1\n", 40);
  Put("requests/App2", "ticket=App2-2\ntime=1\n", 40);
  Put("outcomes/APP2-2", "written back\n", 20);
  Put("outcomes/APP5-5", kKeptOutcome + run_ + "/kept/APP5-5 plan.txt\n", 40 * kDay);
  Put("kept/APP5-5 plan.txt", "the edit", 40 * kDay);
  Put("copies/E__DOC1.TXT.rec", "ticket=App1-100\n", 40);
  Put("copies/E__DOC1.TXT.k", "ticket=App1-100\n", 40);
  Put("copies/E__DOC1.TXT.progress", "copy 1 2\n");
  Put("copies/E__DOC1.TXT.displaced", run_ + "/displaced/E__DOC1.TXT.1.2\n", 40);
  Put("displaced/E__DOC1.TXT.1.2", "a stranger's file", 40 * kDay);
  Put("tmp/.kelhub-" + s + "-1.tmp", "a copy being made");
  Put("wine/" + s, "running");
  Put("windows/KelDmnWnd." + s, StartTimeText(self));
  Put("locks/LONG-00000000000000ff.lock", "");
  int helper = TakeLockFile((run_ + "/locks/E__DOC1.TXT.lock").c_str(), 1000);
  int writer = TakeLockFile((run_ + "/locks/LONG-00000000000000ff.lock").c_str(), 1000);
  ASSERT_GE(helper, 0);
  ASSERT_GE(writer, 0);

  // The sweep runs as another process (the daemon's or a helper's).
  auto sweepElsewhere = [](SweepMode mode) {
    int pipeFd[2];
    EXPECT_EQ(pipe(pipeFd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      SweepCounts c = SweepRun(mode);
      ssize_t w = write(pipeFd[1], &c, sizeof c);
      _exit(w == sizeof c ? 0 : 1);
    }
    close(pipeFd[1]);
    SweepCounts c;
    EXPECT_EQ(read(pipeFd[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
    close(pipeFd[0]);
    waitpid(pid, nullptr, 0);
    return c;
  };
  std::vector<std::string> before = Files();
  SweepCounts counted = sweepElsewhere(SweepMode::Count);
  EXPECT_EQ(Files(), before) << "counting removes nothing";
  SweepCounts done = sweepElsewhere(SweepMode::Remove);
  EXPECT_EQ(Files(), inFlight);
  EXPECT_EQ(done.outcomes, 70u);
  EXPECT_EQ(done.temps, 70u * 4);
  EXPECT_EQ(done.marks, 70u);
  EXPECT_EQ(done.progress, 70u);
  EXPECT_EQ(done.locks, 140u);
  EXPECT_EQ(done.wine, 70u);
  EXPECT_EQ(done.windows, 70u);
  EXPECT_EQ(counted.Total(), done.Total());
  EXPECT_EQ(sweepElsewhere(SweepMode::Remove).Total(), 0u) << "a second sweep finds nothing";
  close(helper);
  close(writer);
}

// The daemon's tick asks at every tick; the sweep runs at the first and then
// once a minute, and says in the log what it removed.
TEST_F(RunDirTest, ATickSweepsAtOnceAndThenNotAgainWithinAMinute) {
  std::string first = "tmp/.kelhub-" + std::to_string(EndedProcessId()) + "-0.tmp";
  std::string second = "tmp/.kelhub-" + std::to_string(EndedProcessId()) + "-1.tmp";
  Put(first, "half");
  SweepRunPeriodically();
  EXPECT_FALSE(fs::exists(run_ + "/" + first));
  Put(second, "half");
  SweepRunPeriodically();
  EXPECT_TRUE(fs::exists(run_ + "/" + second));
  std::string log = ReadWholeFile(prefix_.path("log/kelhub.log"));
  EXPECT_NE(log.find("] swept run/: removed 1 stale temporary file (4 bytes)\n"), std::string::npos) << log;
}

// --- Words ------------------------------------------------------------------------

TEST(KeptEditPath, FindsThePathOfAFailedWriteBackOnly) {
  std::string_view p;
  ASSERT_TRUE(KeptEditPath("write-back failed: No space left on device; the edit is kept in /r/kept/A b.txt\n", &p));
  EXPECT_EQ(p, "/r/kept/A b.txt");
  EXPECT_FALSE(KeptEditPath("conflict: /docs/a (edited 20270101-000000).txt\n", &p));
  EXPECT_FALSE(KeptEditPath("write-back failed: No space left on device\n", &p));
  EXPECT_FALSE(KeptEditPath("write-back failed: x; the edit is kept in \n", &p));
}

TEST(DescribeSweep, NamesEachKindWithItsNumber) {
  SweepCounts c;
  Text<400> t;
  DescribeSweep(c, t);
  EXPECT_EQ(t.view(), "nothing");
  c.outcomes = 3;
  c.temps = 1;
  c.tempBytes = 812;
  c.locks = 2;
  DescribeSweep(c, t);
  EXPECT_EQ(t.view(), "3 old outcomes, 1 stale temporary file (812 bytes), 2 lock files of ended requests");
}

}  // namespace
