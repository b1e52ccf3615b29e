// Tests of our command processor cmd: /C, the built-in START (a session of
// its own, not waited for) and other commands (run and waited for), and that
// no word is ever taken as redirection, piping or chaining.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/startrecord.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

const std::string kCmd = std::string(KEL_BIN_DIR) + "/cmd";
const std::string kBoxhop = std::string(KEL_BIN_DIR) + "/boxhop";
const std::string kRecorder = std::string(KEL_TEST_PROGRAMS_DIR) + "/startrecord";

class CmdTest : public RecorderRunTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RecorderRunTest::SetUp());
    go_ = dir_ + "/go";
    // The started program, found along PATH by a DOS name: "KELD.CMD" and
    // "KELHUB.CMD" find these by letter case and the dropped suffix.
    for (const char* name : {"keld", "kelhub", "startrecord"}) {
      std::string to = pathDir_ + "/" + name;
      fs::copy_file(kRecorder, to, fs::copy_options::overwrite_existing);
      fs::permissions(to, fs::perms::owner_all);
    }
  }
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    auto e = recorderEnv();
    e.push_back("PATH=" + pathDir_ + ":/usr/bin:/bin");
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  ChildRun cmd(const std::vector<std::string>& words, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"cmd"};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunChild(kCmd, argv, env(more));
  }

  void letGo() { ASSERT_EQ(close(open(go_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0); }
  std::string go_;
};

// START returns before the started program ends, and the program gets its
// words unchanged, in a session of its own with standard input /dev/null.
struct StartCase {
  const char* name;
  std::vector<std::string> words;     // after "cmd"
  std::vector<std::string> received;  // the started program's argv
};

class CmdStart : public CmdTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CmdStart, StartsWithoutWaiting) {
  ChildRun r = cmd(GetParam().words, {"STARTRECORD_WAIT=" + go_, "STARTRECORD_SAY=said by START's program"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(recorded());  // still waiting for the go
  letGo();
  StartRecord rec = ParseStartRecord(WaitForFile(record_));
  EXPECT_THAT(rec.argv, ElementsAreArray(GetParam().received));
  EXPECT_TRUE(rec.stdinNull);
  EXPECT_TRUE(rec.leader);
  // Its output went to the log, not to cmd's caller.
  EXPECT_NE(ReadWholeFile(prefix_ + "/log/kelhub.log").find("said by START's program"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CmdStart,
    ::testing::Values(
        StartCase{"KelsText", {"/C", "start", "/C", "/MIN", "KELD.CMD"}, {"KELD.CMD"}},
        StartCase{"Staging",
                  {"/c", "START", "/C", "/MIN", "KELHUB.CMD", "/K", "E:\\Docs\\Long", "name.txt", "E:\\Longnam1.txt"},
                  {"KELHUB.CMD", "/K", "E:\\Docs\\Long", "name.txt", "E:\\Longnam1.txt"}},
        StartCase{"WriteBack",
                  {"/C", "Start", "/c", "/min", "KELHUB.CMD", "/L", "E:\\Docs\\Long name.txt", "E:\\Longnam1.txt"},
                  {"KELHUB.CMD", "/L", "E:\\Docs\\Long name.txt", "E:\\Longnam1.txt"}},
        StartCase{"EverySwitch",
                  {"/C", "START", "/C", "/K", "/N", "/F", "/B", "/I", "/PGM", "/FS", "/WIN", "/PM", "/DOS", "/MAX",
                   "/MIN", "startrecord", "x"},
                  {"startrecord", "x"}},
        StartCase{"ShellCharactersReachTheProgram",
                  {"/C", "START", "startrecord", "a&b", "c;d", "e|f", "<g", ">h", "$HOME", "`i`"},
                  {"startrecord", "a&b", "c;d", "e|f", "<g", ">h", "$HOME", "`i`"}}),
    CaseName());

TEST_F(CmdTest, StartOfAMissingProgramSaysSoAndFails) {
  ChildRun r = cmd({"/C", "START", "/C", "NOSUCH.CMD", "x"});
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("NOSUCH.CMD"));
}

TEST_F(CmdTest, OtherCommandRunsAndIsWaitedFor) {
  ChildRun r = cmd({"/C", "startrecord", "a&b", "c;d"}, {"STARTRECORD_EXIT=7"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 7);
  ASSERT_TRUE(recorded());  // it has ended before cmd did
  StartRecord rec = ParseStartRecord(ReadWholeFile(record_));
  EXPECT_THAT(rec.argv, ElementsAreArray({"startrecord", "a&b", "c;d"}));
  EXPECT_FALSE(rec.leader);
}

TEST_F(CmdTest, MissingProgramFails) {
  ChildRun r = cmd({"/c", "NOSUCH.EXE"});
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("NOSUCH.EXE"));
}

TEST_F(CmdTest, WithoutSlashCItRefuses) {
  for (auto words : std::vector<std::vector<std::string>>{{}, {"/K", "startrecord"}, {"startrecord"}}) {
    ChildRun r = cmd(words);
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err, "");
  }
  EXPECT_FALSE(recorded());
}

TEST_F(CmdTest, LoneHelpPrintsUsage) {
  ChildRun r = cmd({"--help"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("START"));
}

// boxhop and cmd together: the write-back command of the daemon reaches the
// slot copy script with the long path whole, and boxhop does not wait for it.
TEST_F(CmdTest, BoxhopWriteBackThroughCmd) {
  std::vector<std::string> argv{"boxhop",          "/C", "/MIN", "KELHUB.CMD", "/L", "E:\\Docs\\Long name.txt",
                                "E:\\Longnam1.txt"};
  ChildRun r = RunChild(kBoxhop, argv, env({"COMSPEC=" + kCmd, "STARTRECORD_WAIT=" + go_}));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(recorded());
  letGo();
  StartRecord rec = ParseStartRecord(WaitForFile(record_));
  EXPECT_THAT(rec.argv, ElementsAreArray({"KELHUB.CMD", "/L", "E:\\Docs\\Long name.txt", "E:\\Longnam1.txt"}));
}

}  // namespace
