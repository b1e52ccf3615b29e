// The copy protocol of KELHUB.CMD run as real processes on a temporary
// prefix, the way the daemon drives it: a staging journaled under a ticket,
// /K, the program's edit, the daemon's note and /L. Each step can be killed
// at any of its step points; the next step must finish or undo it, so an
// edit always arrives in the long file or in a kept copy the outcome names,
// nothing of ours stays in the drive root and no temporary file survives.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "kelcopy/kelcopy.h"
#include "platform/host/copyfile.h"
#include "platform/host/prefixnames.h"
#include "support/casename.h"
#include "support/childrun.h"
#include "support/copyfixture.h"
#include "support/failing_seam.h"
#include "support/tempprefix.h"

namespace {

constexpr char kOriginal[] = "original\r\n";
constexpr char kEdit[] = "edited in the copy\r\n";

bool Exists(const std::string& p) { return PathExists(p); }

// Waits until done() holds, at most ms; whether it did.
bool WaitUntil(const std::function<bool()>& done, int ms) {
  for (int waited = 0; !done(); waited += 10) {
    if (waited >= ms) return false;
    usleep(10000);
  }
  return true;
}

class CopyProtocol : public CopyFixture {
 protected:
  void SetUp() override { LayOut("Reports/Long report.txt", "Longrep1.txt", kOriginal, 0640); }

  // Journals a staging of slot k as the daemon does; answers its ticket.
  std::string Stage(unsigned k, const std::string& longDos, const std::string& shortDos) {
    Ticket t;
    EXPECT_TRUE(JournalStaging(k, "C:\\EDIT.EXE " + longDos, longDos, shortDos, t));
    return std::string(t.view());
  }

  ChildRun Copy(const std::string& fault = "") {
    return Script({"/K", "E:\\Reports\\Long", "report.txt", "E:\\Longrep1.txt"}, fault);
  }
  ChildRun Back(const std::string& ticket, const std::string& fault = "", const std::string& note = "") {
    if (!ticket.empty()) NoteWriteBack(ticket, "E:\\Longrep1.txt", note);
    return Script({"/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"}, fault);
  }

  std::string Outcome(const std::string& ticket) {
    Text<4095> t;
    return ReadOutcome(ticket, t) ? std::string(t.view()) : "";
  }

  // Nothing of ours anywhere: no temporary file in run/tmp, the drive root
  // or the long file's folder, no short copy, no record.
  void ExpectNothingLeft() {
    EXPECT_EQ(DirEntries(docs_), std::vector<std::string>{"Reports"});
    for (const std::string& n : DirEntries(docs_ + "/Reports")) EXPECT_EQ(n.find(".kelhub-"), std::string::npos) << n;
    EXPECT_TRUE(DirEntries(prefix_.path("run/tmp")).empty());
    for (const std::string& n : DirEntries(prefix_.path("run/copies"))) {
      EXPECT_EQ(n.find(".rec"), std::string::npos) << n;
      EXPECT_EQ(n.find(".keep"), std::string::npos) << n;
    }
  }

  // The edit is in the long file, or in a kept copy that the outcome names.
  void ExpectEditKept(const std::string& outcome) {
    if (ReadWholeFile(longFile_) == kEdit) return;
    ASSERT_EQ(outcome.rfind("conflict: ", 0), 0u) << outcome;
    std::string kept = outcome.substr(10, outcome.size() - 11);
    EXPECT_EQ(ReadWholeFile(kept), kEdit) << kept;
  }
};

// A staging killed at each of its step points, then the program (when a
// copy is there to edit) and the write-back.
class KilledCopy : public CopyProtocol, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledCopy, NextStepFinishesOrUndoesIt) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ChildRun k = Copy(std::string(GetParam()) + ":kill");
  ASSERT_FALSE(k.exited) << k.err;  // killed where asked
  // Once the copy is visible it is recorded: the program may start and edit.
  const bool placed = Exists(shortFile_);
  EXPECT_EQ(placed, std::string(GetParam()) == "placed");
  if (placed) WriteFile(shortFile_, kEdit);
  ChildRun b = Back(t);
  ASSERT_TRUE(b.exited) << b.err;
  const std::string how = Outcome(t);
  if (placed) {
    EXPECT_EQ(how, "written back\n");
    ExpectEditKept(how);
  } else {
    EXPECT_EQ(how, "copy failed: the copy was interrupted\n");  // by the daemon, when it noticed first
    EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  }
  ExpectNothingLeft();
}

