// kelhub status and kelhub clean as a user meets them: the built programs on
// a temporary prefix, what status says the sweep will remove and which kept
// edits it lists, what clean removes; and a run/ after requests served from
// end to end, swept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/childrun.h"
#include "support/kelhubuser.h"
#include "support/tempprefix.h"

namespace fs = std::filesystem;

namespace {

// Checks that what status announces and what clean deletes agree, by running the built kelhub on a
// fresh prefix for each test. SetUp runs init first and fills env_ and run_, which the helpers
// share: Run drives the program, Put plants files of a chosen age under run/, and Files reads a
// folder back. The first two tests work on planted files, the third on a prefix that does not
// exist, and the last on what real open requests leave.
constexpr long long kDay = 24 * 3600;

class KelhubClean : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ProgramEnv(prefix_);
    ASSERT_EQ(Run({"init"}).code, 0);
    run_ = prefix_.path("run");
  }

  ChildRun Run(const std::vector<std::string>& args, int timeout = 60) { return RunKelhub(env_, args, timeout); }

  // Sets both access and modification time to now minus ageSeconds, so 40 * kDay gives a file last
  // changed 40 days ago. The times must be set after the write, which would itself make the file
  // new again. A failed ASSERT here leaves only Put, not the calling test.
  void Put(const std::string& rel, const std::string& content, long long ageSeconds = 0) {
    std::string p = run_ + "/" + rel;
    WriteFile(p, content);
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= ageSeconds;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }

  // Sorted because a directory is read in no fixed order, and the tests compare the result with
  // whole vectors.
  std::vector<std::string> Files(const std::string& sub) const {
    std::vector<std::string> names = DirEntries(run_ + "/" + sub);
    std::sort(names.begin(), names.end());
    return names;
  }

  TempPrefix prefix_;
  std::vector<std::string> env_;
  std::string run_;
};

