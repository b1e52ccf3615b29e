// The whole road of a request under the faults that used to lose an edit:
// a program that writes in its first millisecond on a large copy, a copy
// that takes longer than any fixed wait, and a copy that cannot be made.
// Real processes on a temporary prefix: kel or kelhub, cmd, KELD.CMD,
// keldmn, boxhop, KELHUB.CMD.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/host/journal.h"
#include "support/childrun.h"
#include "support/tempprefix.h"

namespace {

// A stand-in editor that writes at once: it marks that it ran, then appends
// a line to the copy it was handed.
constexpr const char* kEditor =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >>\"$KELHUB_PREFIX/ran\"\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "printf 'edited\\r\\n' >>\"$file\"\n";

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = EnvWithout({"KELHUB_PREFIX", "COMSPEC", "PATH", "KELHUB_SESSION", "KELCOPY_FAULT"});
    env_.push_back("KELHUB_PREFIX=" + prefix_.dir());
    env_.push_back(std::string("PATH=") + KEL_BIN_DIR + ":/usr/bin:/bin");
    ASSERT_EQ(Run("kelhub", {"init"}).code, 0);
    // Poll every 0.1 s; close after 50 idle polls so no daemon outlives a test.
    std::string ini = prefix_.path("drive_c/windows/KELHUB.INI");
    std::string body = ReadWholeFile(ini);
    body.replace(body.find("Pause=1\r\n"), 9, "Pause=0\r\n");
    body.replace(body.find("DmnTimeout=60\r\n"), 15, "DmnTimeout=50\r\n");
    WriteFile(ini, body);
    docs_ = prefix_.path("docs");
    MakeDirs(docs_ + "/Reports");
    ASSERT_EQ(Run("kelhub", {"drive", "E:", docs_}).code, 0);
    editor_ = prefix_.path("drive_c/apps/edit.exe");
    WriteFile(editor_, kEditor, 0755);
  }
  void TearDown() override { Run("kelhub", {"stop"}); }

  ChildRun Run(const std::string& program, const std::vector<std::string>& args, int timeout = 120) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(std::string(KEL_BIN_DIR) + "/" + program, argv, env_, timeout);
  }

  // Files a request with kel from the Windows directory, as OS/2 would.
  void File(const std::string& longDos) {
    std::vector<std::string> argv = {"kel", "C:\\apps\\edit.exe", longDos};
    ForkResult r = RunProgramIn(prefix_.path("drive_c/windows"), std::string(KEL_BIN_DIR) + "/kel", argv, env_);
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  }

  // The outcome of the request in slot k, waited for.
  std::string OutcomeOf(unsigned k, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      StagedRequest staged;
      Text<4095> how;
      if (ReadStaged(k, &staged) && ReadOutcome(staged.ticket.view(), how)) return std::string(how.view());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "(none) " + ReadWholeFile(prefix_.path("log/kelhub.log"));
  }

  std::string Ran() { return ReadWholeFile(prefix_.path("ran")); }

  TempPrefix prefix_;
  std::vector<std::string> env_;
  std::string docs_, editor_;
};

TEST_F(Road, AnEditMadeAtOnceOnALargeCopyAlwaysArrives) {
  std::string big(50u << 20, 'x');
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const std::string doc = docs_ + "/Reports/Large report.txt";
    WriteFile(doc, big);
    ChildRun r = Run("kelhub", {"open", "--wait", editor_, doc});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("written back"), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(stat(doc.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), big.size() + 8);
    EXPECT_EQ(ReadWholeFile(doc).substr(big.size()), "edited\r\n");
  }
}

TEST_F(Road, ProgramWaitsForACopyThatTakesLongerThanTenSeconds) {
  const std::string doc = docs_ + "/Reports/Slow report.txt";
  WriteFile(doc, "slow\r\n");
  const std::string release = prefix_.path("release");
  env_.push_back("KELCOPY_FAULT=copied:hold=" + release);
  File("E:\\Reports\\Slow report.txt");
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(Ran(), "");  // never started on a missing or partial copy
  WriteFile(release, "");
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(Ran(), "E:\\Slowrep1.txt\n");
  EXPECT_EQ(ReadWholeFile(doc), "slow\r\nedited\r\n");
}

TEST_F(Road, CopyThatCannotBeMadeEndsTheRequestAndStartsNothing) {
  MakeDirs(docs_ + "/Reports/Folder.txt");
  File("E:\\Reports\\Folder.txt");
  std::string how = OutcomeOf(1);
  EXPECT_EQ(how.rfind("copy failed: is a directory: ", 0), 0u) << how;
  // The slot is freed; the program never ran; nothing is left in the root.
  for (int i = 0; i < 100 && ReadWholeFile(prefix_.path("drive_c/windows/KELHUB.INI")).find("App1=\r\n") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ReadWholeFile(prefix_.path("drive_c/windows/KELHUB.INI")).find("App1=\r\n"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Ran(), "");
  ChildRun ls = RunChild("/bin/ls", {"ls", "-A", docs_}, {});
  EXPECT_EQ(ls.out, "Reports\n");
}

TEST_F(Road, ProgramThatCannotBeStartedIsToldSo) {
  const std::string doc = docs_ + "/Reports/Plan.txt";
  WriteFile(doc, "plan\r\n");
  ASSERT_EQ(chmod(editor_.c_str(), 0644), 0);  // not executable
  File("E:\\Reports\\Plan.txt");
  std::string how = OutcomeOf(1);
  EXPECT_EQ(how.rfind("not started: ", 0), 0u) << how;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\n");
}

}  // namespace