// The step points of a run, by their table.
std::vector<const char*> StepsOf(std::initializer_list<StepRun> runs) {
  std::vector<const char*> out;
  for (const CopyStep& s : kCopySteps) {
    for (StepRun r : runs) {
      if (s.run == r) out.push_back(s.name);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledCopy, ::testing::ValuesIn(StepsOf({StepRun::Staging})),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// A write-back killed at each of its step points, then the next step: the
// write-back again, or a new staging of the same slot.
struct KilledBackCase {
  const char* step;
  bool edited;    // the program changed the copy
  bool restaged;  // the next step is a new staging rather than /L again
};

class KilledBack : public CopyProtocol, public ::testing::WithParamInterface<KilledBackCase> {};

TEST_P(KilledBack, NextStepFinishesItWithoutASpuriousConflict) {
  const KilledBackCase c = GetParam();
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  if (c.edited) WriteFile(shortFile_, kEdit);
  ChildRun b = Back(t, std::string(c.step) + ":kill");
  ASSERT_FALSE(b.exited) << b.err;
  if (c.restaged) {
    const std::string t2 = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
    ASSERT_EQ(Copy().code, 0);
    ASSERT_EQ(ReadWholeFile(shortFile_), c.edited ? kEdit : kOriginal);  // the new copy has the edit
    ASSERT_TRUE(Back(t2).exited);
    EXPECT_EQ(Outcome(t2), "unchanged\n");
  } else {
    ASSERT_TRUE(Back(t).exited);
  }
  EXPECT_EQ(Outcome(t), c.edited ? "written back\n" : "unchanged\n");
  EXPECT_EQ(ReadWholeFile(longFile_), c.edited ? kEdit : kOriginal);
  EXPECT_EQ(DirEntries(docs_ + "/Reports"), std::vector<std::string>{"Long report.txt"});  // no kept copy
  ExpectNothingLeft();
  EXPECT_TRUE(DirEntries(prefix_.path("run/displaced")).empty());
}

std::string BackCaseName(const ::testing::TestParamInfo<KilledBackCase>& info) {
  return std::string(info.param.step) + (info.param.edited ? "_Edited" : "_Unchanged") +
         (info.param.restaged ? "_ThenRestaged" : "_ThenAgain");
}

// Every step point of a write-back, on each way that passes it, followed by
// /L again or by a new staging.
std::vector<KilledBackCase> KilledBackCases() {
  std::vector<KilledBackCase> out;
  for (const CopyStep& s : kCopySteps) {
    for (bool edited : {true, false}) {
      bool passes = s.run == StepRun::BackAny || s.run == (edited ? StepRun::BackEdited : StepRun::BackUnchanged);
      if (!passes) continue;
      for (bool restaged : {false, true}) out.push_back(KilledBackCase{s.name, edited, restaged});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledBack, ::testing::ValuesIn(KilledBackCases()), BackCaseName);

// A daemon that started anew stages a request again under its old ticket:
// the request goes on, so the staging records no outcome. A copy in place is
// used as it is (an edit in it included); one stopped half-way is made again.
struct AgainCase {
  const char* name;
  const char* killAt;  // the first staging is killed there ("": it ends)
  bool edited;         // the program edited the copy before the second staging
};

class StagedAgain : public CopyProtocol, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(StagedAgain, UnderItsOwnTicketRecordsNoOutcome) {
  const AgainCase& c = GetParam();
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  if (*c.killAt) {
    ASSERT_FALSE(Copy(std::string(c.killAt) + ":kill").exited);
  } else {
    ASSERT_EQ(Copy().code, 0);
  }
  struct stat before {};
  const bool placed = lstat(shortFile_.c_str(), &before) == 0;
  if (c.edited) WriteFile(shortFile_, kEdit);
  ChildRun again = Copy();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Outcome(t), "");
  EXPECT_EQ(RealQueryStaging(t, "E:\\Longrep1.txt", 0), StagingState::Ready);
  EXPECT_EQ(ReadWholeFile(shortFile_), c.edited ? kEdit : kOriginal);
  struct stat after {};
  ASSERT_EQ(lstat(shortFile_.c_str(), &after), 0);
  if (placed) {
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same copy, not a new one
  }
  // The program (again) edits the copy; the write-back takes the edit.
  WriteFile(shortFile_, kEdit);
  ASSERT_TRUE(Back(t).exited);
  EXPECT_EQ(Outcome(t), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, StagedAgain,
                         ::testing::Values(AgainCase{"CopyInPlace", "", false},
                                           AgainCase{"CopyInPlaceEdited", "", true},
                                           AgainCase{"KilledWhileCopying", "copying", false},
                                           AgainCase{"KilledBeforeTheCopyWasPlaced", "recorded", false},
                                           AgainCase{"KilledOnceItWasPlaced", "placed", false}),
                         CaseName());

TEST_F(CopyProtocol, StagingAgainOfAFileThatIsItsOwnShortPathRecordsNoOutcome) {
  const std::string own = docs_ + "/Invoice1.txt";
  WriteFile(own, kOriginal);
  const std::string t = Stage(1, "E:\\Invoice1.txt", "E:\\Invoice1.txt");
  ASSERT_EQ(Script({"/K", "E:\\Invoice1.txt", "E:\\Invoice1.txt"}).code, 0);
  ASSERT_EQ(Script({"/K", "E:\\Invoice1.txt", "E:\\Invoice1.txt"}).code, 0);
  EXPECT_EQ(Outcome(t), "");
  EXPECT_EQ(RealQueryStaging(t, "E:\\Invoice1.txt", 0), StagingState::Ready);
}

// The daemon's note of how the program ended, when not with 0, follows the
// outcome's kind; it never makes a request whose program ran "not started".
struct NoteCase {
  const char* name;
  const char* note;
  bool edited;
  const char* outcome;
};

class EndNote : public CopyProtocol, public ::testing::WithParamInterface<NoteCase> {};

TEST_P(EndNote, FollowsTheOutcome) {
  const NoteCase& c = GetParam();
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  if (c.edited) WriteFile(shortFile_, kEdit);
  ASSERT_TRUE(Back(t, "", c.note).exited);
  EXPECT_EQ(Outcome(t), c.outcome);
  EXPECT_EQ(ReadWholeFile(longFile_), c.edited ? kEdit : kOriginal);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, EndNote,
                         ::testing::Values(NoteCase{"UnchangedEndedWithZero", "", false, "unchanged\n"},
                                           NoteCase{"UnchangedExitCode", "the program ended with exit code 3", false,
                                                    "unchanged: the program ended with exit code 3\n"},
                                           NoteCase{"UnchangedSignal", "the program was ended by signal 9", false,
                                                    "unchanged: the program was ended by signal 9\n"},
                                           NoteCase{"WrittenBackEndedWithZero", "", true, "written back\n"},
                                           NoteCase{"WrittenBackExitCode", "the program ended with exit code 1", true,
                                                    "written back: the program ended with exit code 1\n"},
                                           NoteCase{"WrittenBackSignal", "the program was ended by signal 15", true,
                                                    "written back: the program was ended by signal 15\n"}),
                         CaseName());

TEST_F(CopyProtocol, KilledCopyFollowedByANewStagingIsNotTakenForAStranger) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_FALSE(Copy("placed:kill").exited);
  WriteFile(shortFile_, kEdit);
  const std::string t2 = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  EXPECT_EQ(Outcome(t), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  ASSERT_TRUE(Back(t2).exited);
  EXPECT_TRUE(DirEntries(prefix_.path("run/displaced")).empty());
  ExpectNothingLeft();
}

TEST_F(CopyProtocol, FileThatIsItsOwnShortPathIsWorkedOnInPlace) {
  const std::string own = docs_ + "/Invoice1.txt";
  WriteFile(own, kOriginal);
  const std::string t = Stage(1, "E:\\Invoice1.txt", "E:\\Invoice1.txt");
  ChildRun k = Script({"/K", "E:\\Invoice1.txt", "E:\\Invoice1.txt"});
  ASSERT_EQ(k.code, 0) << k.err;
  EXPECT_EQ(RealQueryStaging(t, "E:\\Invoice1.txt", 0), StagingState::Ready);
  WriteFile(own, kEdit);  // the program works on the file itself
  NoteWriteBack(t, "E:\\Invoice1.txt", "");
  ASSERT_EQ(Script({"/L", "E:\\Invoice1.txt", "E:\\Invoice1.txt"}).code, 0);
  EXPECT_EQ(ReadWholeFile(own), kEdit);
  EXPECT_EQ(Outcome(t), "in place\n");
  EXPECT_TRUE(DirEntries(prefix_.path("run/displaced")).empty());
}

TEST_F(CopyProtocol, FileInUseByAnotherRequestIsNeverMovedAside) {
  // Slot 2 serves E:\Invoice1.txt; slot 1's long name has that as its short path.
  const std::string busy = docs_ + "/Invoice1.txt";
  WriteFile(busy, "slot 2's file\r\n");
  WriteFile(docs_ + "/Invoice1 long name.txt", kOriginal);
  Stage(2, "E:\\Invoice1.txt", "E:\\Invoice2.txt");
  const std::string t = Stage(1, "E:\\Invoice1 long name.txt", "E:\\Invoice1.txt");
  ChildRun k = Script({"/K", "E:\\Invoice1", "long", "name.txt", "E:\\Invoice1.txt"});
  EXPECT_NE(k.code, 0);
  EXPECT_EQ(ReadWholeFile(busy), "slot 2's file\r\n");
  EXPECT_EQ(Outcome(t), "refused: the short name E:\\Invoice1.txt is taken by a file in use by another request\n");
  EXPECT_EQ(RealQueryStaging(t, "E:\\Invoice1.txt", 0), StagingState::Ended);
  EXPECT_TRUE(DirEntries(prefix_.path("run/displaced")).empty());
}

TEST_F(CopyProtocol, StrangerIsPutBackAlsoWhenTheStagingFails) {
  WriteFile(shortFile_, "somebody else's file\r\n");
  ASSERT_EQ(unlink(longFile_.c_str()), 0);
  MakeDirs(longFile_);  // the "file" is a directory: the copy fails
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ChildRun k = Copy();
  EXPECT_NE(k.code, 0);
  EXPECT_EQ(Outcome(t).rfind("copy failed: is a directory: ", 0), 0u) << Outcome(t);
  EXPECT_EQ(RealQueryStaging(t, "E:\\Longrep1.txt", 0), StagingState::Ended);
  EXPECT_EQ(ReadWholeFile(shortFile_), "somebody else's file\r\n");
}

// A file's size and XXH3 sum, printed as such: large contents are compared
// by these, never as strings of megabytes.
std::string SizeAndSum(const std::string& path) {
  std::uint64_t size = 0, sum = 0;
  if (!SumFile(path.c_str(), &size, &sum)) return "unreadable " + path;
  char s[64];
  std::snprintf(s, sizeof s, "%llu bytes, sum %016llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(sum));
  return s;
}

std::string SizeAndSumOf(const std::string& text) {
  char s[64];
  std::snprintf(s, sizeof s, "%llu bytes, sum %016llx", static_cast<unsigned long long>(text.size()),
                static_cast<unsigned long long>(SumText(text)));
  return s;
}

TEST_F(CopyProtocol, LargeCopyIsByteForByteAndUntouchedCopyNeedsNoRead) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += "line " + std::to_string(i) + "\r\n";
  WriteFile(longFile_, big);
  // An old modification time, as a document has that was saved a while ago.
  struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, longFile_.c_str(), old, 0), 0);
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  EXPECT_EQ(SizeAndSum(shortFile_), SizeAndSumOf(big));
  // Unreadable copy: only the quick check can tell that it is untouched.
  ASSERT_EQ(chmod(shortFile_.c_str(), 0), 0);
  const bool root = geteuid() == 0;  // root reads it anyway; the answer is the same
  ASSERT_TRUE(Back(t).exited);
  EXPECT_EQ(Outcome(t), "unchanged\n") << root;
  EXPECT_EQ(SizeAndSum(longFile_), SizeAndSumOf(big));

  const std::string t2 = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  std::string edited = big;
  edited[1 << 20] = 'X';  // same size, one byte changed past the first buffer
  WriteFile(shortFile_, edited);
  ASSERT_TRUE(Back(t2).exited);
  EXPECT_EQ(Outcome(t2), "written back\n");
  EXPECT_EQ(SizeAndSum(longFile_), SizeAndSumOf(edited));
}

// What the program or someone else did between the copy and the write-back,
// and what the write-back must make of it: the quick check (inode, size,
// times) decides where it can, a sum where it cannot.
struct QuickCase {
  const char* name;
  bool recentLong;  // the long file was written just before the copy: no quick check
  void (*act)(const std::string& shortFile, const std::string& longFile);
  const char* outcome;    // its start
  const char* longAfter;  // the long file afterwards
};

void SetTime(const std::string& path, long sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}
long MtimeOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

const QuickCase kQuickCases[] = {
    {"CopyUntouched", false, [](const std::string&, const std::string&) {}, "unchanged", "original\r\n"},
    {"CopyResavedUnderANewInode", false,
     [](const std::string& s, const std::string&) {
       WriteFile(s + ".new", "original\r\n");
       rename((s + ".new").c_str(), s.c_str());
     },
     "written back", "original\r\n"},
    {"CopyTimeOnlyChanged", false, [](const std::string& s, const std::string&) { SetTime(s, 1800000000); },
     "written back", "original\r\n"},
    {"CopyGrew", false, [](const std::string& s, const std::string&) { WriteFile(s, "original\r\nmore\r\n"); },
     "written back", "original\r\nmore\r\n"},
    {"LongOnlyItsChangeTimeMoved", false,
     [](const std::string& s, const std::string& l) {
       chmod(l.c_str(), 0640);  // same mode: only the change time moves
       WriteFile(s, "EDITED\r\n");
     },
     "written back", "EDITED\r\n"},
    {"LongOtherContentSameSizeAndTime", false,
     [](const std::string& s, const std::string& l) {
       long t = MtimeOf(l);
       WriteFile(l, "ORIGINAL\r\n");
       SetTime(l, t);
       WriteFile(s, "edited in the copy\r\n");
     },
     "conflict: ", "ORIGINAL\r\n"},
    {"RecentLongCopySameStampOtherContent", true,
     [](const std::string& s, const std::string&) {
       long t = MtimeOf(s);
       WriteFile(s, "ORIGINAL\r\n");
       SetTime(s, t);
     },
     "written back", "ORIGINAL\r\n"},
};

class QuickCheck : public CopyProtocol, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(QuickCheck, WriteBackDecidesByStampOrSum) {
  const QuickCase& c = GetParam();
  if (!c.recentLong) SetTime(longFile_, 1700000000);
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  c.act(shortFile_, longFile_);
  ASSERT_TRUE(Back(t).exited);
  EXPECT_EQ(Outcome(t).rfind(c.outcome, 0), 0u) << Outcome(t);
  EXPECT_EQ(ReadWholeFile(longFile_), c.longAfter);
  if (std::string(c.outcome) == "conflict: ") ExpectEditKept(Outcome(t));
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, QuickCheck, ::testing::ValuesIn(kQuickCases),
                         [](const ::testing::TestParamInfo<QuickCase>& p) { return std::string(p.param.name); });

// The name an edit kept at time t gets beside the long file.
std::string EditedName(const std::string& dir, time_t t, const std::string& more = "") {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
  return dir + "/Long report (edited " + stamp + more + ").txt";
}

TEST_F(CopyProtocol, ConflictCopiesNeverReplaceOneAnother) {
  // Three requests of one long file, each copy edited in its own way, and
  // the long file changed meanwhile: three conflicts.
  std::vector<std::string> tickets;
  for (unsigned k = 1; k <= 3; ++k) {
    const std::string shortDos = "E:\\Longrep" + std::to_string(k) + ".txt";
    tickets.push_back(Stage(k, "E:\\Reports\\Long report.txt", shortDos));
    ASSERT_EQ(Script({"/K", "E:\\Reports\\Long", "report.txt", shortDos}).code, 0);
    WriteFile(docs_ + "/Longrep" + std::to_string(k) + ".txt", "edit " + std::to_string(k) + "\r\n");
  }
  WriteFile(longFile_, "changed elsewhere\r\n");
  // Someone's files already carry the names of the seconds around now, and
  // the first numbered one of this second.
  const time_t now = time(nullptr);
  std::vector<std::string> theirs;
  for (time_t t = now - 1; t <= now + 5; ++t) theirs.push_back(EditedName(docs_ + "/Reports", t));
  theirs.push_back(EditedName(docs_ + "/Reports", now, " 2"));
  for (const std::string& f : theirs) WriteFile(f, "theirs\r\n");
  std::vector<std::string> kept;
  for (unsigned k = 1; k <= 3; ++k) {
    const std::string shortDos = "E:\\Longrep" + std::to_string(k) + ".txt";
    NoteWriteBack(tickets[k - 1], shortDos, "");
    ASSERT_TRUE(Script({"/L", "E:\\Reports\\Long report.txt", shortDos}).exited);
    const std::string how = Outcome(tickets[k - 1]);
    ASSERT_EQ(how.rfind("conflict: ", 0), 0u) << how;
    kept.push_back(how.substr(10, how.size() - 11));
    EXPECT_EQ(ReadWholeFile(kept.back()), "edit " + std::to_string(k) + "\r\n") << kept.back();
    EXPECT_NE(kept.back().find("/Reports/Long report (edited "), std::string::npos) << kept.back();
  }
  EXPECT_NE(kept[0], kept[1]);
  EXPECT_NE(kept[1], kept[2]);
  EXPECT_NE(kept[0], kept[2]);
  for (const std::string& f : theirs) EXPECT_EQ(ReadWholeFile(f), "theirs\r\n") << f;
  EXPECT_EQ(ReadWholeFile(longFile_), "changed elsewhere\r\n");
  EXPECT_EQ(DirEntries(docs_ + "/Reports").size(), 1 + theirs.size() + 3);
  EXPECT_EQ(DirEntries(docs_), std::vector<std::string>{"Reports"});
}

// What a program may leave at the short path in place of a file. The
// write-back takes only a regular file with one name: anything else is moved
// as it is into run/kept/, never followed, never written over the long file.
struct LeftCase {
  const char* name;
  const char* kind;  // as the outcome names it
  mode_t type;       // of what is kept
  // Puts it at shortFile (the copy removed first where it takes the name);
  // false where this machine cannot make one.
  bool (*make)(const std::string& shortFile, const std::string& prefix);
};

bool Replace(const std::string& shortFile) { return unlink(shortFile.c_str()) == 0; }

const LeftCase kLeft[] = {
    {"Directory", "a directory", S_IFDIR,
     [](const std::string& f, const std::string&) {
       if (!Replace(f) || mkdir(f.c_str(), 0755) != 0) return false;
       WriteFile(f + "/inside.txt", kEdit);
       return true;
     }},
    {"Fifo", "a FIFO", S_IFIFO,
     [](const std::string& f, const std::string&) { return Replace(f) && mkfifo(f.c_str(), 0644) == 0; }},
    {"Socket", "a socket", S_IFSOCK,
     [](const std::string& f, const std::string&) {
       sockaddr_un a{};
       a.sun_family = AF_UNIX;
       if (!Replace(f) || f.size() >= sizeof a.sun_path) return false;
       std::memcpy(a.sun_path, f.c_str(), f.size() + 1);
       int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
       if (fd >= 0) close(fd);
       return made;
     }},
    {"Device", "a device", S_IFCHR,
     [](const std::string& f, const std::string&) {
       return Replace(f) && mknod(f.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;  // as /dev/null
     }},
    {"SymbolicLink", "a symbolic link", S_IFLNK,
     [](const std::string& f, const std::string& prefix) {
       // A file standing in for /etc/passwd: never to be written into the long file.
       WriteFile(prefix + "/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0600);
       return Replace(f) && symlink((prefix + "/passwd").c_str(), f.c_str()) == 0;
     }},
    {"FileWithASecondName", "a file with a second name", S_IFREG,
     [](const std::string& f, const std::string& prefix) {
       WriteFile(f, kEdit);
       return link(f.c_str(), (prefix + "/second name.txt").c_str()) == 0;
     }},
};

class LeftAtTheShortPath : public CopyProtocol, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(LeftAtTheShortPath, IsKeptAsItIsAndNeverWrittenBack) {
  const LeftCase& c = GetParam();
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  if (!c.make(shortFile_, prefix_.dir())) GTEST_SKIP() << "cannot make " << c.kind << " here: " << strerror(errno);
  ChildRun b = Back(t);
  ASSERT_TRUE(b.exited) << b.err;
  const std::string kept = prefix_.path("run/kept/" + t + " Long report.txt");
  EXPECT_EQ(Outcome(t), std::string("write-back failed: the program left ") + c.kind +
                            " at E:\\Longrep1.txt, not a file; it is kept as " + kept + "\n");
  struct stat st;
  ASSERT_EQ(lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  if (c.type == S_IFLNK) {
    char to[4096];
    ssize_t n = readlink(kept.c_str(), to, sizeof to);
    EXPECT_EQ(std::string(to, n > 0 ? static_cast<std::size_t>(n) : 0), prefix_.path("passwd"));  // moved as a link
    EXPECT_EQ(ReadWholeFile(prefix_.path("passwd")), "root:x:0:0:root:/root:/bin/sh\n");
  }
  ExpectNothingLeft();
  EXPECT_FALSE(Exists(prefix_.path("run/copies/E__LONGREP1.TXT.wb")));
  // The next request of the file is not held up by it.
  const std::string t2 = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  EXPECT_EQ(ReadWholeFile(shortFile_), kOriginal);
  WriteFile(shortFile_, kEdit);
  ASSERT_TRUE(Back(t2).exited);
  EXPECT_EQ(Outcome(t2), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftAtTheShortPath, ::testing::ValuesIn(kLeft), CaseName());

// The copy's record removed while the program ran (run/ emptied by hand):
// the write-back the daemon issued keeps the edited copy whole in run/kept/
// and names it; it never writes it over the long file (nothing tells any
// more whether that changed meanwhile), never leaves it at the short path,
// and never calls the copy interrupted.
TEST_F(CopyProtocol, CopyWhoseRecordWasRemovedIsKeptAndNamed) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  ASSERT_EQ(unlink(prefix_.path("run/copies/E__LONGREP1.TXT.rec").c_str()), 0);
  ChildRun b = Back(t);
  ASSERT_TRUE(b.exited) << b.err;
  const std::string kept = prefix_.path("run/kept/" + t + " Long report.txt");
  EXPECT_EQ(Outcome(t),
            "write-back failed: the record of its copy E:\\Longrep1.txt was removed while the program ran; " +
                longFile_ + " is as it was; the edit is kept in " + kept + "\n");
  EXPECT_EQ(ReadWholeFile(kept), kEdit);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  ExpectNothingLeft();
  // A write-back with no request noted for it still takes a stray file for
  // a stranger's, moved aside, never kept as an edit.
  WriteFile(shortFile_, "a stray file\r\n");
  ASSERT_TRUE(Back("").exited);
  EXPECT_FALSE(PathExists(shortFile_));
  EXPECT_EQ(DirEntries(prefix_.path("run/kept")).size(), 1u);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
}

class KilledKeeping : public CopyProtocol, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledKeeping, IsFinishedByTheNextStep) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  ASSERT_EQ(unlink(shortFile_.c_str()), 0);
  ASSERT_EQ(mkdir(shortFile_.c_str(), 0755), 0);
  ASSERT_FALSE(Back(t, std::string(GetParam()) + ":kill").exited);
  EXPECT_EQ(Outcome(t), "");
  ASSERT_TRUE(Back(t).exited);
  const std::string how = Outcome(t);
  EXPECT_EQ(how.rfind("write-back failed: the program left a directory at E:\\Longrep1.txt", 0), 0u) << how;
  EXPECT_EQ(DirEntries(prefix_.path("run/kept")).size(), 1u);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledKeeping, ::testing::ValuesIn(StepsOf({StepRun::GivingUp})),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// A write-back that cannot be done ends at once with one outcome, "write-back
// failed: WHY; the edit is kept in PATH", the edit whole in run/kept/ (or,
// where it can be kept nowhere else, at the short path), no record left, and
// the next request of the file is served as usual. The faults come from a
// failing file seam under the helper run in a child of the test.
struct FailCase {
  const char* name;
  SeamCall call;
  int err;
  const char* onlyPaths;    // opens and renames fail only for these paths
  const char* onlyFilesOf;  // calls on descriptors fail only for these files
  const char* why;          // "LONG" and "SHORT" stand for the host paths
  bool shortWrite = false;
};

// Where the files lie: all on one file system; or on another one (/dev/shm)
// the long file's folder (a linked one), the drive, or the drive alone (its
// Reports folder a link back to one beside run/).
enum class Lie { OneFileSystem, LongFolderElsewhere, DriveElsewhere, OnlyDriveElsewhere };

class FailedWriteBack : public CopyProtocol {
 protected:
  void TearDown() override {
    if (!shm_.empty()) RemoveTree(shm_);
  }

  // Lays the files out as lie says; false where this machine has no second
  // file system at hand.
  bool Lay(Lie lie) {
    if (lie == Lie::OneFileSystem) return true;
    char dir[] = "/dev/shm/kelhub-test-XXXXXX";
    struct stat a, b;
    if (!mkdtemp(dir)) return false;
    shm_ = dir;
    if (stat(shm_.c_str(), &a) != 0 || stat(prefix_.dir().c_str(), &b) != 0 || a.st_dev == b.st_dev) return false;
    if (lie == Lie::LongFolderElsewhere) {
      // Reports is a link to a folder on the other file system.
      MakeDirs(shm_ + "/Reports");
      RemoveTree(docs_ + "/Reports");
      if (symlink((shm_ + "/Reports").c_str(), (docs_ + "/Reports").c_str()) != 0) return false;
      WriteFile(longFile_, kOriginal, 0640);
      longReal_ = shm_ + "/Reports/Long report.txt";
    } else {
      docs_ = shm_ + "/docs";
      MakeDirs(docs_);
      if (lie == Lie::OnlyDriveElsewhere) {
        MakeDirs(prefix_.path("reports"));
        if (symlink(prefix_.path("reports").c_str(), (docs_ + "/Reports").c_str()) != 0) return false;
        longReal_ = prefix_.path("reports/Long report.txt");
      }
      prefix_.MapDrive('e', docs_);
      longFile_ = docs_ + "/Reports/Long report.txt";
      shortFile_ = docs_ + "/Longrep1.txt";
      WriteFile(longFile_, kOriginal, 0640);
    }
    return true;
  }

  // /L in a child process under a file seam that fails as c says.
  ForkResult BackUnder(const std::string& ticket, const FailCase& c, const char* step = nullptr) {
    NoteWriteBack(ticket, "E:\\Longrep1.txt", "");
    return RunForked([&] {
      if (step) setenv("KELCOPY_FAULT", step, 1);
      FailingSeam seam;
      seam.OnlyPaths(c.onlyPaths);
      seam.OnlyFilesOf(c.onlyFilesOf);
      seam.Arm(SeamFault{c.call, c.err, c.shortWrite});
      std::string a[] = {"kelcopy", "hub", "/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"};
      char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), nullptr};
      _exit(KelcopyMain(5, argv));
    });
  }

  // The outcome expected for c with the edit kept in where.
  std::string Expected(const FailCase& c, const std::string& where) {
    std::string why = c.why;
    for (auto [name, path] : {std::pair<std::string, std::string>{"LONG", longReal_.empty() ? longFile_ : longReal_},
                              {"SHORT", shortFile_}}) {
      if (std::size_t at = why.find(name); at != std::string::npos) why.replace(at, name.size(), path);
    }
    return "write-back failed: " + why + "; the edit is kept in " + where + "\n";
  }

  // The file (holding longNow) is served as usual afterwards: copied,
  // edited, written back.
  void ExpectNextRequestServed(const std::string& longNow = kOriginal) {
    const std::string t2 = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
    ChildRun k = Copy();
    ASSERT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(ReadWholeFile(shortFile_), longNow);
    WriteFile(shortFile_, "next edit\r\n");
    ASSERT_TRUE(Back(t2).exited);
    EXPECT_EQ(Outcome(t2), "written back\n");
    EXPECT_EQ(ReadWholeFile(longFile_), "next edit\r\n");
  }

  std::string shm_, longReal_;
};

struct LaidFailCase {
  Lie lie;
  FailCase fault;
};

class FailedWriteBackKept : public FailedWriteBack, public ::testing::WithParamInterface<LaidFailCase> {};

TEST_P(FailedWriteBackKept, KeepsTheEditInRunKept) {
  const FailCase& c = GetParam().fault;
  if (!Lay(GetParam().lie)) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  ForkResult r = BackUnder(t, c);
  ASSERT_TRUE(r.exited) << r.err;
  const std::string kept = prefix_.path("run/kept/" + t + " Long report.txt");
  EXPECT_EQ(Outcome(t), Expected(c, kept));
  EXPECT_EQ(ReadWholeFile(kept), kEdit);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  EXPECT_FALSE(Exists(shortFile_));
  for (const std::string& n : DirEntries(docs_ + "/Reports")) EXPECT_EQ(n, "Long report.txt");  // no temporary file
  ExpectNothingLeft();
  EXPECT_FALSE(Exists(prefix_.path("run/copies/E__LONGREP1.TXT.wb")));
  ExpectNextRequestServed();
}

const LaidFailCase kKeptCases[] = {
    {Lie::OneFileSystem,
     {"RenameOverQuota", SeamCall::Rename, EDQUOT, "Longrep1", "", "cannot write back to LONG: Disk quota exceeded"}},
    {Lie::OneFileSystem,
     {"RenameReadOnly", SeamCall::Rename, EROFS, "Longrep1", "", "cannot write back to LONG: Read-only file system"}},
    {Lie::OneFileSystem,
     {"RenameNoSpace", SeamCall::Rename, ENOSPC, "Longrep1", "", "cannot write back to LONG: No space left on device"}},
    {Lie::OneFileSystem,
     {"FlushIoError", SeamCall::Fsync, EIO, "", "Longrep1", "cannot write back to LONG: Input/output error"}},
    {Lie::OneFileSystem, {"ReadIoError", SeamCall::Read, EIO, "", "Longrep1", "cannot read SHORT: Input/output error"}},
    // Across file systems the edit is written into the long file, whose
    // content is kept first: where that cannot be kept (but for want of
    // room), nothing is written.
    {Lie::LongFolderElsewhere,
     {"KeepIoError", SeamCall::Write, EIO, "", ".kelhub-", "cannot keep the content of LONG: Input/output error"}},
    {Lie::LongFolderElsewhere,
     {"KeepFlushIoError", SeamCall::Fsync, EIO, "", ".kelhub-", "cannot keep the content of LONG: Input/output error"}},
    // Kept by a copy, checked and then removed: run/ lies on another file system.
    {Lie::DriveElsewhere,
     {"KeptByACopy", SeamCall::Rename, ENOSPC, "Longrep1", "", "cannot write back to LONG: No space left on device"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailedWriteBackKept, ::testing::ValuesIn(kKeptCases),
                         [](const ::testing::TestParamInfo<LaidFailCase>& p) {
                           return std::string(p.param.fault.name);
                         });

// A write-back whose edit reached the long file (by the rename, or by the
// copy's rename where the long file lies on another file system) while the
// long file's folder cannot be flushed afterwards: the outcome is "written
// back" with a note that says so, never a kept edit in the long file's own
// path (which status would list as ours to remove), and nothing is kept.
class UnflushedWriteBack : public FailedWriteBack, public ::testing::WithParamInterface<Lie> {};

TEST_P(UnflushedWriteBack, IsWrittenBackWithANote) {
  if (!Lay(GetParam())) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  NoteWriteBack(t, "E:\\Longrep1.txt", "");
  // The rename's way flushes the moved copy (not under Reports) and then
  // the folder; the copy's way flushes its temporary file beside the long
  // file first and then the folder.
  const unsigned folderFlush = GetParam() == Lie::OneFileSystem ? 1 : 2;
  ForkResult r = RunForked([&] {
    FailingSeam seam;
    seam.OnlyFilesOf("Reports");
    seam.Fail(SeamCall::Fsync, EIO, folderFlush);
    std::string a[] = {"kelcopy", "hub", "/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), nullptr};
    _exit(KelcopyMain(5, argv));
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(Outcome(t),
            "written back: its folder could not be flushed (Input/output error); a crash before the disk writes it "
            "may undo the write-back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  EXPECT_FALSE(Exists(shortFile_));
  EXPECT_TRUE(DirEntries(prefix_.path("run/kept")).empty());
  for (const std::string& n : DirEntries(docs_ + "/Reports")) EXPECT_EQ(n, "Long report.txt");
  ExpectNothingLeft();
  ExpectNextRequestServed(kEdit);
}

// Across file systems the edit is written into the long file itself, which
// needs no flush of its folder: only the rename's way meets this.
INSTANTIATE_TEST_SUITE_P(Ways, UnflushedWriteBack, ::testing::Values(Lie::OneFileSystem),
                         [](const ::testing::TestParamInfo<Lie>& p) {
                           return std::string(p.param == Lie::OneFileSystem ? "ByRename" : "ByCopy");
                         });

TEST_F(FailedWriteBack, EditThatCanBeKeptNowhereElseStaysAtTheShortPath) {
  // The long file and run/ on one file system, which fails to write; the
  // drive on another: neither the write-back nor a copy into run/kept/ can
  // be made.
  if (!Lay(Lie::OnlyDriveElsewhere)) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  const FailCase full{"Full", SeamCall::Write, EIO,
                      "",     ".kelhub-",      "cannot keep the content of LONG: Input/output error"};
  ForkResult r = BackUnder(t, full);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(Outcome(t), Expected(full, shortFile_));
  EXPECT_EQ(ReadWholeFile(shortFile_), kEdit);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  EXPECT_TRUE(DirEntries(prefix_.path("run/kept")).empty());
  EXPECT_TRUE(DirEntries(prefix_.path("run/tmp")).empty());
  for (const std::string& n : DirEntries(prefix_.path("run/copies"))) EXPECT_EQ(n.find(".rec"), std::string::npos) << n;
  // The next request moves the kept edit aside for its copy and puts it back.
  ExpectNextRequestServed();
  EXPECT_EQ(ReadWholeFile(shortFile_), kEdit);
}

TEST_F(FailedWriteBack, KilledOnceTheEditIsKeptIsFinishedByTheNextStep) {
  // The record says the write-back was writing, and the short path is empty:
  // only the noted outcome tells that the edit is not in the long file.
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  const FailCase c{"Kept", SeamCall::Rename, EROFS, "Longrep1", "", "cannot write back to LONG: Read-only file system"};
  ForkResult r = BackUnder(t, c, "kept:kill");
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(Outcome(t), "");
  ASSERT_TRUE(Back(t).exited);
  const std::string kept = prefix_.path("run/kept/" + t + " Long report.txt");
  EXPECT_EQ(Outcome(t), Expected(c, kept));
  EXPECT_EQ(ReadWholeFile(kept), kEdit);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  ExpectNothingLeft();
}

// A write-back that copies (the long file on another file system) and is
// killed once the long file holds the edit, before the copy is removed: the
// next run finds the long file changed since the copy, but holding the very
// edit, and finishes the request as written back, with no conflict copy.
TEST_F(FailedWriteBack, KilledAfterCopyingOverTheLongFileIsWrittenBackOnce) {
  if (!Lay(Lie::LongFolderElsewhere)) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  ASSERT_FALSE(Back(t, "written:kill").exited);
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);  // copied over it, by the copy path
  EXPECT_TRUE(Exists(shortFile_));
  EXPECT_EQ(Outcome(t), "");
  ASSERT_TRUE(Back(t).exited);
  EXPECT_EQ(Outcome(t), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  EXPECT_EQ(DirEntries(docs_ + "/Reports"), std::vector<std::string>{"Long report.txt"});  // no conflict copy
  ExpectNothingLeft();
}

// A writable long file in a folder the user may not change.
TEST_F(FailedWriteBack, ReadOnlyFolderOfTheLongFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  ASSERT_EQ(chmod((docs_ + "/Reports").c_str(), 0555), 0);
  ChildRun b = Back(t);
  chmod((docs_ + "/Reports").c_str(), 0755);
  EXPECT_EQ(Outcome(t), "written back\n");  // into the file itself
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  ExpectNothingLeft();
  ExpectNextRequestServed();
}

TEST_F(FailedWriteBack, ConflictThatCannotBeKeptBesideIsKeptInRunKept) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  WriteFile(longFile_, "changed elsewhere\r\n");
  const FailCase c{"Conflict", SeamCall::Fsync, EIO,
                   "",         "Longrep1",      "cannot keep the edited copy beside LONG: Input/output error"};
  ForkResult r = BackUnder(t, c);
  ASSERT_TRUE(r.exited) << r.err;
  const std::string kept = prefix_.path("run/kept/" + t + " Long report.txt");
  EXPECT_EQ(Outcome(t), Expected(c, kept));
  EXPECT_EQ(ReadWholeFile(kept), kEdit);
  EXPECT_EQ(DirEntries(docs_ + "/Reports"), std::vector<std::string>{"Long report.txt"});
  ExpectNothingLeft();
}

// A staging held after its copy is recorded as copied and before the copy
// stands at the short path: the daemon must not start the program on a
// short path that holds nothing yet.
TEST_F(CopyProtocol, StagingRecordedButNotPlacedIsNotReady) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  const std::string release = prefix_.path("release");
  pid_t k = StartScript(prefix_.dir(), {"/K", "E:\\Reports\\Long", "report.txt", "E:\\Longrep1.txt"},
                        "recorded:hold=" + release);
  ASSERT_GT(k, 0);
  HostPath rec;
  ASSERT_TRUE(RunName("copies", "E:\\Longrep1.txt", ".rec", rec));
  const bool held =
      WaitUntil([&] { return ReadWholeFile(rec.c_str()).find("state=copied") != std::string::npos; }, 10000);
  EXPECT_TRUE(held) << "the staging never recorded its copy";
  if (held) {
    EXPECT_FALSE(Exists(shortFile_));
    EXPECT_EQ(RealQueryStaging(t, "E:\\Longrep1.txt", 0), StagingState::Pending);
  }
  WriteFile(release, "");
  int st = WaitBounded(k, 60);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(RealQueryStaging(t, "E:\\Longrep1.txt", 0), StagingState::Ready);
  EXPECT_EQ(ReadWholeFile(shortFile_), kOriginal);
}

TEST_F(CopyProtocol, TwoWriteBacksOfOneLongFileNeverLoseAnEdit) {
  // One long file open twice, in slots 1 and 2, both copies edited.
  const std::string t1 = Stage(1, "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt");
  ASSERT_EQ(Copy().code, 0);
  const std::string t2 = Stage(2, "E:\\Reports\\Long report.txt", "E:\\Longrep2.txt");
  ASSERT_EQ(Script({"/K", "E:\\Reports\\Long", "report.txt", "E:\\Longrep2.txt"}).code, 0);
  WriteFile(shortFile_, "first edit\r\n");
  WriteFile(docs_ + "/Longrep2.txt", "second edit\r\n");
  NoteWriteBack(t1, "E:\\Longrep1.txt", "");
  NoteWriteBack(t2, "E:\\Longrep2.txt", "");
  // The first write-back is held just before it writes over the long file;
  // the second goes meanwhile.
  const std::string release = prefix_.path("release");
  pid_t first =
      StartScript(prefix_.dir(), {"/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"}, "writing:hold=" + release);
  ASSERT_GT(first, 0);
  HostPath rec;
  ASSERT_TRUE(RunName("copies", "E:\\Longrep1.txt", ".rec", rec));
  ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(rec.c_str()).find("state=writing") != std::string::npos; }, 10000))
      << "the first write-back never reached its write";
  pid_t second = StartScript(prefix_.dir(), {"/L", "E:\\Reports\\Long report.txt", "E:\\Longrep2.txt"}, "");
  ASSERT_GT(second, 0);
  // The second waits for the long file's lock, which the first holds.
  ASSERT_TRUE(WaitForOpeners(prefix_.path("run/locks/LONG-"), 2, true))
      << "the second write-back never came to the lock";
  WriteFile(release, "");
  int st1 = WaitBounded(first, 60), st2 = WaitBounded(second, 60);
  EXPECT_TRUE(WIFEXITED(st1) && WIFEXITED(st2)) << st1 << " " << st2;
  EXPECT_EQ(Outcome(t1), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), "first edit\r\n");
  const std::string how = Outcome(t2);
  ASSERT_EQ(how.rfind("conflict: ", 0), 0u) << how;
  EXPECT_EQ(ReadWholeFile(how.substr(10, how.size() - 11)), "second edit\r\n");
}

// The daemon's staging query while the helper moves on between the query's
// reads and its question whether the helper lives: whatever it did before
// it was seen gone counts, so a copy placed is Ready and only a helper that
// left nothing in place fails the staging.
struct QueryCase {
  const char* name;
  bool record;      // a record of the staging is there
  CopyState state;  // its state
  bool mark;        // the helper's mark is there
  bool tmp;         // the record's temporary file holds the copy
  bool placed;      // the copy stands at the short path
  void (*moveOn)(const std::string& tmp, const std::string& shortFile, const std::string& ticket);
  bool alive;           // the helper is still alive when asked
  StagingState answer;  // the answer
  const char* outcome;  // the outcome recorded ("" for none)
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

// The query's question whether the helper lives: the helper first does what
// the case says (once), then answers as the case says.
const QueryCase* gQueryCase = nullptr;
std::string gTmp, gShort, gTicket;
int gAsked = 0;
bool CaseOwnerCheck(const Owner&) {
  if (gAsked++ == 0 && gQueryCase->moveOn) gQueryCase->moveOn(gTmp, gShort, gTicket);
  return gQueryCase->alive;
}

constexpr char kShortDos[] = "E:\\Longrep1.txt";
constexpr char kHelperEnded[] = "copy failed: the copy helper ended before its copy was in place\n";

void WriteCaseRecord(const std::string& ticket, CopyState state, const std::string& tmp) {
  CopyRecord rec;
  rec.ticket.assign(ticket);
  rec.state = state;
  rec.longHost.assign("/nowhere/Long report.txt");
  rec.tmp.assign(tmp);
  rec.owner = Owner{999999, 1};
  HostPath path;
  ASSERT_TRUE(RunName(kRunCopies, kShortDos, ".rec", path));
  ASSERT_TRUE(WriteRecord(path.c_str(), rec));
}

void PlaceCopy(const std::string& tmp, const std::string& shortFile, const std::string&) {
  ASSERT_EQ(rename(tmp.c_str(), shortFile.c_str()), 0);
}

const QueryCase kQueryCases[] = {
    {"RenameLandsBeforeTheHelperIsSeenGone", true, CopyState::Copied, true, true, false, PlaceCopy, false,
     StagingState::Ready, ""},
    {"CopyRecordedAndPlacedBeforeTheHelperIsSeenGone", true, CopyState::Copying, true, true, false,
     [](const std::string& tmp, const std::string& shortFile, const std::string& t) {
       WriteCaseRecord(t, CopyState::Copied, tmp);
       PlaceCopy(tmp, shortFile, t);
     },
     false, StagingState::Ready, ""},
    {"MarkOnlyThenTheWholeCopyBeforeTheHelperIsSeenGone", false, CopyState::Copying, true, true, false,
     [](const std::string& tmp, const std::string& shortFile, const std::string& t) {
       WriteCaseRecord(t, CopyState::Copied, tmp);
       PlaceCopy(tmp, shortFile, t);
       ForgetStagingMark(kShortDos);
     },
     false, StagingState::Ready, ""},
    {"MarkOnlyThenAFailureRecordedBeforeTheHelperIsSeenGone", false, CopyState::Copying, true, false, false,
     [](const std::string&, const std::string&, const std::string& t) {
       RecordOutcome(t, "copy failed: cannot read /nowhere/Long report.txt: Permission denied");
     },
     false, StagingState::Ended, "copy failed: cannot read /nowhere/Long report.txt: Permission denied\n"},
    {"CopiedAndPlacedHelperGone", true, CopyState::Copied, false, false, true, nullptr, false, StagingState::Ready, ""},
    {"CopiedButNeverPlacedHelperGone", true, CopyState::Copied, true, true, false, nullptr, false, StagingState::Ended,
     kHelperEnded},
    {"CopiedNeitherPlacedNorInTmpHelperGone", true, CopyState::Copied, false, false, false, nullptr, false,
     StagingState::Ended, kHelperEnded},
    {"CopyingHelperGone", true, CopyState::Copying, true, true, false, nullptr, false, StagingState::Ended,
     kHelperEnded},
    {"MarkOfAHelperGone", false, CopyState::Copying, true, false, false, nullptr, false, StagingState::Ended,
     kHelperEnded},
    {"CopyingHelperAlive", true, CopyState::Copying, true, true, false, nullptr, true, StagingState::Pending, ""},
    {"CopiedNotYetPlacedHelperAlive", true, CopyState::Copied, true, true, false, nullptr, true, StagingState::Pending,
     ""},
};

class StagingQuery : public CopyProtocol, public ::testing::WithParamInterface<QueryCase> {
 protected:
  void TearDown() override { InstallStagingOwnerCheck(nullptr); }
};

TEST_P(StagingQuery, DecidesOnWhatTheHelperLeftOnceItIsGone) {
  const QueryCase& c = GetParam();
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", kShortDos);
  gQueryCase = &c;
  gTmp = prefix_.path(std::string("run/") + kRunTmp + "/copy-of-Longrep1");
  gShort = shortFile_;
  gTicket = t;
  gAsked = 0;
  MakeDirs(prefix_.path(std::string("run/") + kRunTmp));
  if (c.tmp) WriteFile(gTmp, kOriginal);
  if (c.placed) WriteFile(shortFile_, kOriginal);
  if (c.record) WriteCaseRecord(t, c.state, gTmp);
  if (c.mark) {
    ASSERT_TRUE(MarkStagingStarted(t, kShortDos));
  }
  InstallStagingOwnerCheck(CaseOwnerCheck);
  // Long past the start limit: a helper that never showed would fail too.
  EXPECT_EQ(RealQueryStaging(t, kShortDos, kStagingStartMs + 1), c.answer);
  EXPECT_EQ(Outcome(t), c.outcome);
  if (c.answer == StagingState::Ready) {
    EXPECT_EQ(ReadWholeFile(shortFile_), kOriginal);
  }
  // A killed helper's mark goes once the staging is decided; a live one's
  // stays.
  HostPath mark;
  ASSERT_TRUE(RunName(kRunCopies, kShortDos, ".k", mark));
  EXPECT_EQ(access(mark.c_str(), F_OK) == 0, c.mark && c.answer == StagingState::Pending);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingQuery, ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& p) { return std::string(p.param.name); });

TEST_F(CopyProtocol, StagingWithNoSignOfAHelperEndsOnlyAfterTheStartLimit) {
  const std::string t = Stage(1, "E:\\Reports\\Long report.txt", kShortDos);
  EXPECT_EQ(RealQueryStaging(t, kShortDos, kStagingStartMs - 1), StagingState::Pending);
  EXPECT_EQ(Outcome(t), "");
  EXPECT_EQ(RealQueryStaging(t, kShortDos, kStagingStartMs), StagingState::Ended);
  EXPECT_EQ(Outcome(t), "copy failed: the staging command did not start the copy helper within 30 seconds\n");
}

}  // namespace
