// Every file call of a whole request made to fail, one fault point at a time.
//
// A request runs as the system runs it: the daemon's note of the staging, the
// copy helper's /K, the daemon's staging question, the program's edit, the
// daemon's note of the write-back, /L (again, as the daemon reruns it, while
// it ends without an outcome), and then the next request of the same file.
// The helper runs in a child of the test with the real copy and write-back
// code under a failing file seam; the daemon's part is played by the test
// with the journal's own calls. For each phase (/K or /L), each kind of file
// call, each N and each error that matters, the N-th call of that kind and
// every later one fail (a short write: the N-th writes half, the later ones
// fail with ENOSPC); and then the N-th call alone fails (a passing fault,
// the later calls go through). After each run:
//
//   - the request has exactly one outcome (the journal keeps the first);
//   - the long file holds what it held before the write-back, or the edit;
//     a long file changed meanwhile is never written over;
//   - an edit is never lost: it is in the long file, or in the file that
//     the outcome names (a conflict copy, a kept edit);
//   - the outcome tells the truth: an edit that reached the long file is
//     "written back" (or "in place"), one that did not is not;
//   - the next request of the file is served (copied, edited, written back)
//     and afterwards, once run/ is swept, nothing of ours is left: no copy
//     or temporary file in the drive root, run/tmp or the long file's
//     folder, no record, no lock file in run/locks, no staging mark or
//     write-back note, nothing in run/kept/ but the edit an outcome names.
//
// Each case prints how many fault points it covered and how many broke any
// of these; it fails when one did.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/retention.h"
#include "kelcopy/kelcopy.h"
#include "support/casename.h"
#include "support/childrun.h"
#include "support/failing_seam.h"
#include "support/tempprefix.h"

namespace {

constexpr char kOriginal[] = "original\r\n";
constexpr char kEdit[] = "edited in the copy, a little longer\r\n";
constexpr char kChanged[] = "changed meanwhile by someone else\r\n";
constexpr char kNextEdit[] = "the next request's edit\r\n";

// What happens to the file between the staging and the write-back.
enum class Scenario {
  Edit,       // the program edits the copy
  Unchanged,  // the program leaves it
  Conflict,   // the program edits it and someone changes the long file
  SameFile,   // the long file is its own short path; the program edits it
  InPlace,    // the long file has a second name: the edit is written into it
};
const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::Edit:
      return "edit";
    case Scenario::Unchanged:
      return "unchanged";
    case Scenario::Conflict:
      return "conflict";
    case Scenario::SameFile:
      return "same file";
    case Scenario::InPlace:
      return "in place";
  }
  return "?";
}

enum class Phase { Stage, Back };

struct Fault {
  SeamCall call = SeamCall::Open;
  int err = 0;
  bool shortWrite = false;
  unsigned nth = 0;   // 0: no fault
  bool once = false;  // the nth call alone fails
};

// The errors worth trying on each kind of call: one of each kind that the
// code tells apart (a rename across file systems is copied instead; any
// other failure is a failure), and a full disk as a short write.
std::vector<Fault> FaultsOf(SeamCall call) {
  std::vector<int> errs;
  switch (call) {
    case SeamCall::Open:
      errs = {EACCES, EIO};
      break;
    case SeamCall::Write:
      errs = {ENOSPC};
      break;
    case SeamCall::Rename:
    case SeamCall::RenameNoReplace:
    case SeamCall::Link:
      errs = {EXDEV, EIO};
      break;
    case SeamCall::Fchmod:
      errs = {EPERM};
      break;
    case SeamCall::Mkdir:
      errs = {EACCES};
      break;
    default:
      errs = {EIO};
      break;
  }
  std::vector<Fault> out;
  for (int e : errs) out.push_back(Fault{call, e, false, 0});
  if (call == SeamCall::Write) out.push_back(Fault{call, ENOSPC, true, 0});
  return out;
}

