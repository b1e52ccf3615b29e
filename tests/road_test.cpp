// The whole road of a request under the faults that used to lose an edit:
// a program that writes in its first millisecond on a large copy, a copy
// that takes longer than any fixed wait, and a copy that cannot be made.
// Real processes on a temporary prefix: kel or kelhub, cmd, KELD.CMD,
// keldmn, boxhop, KELHUB.CMD.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/roadprefix.h"

namespace {

using Road = RoadPrefix;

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
  for (int i = 0;
       i < 100 && ReadWholeFile(prefix_.path("drive_c/windows/KELHUB.INI")).find("App1=\r\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ReadWholeFile(prefix_.path("drive_c/windows/KELHUB.INI")).find("App1=\r\n"), std::string::npos);
  EXPECT_TRUE(DaemonTicks(5));  // a few ticks more: the program is never started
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