TEST_F(KelhubClean, StatusCountsWhatTheSweepWillRemoveAndCleanRemovesIt) {
  std::string dead = std::to_string(EndedProcessId());
  Put("outcomes/APP1-1", "written back\n", 40 * kDay);
  Put("outcomes/APP2-2", "unchanged\n", 40 * kDay);
  Put("outcomes/APP3-3", "written back\n", 2 * kDay);
  Put("outcomes/APP3-3." + dead + ".0.new", "written back\n");
  Put("tmp/.kelhub-" + dead + "-0.tmp", "half a copy");
  Put("locks/E__PLAN1.TXT.lock", "");

  ChildRun status = Run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  // The lock file is the tools' own bookkeeping: status leaves it out, clean removes it.
  EXPECT_NE(status.out.find("2 old outcomes, 2 stale temporary files (24 bytes) will be removed"), std::string::npos)
      << status.out;
  EXPECT_EQ(Files("outcomes").size(), 4u) << "status removes nothing";

  ChildRun clean = Run({"clean"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "removed 2 old outcomes, 2 stale temporary files (24 bytes), 1 lock file of an ended request\n");
  EXPECT_EQ(Files("outcomes"), std::vector<std::string>{"APP3-3"});
  EXPECT_EQ(Files("tmp"), std::vector<std::string>{});
  EXPECT_EQ(Files("locks"), std::vector<std::string>{});

  status = Run({"status"});
  EXPECT_EQ(status.out.find("will be removed"), std::string::npos) << status.out;
  EXPECT_EQ(Run({"clean"}).out, "removed nothing\n");
}

TEST_F(KelhubClean, StatusListsAKeptEditUntilTheUserRemovesIt) {
  std::string kept = run_ + "/kept/APP4-4 Summer plan.txt";
  std::string stray = run_ + "/kept/APP6-6 notes.txt";
  std::string outcome = "write-back failed: No space left on device; the edit is kept in " + kept;
  Put("outcomes/APP4-4", outcome + "\n", 40 * kDay);
  Put("kept/APP4-4 Summer plan.txt", "the edit\r\n", 40 * kDay);
  Put("kept/APP6-6 notes.txt", "another edit\r\n", 40 * kDay);

  ChildRun status = Run({"status"});
  EXPECT_NE(status.out.find("request App4-4: " + outcome + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("kept edit: " + stray + "\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("kept edit: " + kept), std::string::npos) << "listed once, with its request";

  // The sweep leaves the kept edits, and the outcome that names one.
  EXPECT_EQ(Run({"clean"}).out, "removed nothing\n");
  EXPECT_EQ(ReadWholeFile(kept), "the edit\r\n");
  EXPECT_EQ(ReadWholeFile(stray), "another edit\r\n");
  EXPECT_TRUE(fs::exists(run_ + "/outcomes/APP4-4"));

  // Once the user has the edit and removes it, it is no longer listed, and
  // its old outcome goes with the next sweep.
  ASSERT_EQ(unlink(kept.c_str()), 0);
  status = Run({"status"});
  EXPECT_EQ(status.out.find("App4-4"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("1 old outcome will be removed"), std::string::npos) << status.out;
  EXPECT_EQ(Run({"clean"}).out, "removed 1 old outcome\n");
  EXPECT_TRUE(fs::exists(stray));
}

TEST_F(KelhubClean, CleanWithoutAPrefixSaysSo) {
  // The inherited variable is dropped before the new one is added, so the environment holds a
  // single KELHUB_PREFIX.
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX"});
  env.push_back("KELHUB_PREFIX=" + prefix_.path("nowhere"));
  ChildRun r = RunChild(std::string(KEL_BIN_DIR) + "/kelhub", {"kelhub", "clean"}, env);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("no prefix at " + prefix_.path("nowhere") + "; run kelhub init"), std::string::npos) << r.err;
  // A mistyped prefix must not be created by the command that complains about it.
  EXPECT_FALSE(fs::exists(prefix_.path("nowhere")));
  // Run uses the fixture's valid prefix, so the extra word alone causes this refusal, with code 2
  // rather than 3.
  EXPECT_EQ(Run({"clean", "now"}).code, 2);
}

// Requests served from end to end leave nothing behind but their outcomes and
// notes once swept: no lock file, temporary file, progress file or mark.
TEST_F(KelhubClean, AfterServedRequestsTheSweepLeavesOnlyTheirOutcomes) {
  QuickTicks(prefix_, 50);  // no daemon outlives the test
  std::string docs = prefix_.path("docs");
  MakeDirs(docs);
  ASSERT_EQ(Run({"drive", "E:", docs}).code, 0);
  std::string editor = prefix_.path("drive_c/apps/edit.exe");
  // The editor is a shell script under an .exe name. It turns the path it is given into a host
  // path with kelpath and appends one line, so a document that went through it exactly once reads
  // "report", "edited".
  WriteFile(editor,
            "#!/bin/sh\n"
            "file=$(kelpath \"$1\") || exit 1\n"
            "printf 'edited\\r\\n' >>\"$file\"\n",
            0755);
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    std::string doc = docs + "/Quarterly report " + std::to_string(i) + ".txt";
    WriteFile(doc, "report\r\n");
    // With --wait the command returns only when the request is over, so the document can be read
    // right after it and the requests run one at a time.
    ChildRun r = Run({"open", "--wait", editor, doc}, 120);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ReadWholeFile(doc), "report\r\nedited\r\n");
  }
  // Stopped before the sweep, so that no daemon is still at work in run/ while the folders are
  // counted.
  Run({"stop"});
  ChildRun clean = Run({"clean"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(Files("outcomes").size(), static_cast<std::size_t>(kRequests)) << "recent outcomes stay";
  EXPECT_EQ(Files("locks"), std::vector<std::string>{});
  EXPECT_EQ(Files("tmp"), std::vector<std::string>{});
  EXPECT_EQ(Files("copies"), std::vector<std::string>{});
  // The empty name stands for run/ itself. Names are searched for ".new" at any position, since
  // more text may follow or precede it.
  for (const char* sub : {"", "requests", "outcomes", "windows", "wine"}) {
    for (const std::string& n : Files(sub)) EXPECT_EQ(n.find(".new"), std::string::npos) << sub << "/" << n;
  }
  EXPECT_EQ(Run({"status"}).out.find("will be removed"), std::string::npos);
}

}  // namespace