// One request (and the next one) on a fresh prefix.
class RequestRun {
 public:
  explicit RequestRun(Scenario s) : scenario_(s) {
    prefix_.MakeDriveC();
    docs_ = prefix_.path("docs");
    MakeDirs(docs_ + "/Reports");
    prefix_.MapDrive('e', docs_);
    if (s == Scenario::SameFile) {
      longFile_ = docs_ + "/Memo1.txt";
      longDos_ = "E:\\Memo1.txt";
    } else {
      longFile_ = docs_ + "/Reports/Long report.txt";
      longDos_ = "E:\\Reports\\Long report.txt";
    }
    shortFile_ = docs_ + "/Memo1.txt";
    WriteFile(longFile_, kOriginal, 0640);
    if (s == Scenario::InPlace) {
      EXPECT_EQ(link(longFile_.c_str(), (docs_ + "/Reports/Second name.txt").c_str()), 0);
    }
  }

  // Runs the request with fault in phase (none: nth 0). With counts, the
  // calls of each kind that the faulted phase made go there. Answers what
  // broke, empty when nothing did.
  std::string Serve(Phase phase, const Fault& fault, std::vector<int>* counts = nullptr) {
    Ticket ticket;
    if (!JournalStaging(1, "C:\\EDIT.EXE " + longDos_, longDos_, "E:\\Memo1.txt", ticket)) return "no note";
    const std::string t(ticket.view());
    ForkResult k = helper(phase == Phase::Stage ? fault : Fault{}, {"/K", longDos_, "E:\\Memo1.txt"},
                          phase == Phase::Stage ? counts : nullptr);
    if (!k.exited) return "/K did not end: " + k.err;
    StagingState state = RealQueryStaging(t, "E:\\Memo1.txt", kStagingStartMs + 1);
    std::string before = ReadWholeFile(longFile_);
    bool edited = false;
    if (state == StagingState::Ready) {
      if (scenario_ != Scenario::Unchanged) {
        WriteFile(shortFile_, kEdit);
        edited = true;
      }
      if (scenario_ == Scenario::Conflict) WriteFile(longFile_, kChanged);
      // What the long file may hold if the edit does not go into it.
      before = scenario_ == Scenario::SameFile ? std::string(kOriginal) : ReadWholeFile(longFile_);
      NoteWriteBack(t, "E:\\Memo1.txt", "");
      ForkResult b = helper(phase == Phase::Back ? fault : Fault{}, {"/L", longDos_, "E:\\Memo1.txt"},
                            phase == Phase::Back ? counts : nullptr);
      if (!b.exited) return "/L did not end: " + b.err;
      // The daemon runs the write-back again while it ends without an outcome.
      Text<4095> o;
      for (int rerun = 0; rerun < 3 && !ReadOutcome(t, o); ++rerun) {
        if (!helper(Fault{}, {"/L", longDos_, "E:\\Memo1.txt"}, nullptr).exited) return "a rerun of /L did not end";
      }
    } else if (state == StagingState::Pending) {
      return "the staging stays pending after its helper ended";
    }
    Text<4095> outcome;
    if (!ReadOutcome(t, outcome)) return "no outcome";
    std::string how(outcome.view());
    if (!how.empty() && how.back() == '\n') how.pop_back();
    std::string now = ReadWholeFile(longFile_);
    if (now != before && now != kEdit) return "the long file holds neither its content nor the edit: " + now;
    if (scenario_ == Scenario::Conflict && edited && now != before)
      return "the change made meanwhile was written over; outcome: " + how;
    if (edited && now != kEdit && !keptIn(how)) return "the edit is lost; outcome: " + how;
    // Written in place, the other name sees what the long file holds.
    if (scenario_ == Scenario::InPlace && ReadWholeFile(docs_ + "/Reports/Second name.txt") != now)
      return "the long file's second name split from it";
    if (!edited && how.rfind("written back", 0) == 0 && now != before) return "written back without an edit";
    const bool toldWritten = how.rfind("written back", 0) == 0 || how == "in place";
    if (edited && now == kEdit && scenario_ != Scenario::Conflict && !toldWritten)
      return "the edit reached the long file, but the outcome says: " + how;
    if (edited && now != kEdit && toldWritten) return "the edit is not in the long file, but the outcome says: " + how;
    firstOutcome_ = how;
    // Where the edit could be kept nowhere else it stays at the short path,
    // and the outcome says so.
    // A copy that could not be removed is named too (the user removes it).
    keptAtShort_ = (how.size() > shortFile_.size() && how.substr(how.size() - shortFile_.size()) == shortFile_) ||
                   how.find("the copy E:\\Memo1.txt could not be removed (") != std::string::npos;
    return nextServed();
  }

 private:
  // The helper in a child under a seam failing as fault says.
  ForkResult helper(const Fault& fault, std::vector<std::string> args, std::vector<int>* counts) {
    args.insert(args.begin(), {"kelcopy", "hub"});
    ForkResult r = RunForked([&] {
      FailingSeam seam;
      if (fault.nth > 0) {
        if (fault.shortWrite) {
          seam.ShortWrite(ENOSPC, fault.nth);
        } else if (fault.once) {
          seam.FailOnce(fault.call, fault.err, fault.nth);
        } else {
          seam.Fail(fault.call, fault.err, fault.nth);
        }
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int rc = KelcopyMain(static_cast<int>(args.size()), argv.data());
      for (int c = 0; c < static_cast<int>(SeamCall::kCount); ++c)
        std::printf("%d ", seam.count(static_cast<SeamCall>(c)));
      std::fflush(stdout);
      _exit(rc);
    });
    if (counts) {
      counts->clear();
      int n = 0, used = 0;
      const char* p = r.out.c_str();
      while (std::sscanf(p, "%d%n", &n, &used) == 1) {
        counts->push_back(n);
        p += used;
      }
    }
    return r;
  }

  // Whether the outcome names a file that holds the edit.
  bool keptIn(const std::string& how) {
    std::string path;
    if (how.rfind("conflict: ", 0) == 0) path = how.substr(10);
    if (std::size_t at = how.find("; the edit is kept in "); at != std::string::npos) path = how.substr(at + 22);
    if (std::size_t at = how.find(", not a file; it is kept as "); at != std::string::npos) path = how.substr(at + 28);
    return !path.empty() && ReadWholeFile(path) == kEdit;
  }

  // The next request of the file is served as usual, and then nothing of
  // ours is left.
  std::string nextServed() {
    Ticket ticket;
    if (!JournalStaging(1, "C:\\EDIT.EXE " + longDos_, longDos_, "E:\\Memo1.txt", ticket)) return "no note";
    const std::string t(ticket.view());
    if (!helper(Fault{}, {"/K", longDos_, "E:\\Memo1.txt"}, nullptr).exited) return "the next /K did not end";
    if (RealQueryStaging(t, "E:\\Memo1.txt", kStagingStartMs + 1) != StagingState::Ready) {
      Text<4095> o;
      ReadOutcome(t, o);
      return "the next request is not staged: " + std::string(o.view());
    }
    WriteFile(shortFile_, kNextEdit);
    NoteWriteBack(t, "E:\\Memo1.txt", "");
    if (!helper(Fault{}, {"/L", longDos_, "E:\\Memo1.txt"}, nullptr).exited) return "the next /L did not end";
    Text<4095> o;
    ReadOutcome(t, o);
    std::string want = scenario_ == Scenario::SameFile ? "in place\n" : "written back\n";
    if (o.view() != want) return "the next request ended with: " + std::string(o.view());
    if (ReadWholeFile(longFile_) != kNextEdit) return "the next edit is not in the long file";
    for (const std::string& n : DirEntries(docs_)) {
      bool allowed = n == "Reports" || (n == "Memo1.txt" && (scenario_ == Scenario::SameFile || keptAtShort_));
      if (!allowed) return "left in the drive root: " + n;
    }
    for (const std::string& n : DirEntries(docs_ + "/Reports")) {
      if (n.find(".kelhub-") != std::string::npos) return "left beside the long file: " + n;
    }
    for (const std::string& n : DirEntries(prefix_.path("run/tmp"))) return "left in run/tmp: " + n;
    for (const std::string& n : DirEntries(prefix_.path("run/copies"))) {
      if (n.find(".rec") != std::string::npos || n.find(".keep") != std::string::npos)
        return "left in run/copies: " + n;
    }
    return leftAfterSweep();
  }

  // What the sweep of run/ (everything of an ended request counted as old
  // enough) leaves that it should not: lock files, staging marks and
  // write-back notes, and anything in run/kept/ that no outcome names.
  std::string leftAfterSweep() {
    RetentionRules rules = DefaultRetention();
    rules.youngNs = 0;
    SweepRun(rules);
    std::string left;
    auto add = [&](const std::string& what) { left += (left.empty() ? "left after the sweep: " : ", ") + what; };
    for (const std::string& n : DirEntries(prefix_.path("run/locks"))) add("run/locks/" + n);
    for (const std::string& n : DirEntries(prefix_.path("run/copies"))) {
      bool mark = n.size() > 2 && (n.substr(n.size() - 2) == ".k" || (n.size() > 3 && n.substr(n.size() - 3) == ".wb"));
      if (mark) add("run/copies/" + n);
    }
    for (const std::string& n : DirEntries(prefix_.path("run/kept"))) {
      if (firstOutcome_.find(prefix_.path("run/kept/" + n)) == std::string::npos) add("run/kept/" + n);
    }
    return left;
  }

  Scenario scenario_;
  bool keptAtShort_ = false;
  std::string firstOutcome_;

 public:
  // The log's last lines, to tell what happened at a fault point that broke.
  std::string LogTail() {
    std::string log = ReadWholeFile(prefix_.path("log/kelhub.log"));
    std::size_t at = log.size();
    for (int lines = 0; lines < 12 && at != std::string::npos && at > 0; ++lines) at = log.rfind('\n', at - 1);
    return at == std::string::npos ? log : log.substr(at + 1);
  }

 private:
  TempPrefix prefix_;
  std::string docs_, longFile_, longDos_, shortFile_;
};

// The prefixes lie in memory where there is a tmpfs: a flush there costs
// nothing, and the test makes some ten thousand of them.
class CopyFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
      setenv("TMPDIR", "/dev/shm", 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::string oldTmp_;
  bool hadTmp_ = false;
};

struct FaultCase {
  const char* name;
  Scenario scenario;
  Phase phase;
};

class CopyFaultPoints : public CopyFaults, public ::testing::WithParamInterface<FaultCase> {};

// Each case (a scenario, the run that fails) is a test of its own, so that
// ctest can run them side by side.
TEST_P(CopyFaultPoints, EveryFaultPointKeepsTheRequestWhole) {
  const Scenario s = GetParam().scenario;
  const Phase phase = GetParam().phase;
  std::vector<int> counts;
  {
    RequestRun clean(s);
    std::string why = clean.Serve(phase, Fault{}, &counts);
    ASSERT_EQ(why, "") << ScenarioName(s) << ": without a fault";
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(SeamCall::kCount));
  }
  unsigned covered = 0, broken = 0;
  for (int c = 0; c < static_cast<int>(SeamCall::kCount); ++c) {
    for (Fault f : FaultsOf(static_cast<SeamCall>(c))) {
      for (bool once : {false, true}) {
        if (once && f.shortWrite) continue;  // a lone short write is written on
        f.once = once;
        for (int n = 1; n <= counts[c]; ++n) {
          f.nth = static_cast<unsigned>(n);
          RequestRun run(s);
          std::string why = run.Serve(phase, f);
          ++covered;
          if (!why.empty()) {
            ++broken;
            ADD_FAILURE() << ScenarioName(s) << (phase == Phase::Stage ? ", /K" : ", /L") << ": call "
                          << SeamCallName(f.call) << " #" << n << (once ? " alone" : " and every later one")
                          << " failing with " << (f.shortWrite ? "a short write" : std::strerror(f.err)) << ": " << why
                          << "\n"
                          << run.LogTail();
          }
        }
      }
    }
  }
  std::printf("%s: fault points covered: %u, broke the request: %u\n", GetParam().name, covered, broken);
  EXPECT_GT(covered, 0u);
  EXPECT_EQ(broken, 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, CopyFaultPoints,
                         ::testing::Values(FaultCase{"EditStaging", Scenario::Edit, Phase::Stage},
                                           FaultCase{"EditWriteBack", Scenario::Edit, Phase::Back},
                                           FaultCase{"UnchangedStaging", Scenario::Unchanged, Phase::Stage},
                                           FaultCase{"UnchangedWriteBack", Scenario::Unchanged, Phase::Back},
                                           FaultCase{"ConflictStaging", Scenario::Conflict, Phase::Stage},
                                           FaultCase{"ConflictWriteBack", Scenario::Conflict, Phase::Back},
                                           FaultCase{"SameFileStaging", Scenario::SameFile, Phase::Stage},
                                           FaultCase{"SameFileWriteBack", Scenario::SameFile, Phase::Back},
                                           FaultCase{"InPlaceWriteBack", Scenario::InPlace, Phase::Back}),
                         CaseName());

}  // namespace
