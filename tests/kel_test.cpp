// Tests of kel and kelr as built programs: run in a temporary directory that
// holds the slot file and a recording command processor "cmd.exe" (found
// there first by the program lookup), checking the slot file byte for byte,
// the exit status, the output and the command processor's arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/host/slotlock.h"
#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;

namespace {

// Runs the built tools as child processes in a fresh directory for each test, so that the files
// they leave can be compared whole. The fixture puts a recording program beside the slot file
// under the name cmd.exe; a start of the command processor leaves a line in the record file, and
// no start leaves no record. The fixture makes no slot file, so a test that needs one writes it
// before Run. Tables of cases cover how slots are filled and emptied, and single tests cover
// links, locks, unusual files and many runs at once.
const std::string kKel = std::string(KEL_BIN_DIR) + "/kel";
const std::string kKelr = std::string(KEL_BIN_DIR) + "/kelr";
// What the recording command processor writes for kel's one start.
const std::string kStartRecord = "lock=free\t/C\tstart\t/C\t/MIN\tKELD.CMD\n";

// The value at index i becomes App(i+1), and the tail follows the last of them. The length of the
// list decides which keys exist: {"a", ""} gives App1=a and an empty App2, while App3 to App9 are
// missing, which is a different case from being empty.
std::string Slots(const std::vector<std::string>& values, const std::string& tail = "Pause=1\r\nDmnTimeout=60\r\n") {
  std::string s = "[Kel-Hub]\r\n";
  for (std::size_t i = 0; i < values.size(); ++i) s += "App" + std::to_string(i + 1) + "=" + values[i] + "\r\n";
  return s + tail;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "work");
    // work() is the current directory of each run, so this copy is the command processor that the
    // tools find.
    fs::copy_file(fs::path(KEL_TEST_PROGRAMS_DIR) / "cmdrecord", work() / "cmd.exe");
    // PATH names system folders only. LANG names a UTF-8 locale because the cases pass their
    // non-ASCII arguments as UTF-8 bytes.
    env_ = {"KELHUB_PREFIX=" + (dir_ / "prefix").string(), "CMDRECORD_FILE=" + record().string(), "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8"};
  }
  fs::path work() const { return dir_ / "work"; }
  fs::path ini() const { return work() / "kelhub.ini"; }
  fs::path record() const { return dir_ / "record"; }
  // A missing record reads as "", so a test can check that nothing was started with a plain
  // comparison.
  std::string Record() const { return fs::exists(record()) ? ReadWholeFile(record()) : ""; }

  // The program's own path goes in as argv[0]; without it the first word of args would be taken
  // for the program name.
  ForkResult Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgramIn(work().string(), program, argv, env_);
  }

  TempDir dir_;
  std::vector<std::string> env_;
};

struct KelCase {
  const char* name;
  std::string before;
  std::vector<std::string> args;
  int status;
  std::string after;  // empty: the file must not change
  bool started;       // the command processor ran
};

// ToolTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class KelCases : public ToolTest, public ::testing::WithParamInterface<KelCase> {};

TEST_P(KelCases, StoresAndStarts) {
  const KelCase& c = GetParam();
  WriteFile(ini(), c.before);
  ForkResult r = Run(kKel, c.args);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // An empty after stands for before, so a case cannot ask for a file that becomes empty.
  EXPECT_EQ(ReadWholeFile(ini()), c.after.empty() ? c.before : c.after);
  EXPECT_EQ(Record(), c.started ? kStartRecord : "");
}

// 200 + 1 + 54 = 255 bytes: the blank that joins the two words counts too, so 46 of the 100 q in
// the case CutAt255 are dropped.
const std::string k255 = std::string(200, 'p') + " " + std::string(54, 'q');

// A missing key is added after the last line of the file, here behind DmnTimeout, not next to its
// neighbours. A successful run also tidies the blanks around keys and values, even with no words
// given, but a full file stays as it is, odd form included. Runs of blanks and controls shrink to
// one blank, inside quotes as well. An argument holding blanks gains quotes unless it brings its
// own: E:\a  b.txt is stored as "E:\a b.txt". The two UTF-8 bytes c3 a4 become the single byte 84.
INSTANTIATE_TEST_SUITE_P(
    Cases, KelCases,
    ::testing::Values(
        KelCase{"ThirdSlotFree",
                Slots({"a.exe x", "b.exe y", "", "", "", "", "", "", ""}),
                {"C:\\X.EXE", "E:\\f.txt"},
                0,
                Slots({"a.exe x", "b.exe y", "C:\\X.EXE E:\\f.txt", "", "", "", "", "", ""}),
                true},
        KelCase{"MissingKeyAddedAtTheEnd",
                Slots({"a", "b", "c", "d"}),
                {"C:\\X.EXE", "E:\\f.txt"},
                0,
                Slots({"a", "b", "c", "d"}) + "App5=C:\\X.EXE E:\\f.txt\r\n",
                true},
        KelCase{"AllNineTaken",
                Slots({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
                {"C:\\X.EXE", "E:\\f.txt"},
                1,
                "",
                false},
        KelCase{"AllNineTakenInOddForm",
                " [Kel-Hub]\nApp1 = 1\r\n" + Slots({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
                {"C:\\X.EXE"},
                1,
                "",
                false},
        KelCase{"NoWordsRewritesAndStarts",
                "[Kel-Hub]\r\n App1 = \r\nPause = 1 \r\n",
                {},
                0,
                "[Kel-Hub]\r\nApp1=\r\nPause=1\r\n",
                true},
        KelCase{"QuotedPathKeepsQuotesAndInnerBlanks",
                Slots({""}),
                {"C:\\X.EXE", "\"E:\\Long", "name.txt\""},
                0,
                Slots({"C:\\X.EXE \"E:\\Long name.txt\""}),
                true},
        KelCase{"ArgumentWithBlanksIsQuoted",
                Slots({""}),
                {"C:\\X.EXE", "E:\\a  b.txt"},
                0,
                Slots({"C:\\X.EXE \"E:\\a b.txt\""}),
                true},
        KelCase{"RunsOfBlanksAndControlsJoinAsOne",
                Slots({""}),
                {"  C:\\X.EXE\t", "\"E:\\a\tb\""},
                0,
                Slots({"\" C:\\X.EXE \" \"E:\\a b\""}),
                true},
        KelCase{"CutAt255", Slots({""}), {std::string(200, 'p'), std::string(100, 'q')}, 0, Slots({k255}), true},
        KelCase{"OemBytesStored", Slots({""}), {"C:\\\xc3\xa4.EXE"}, 0, Slots({"C:\\\x84.EXE"}), true},
        KelCase{"LinesAfterBlankLineKept",
                "[Kel-Hub]\r\nApp1=\r\n\r\n; kept\r\n",
                {"X"},
                0,
                "[Kel-Hub]\r\nApp1=X\r\n\r\n; kept\r\n",
                true}),
    CaseName());

TEST_F(ToolTest, KelHelpTouchesNothing) {
  // An ordinary run would tidy these blanks, so unchanged bytes show that the file was not
  // rewritten even with the same content.
  WriteFile(ini(), " App1 = x \r\n");
  ForkResult r = Run(kKel, {"--help"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: kel"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(ini()), " App1 = x \r\n");
  EXPECT_EQ(Record(), "");
  // The lock file lies beside the slot file, so its absence shows that help is answered before the
  // lock is taken.
  EXPECT_FALSE(fs::exists(work() / "kelhub.ini.lock"));
}

TEST_F(ToolTest, KelRefusesCharacterTheCodePageLacks) {
  WriteFile(ini(), Slots({""}));
  ForkResult r = Run(kKel, {"C:\\X.EXE", "E:\\\xe2\x82\xac.txt"});  // the euro sign is not in code page 850
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 87);
  // This refusal is reported on standard error, unlike the run-time error reports below, which go
  // to standard output.
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadWholeFile(ini()), Slots({""}));
  EXPECT_EQ(Record(), "");
}

TEST_F(ToolTest, KelMissingSlotFileIsError2) {
  ForkResult r = Run(kKel, {"C:\\X.EXE", "E:\\f.txt"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  // The number is right-aligned in six columns, five blanks before 2 and four before 33, and no
  // line end follows the full stop.
  EXPECT_EQ(r.out, "Runtime error     2 at 0001:0011.");
  EXPECT_EQ(Record(), "");
  EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(ToolTest, KelFindsTheSlotFileInAnyLetterCase) {
  WriteFile(work() / "KELHUB.INI", Slots({""}));
  ForkResult r = Run(kKel, {"X"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadWholeFile(work() / "KELHUB.INI"), Slots({"X"}));
  // A second file in lower case would split the requests between two slot files.
  EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(ToolTest, KelKeepsASymbolicLinkAndItsTargetsMode) {
  fs::create_directory(dir_ / "windows");
  fs::path target = dir_ / "windows" / "KELHUB.INI";
  WriteFile(target, Slots({""}));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  fs::create_symlink(target, ini());
  ForkResult r = Run(kKel, {"X"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // the target with the old slots.
  EXPECT_TRUE(fs::is_symlink(ini()));
  EXPECT_EQ(ReadWholeFile(target), Slots({"X"}));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  // The lock is named after the target, not the link, so programs that reach the file by either
  // path meet at the same lock.
  EXPECT_TRUE(fs::exists(dir_ / "windows" / "KELHUB.INI.lock"));
}

// A writer that holds the lock longer than kel waits: kel gives up with error
// 33 after 10 seconds and changes nothing.
TEST_F(ToolTest, KelGivesUpWithError33WhenTheLockIsHeld) {
  WriteFile(ini(), Slots({""}));
  SlotLock held;
  ASSERT_EQ(SlotLockAcquire(ini().c_str(), &held), 0u);
  ForkResult r = Run(kKel, {"X"});
  // Released before the checks, because a failing ASSERT returns from the test at once and would
  // skip it.
  SlotLockRelease(&held);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 33);
  EXPECT_EQ(r.out, "Runtime error    33 at 0001:0011.");
  EXPECT_EQ(ReadWholeFile(ini()), Slots({""}));
  EXPECT_EQ(Record(), "");
}

// Many kel started at the same moment: every one that reports success has its
// request in a slot of its own, the rest find the nine slots taken.
TEST_F(ToolTest, ManyKelAtOnceLoseNoRequest) {
  WriteFile(ini(), Slots({"", "", "", "", "", "", "", "", ""}));
  // Five more runs than slots, so both outcomes must occur. Each run names a file of its own,
  // which lets its request be told apart in the slot file.
  constexpr int kRuns = 14;
  std::vector<ProgramRun> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back({work().string(), kKel, {kKel, "C:\\P.EXE", "E:\\file" + std::to_string(i) + ".txt"}, env_});
  std::vector<ForkResult> results = RunProgramsAtOnce(runs);
  std::set<std::string> stored;
  int ok = 0, full = 0;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i].exited) << i;
    if (results[i].status == 0) {
      ++ok;
      stored.insert("C:\\P.EXE E:\\file" + std::to_string(i) + ".txt");
    } else {
      EXPECT_EQ(results[i].status, 1) << results[i].out;
      ++full;
    }
  }
  EXPECT_EQ(ok, 9);
  EXPECT_EQ(full, kRuns - 9);
  std::string after = ReadWholeFile(ini());
  std::set<std::string> inFile;
  for (int n = 1; n <= 9; ++n) {
    // The line end in front ties the key to the start of a line; App1 has one too, from the
    // section header.
    std::string key = "\r\nApp" + std::to_string(n) + "=";
    std::size_t at = after.find(key);
    ASSERT_NE(at, std::string::npos) << n;
    at += key.size();
    inFile.insert(after.substr(at, after.find('\r', at) - at));
  }
  // Nine different requests were reported stored, so a slot overwritten by another run, or a
  // request stored twice, would leave the two sets unequal.
  EXPECT_EQ(inFile, stored);
  // One start of the command processor per stored request.
  std::string rec = Record();
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 9);
}

struct KelrCase {
  const char* name;
  std::string before, after;
};

class KelrCases : public ToolTest, public ::testing::WithParamInterface<KelrCase> {};

TEST_P(KelrCases, EmptiesAllNine) {
  WriteFile(ini(), GetParam().before);
  // kelr takes no notice of its words; they must neither stop it nor end up in a slot.
  ForkResult r = Run(kKelr, {"any", "words"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadWholeFile(ini()), GetParam().after);
  EXPECT_EQ(Record(), "");
}

// Keys match in any letter case: app2 is emptied under its own spelling and no App2 is added
// beside it. The keys that are missing follow at the end of the file in rising order, so
// MissingApp9Added finds App9 behind the tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, KelrCases,
    ::testing::Values(
        KelrCase{"AllTaken", Slots({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
                 Slots({"", "", "", "", "", "", "", "", ""})},
        KelrCase{"AlreadyEmptyKeepsSlotLines", Slots({"", "", "", "", "", "", "", "", ""}),
                 Slots({"", "", "", "", "", "", "", "", ""})},
        KelrCase{"MissingApp9Added", Slots({"1", "2", "3", "4", "5", "6", "7", "8"}),
                 Slots({"", "", "", "", "", "", "", ""}) + "App9=\r\n"},
        KelrCase{"LowerCaseKeyKeepsItsCase", "[Kel-Hub]\r\napp2 = x\r\n",
                 "[Kel-Hub]\r\napp2=\r\nApp1=\r\nApp3=\r\nApp4=\r\nApp5=\r\nApp6=\r\nApp7=\r\nApp8=\r\nApp9=\r\n"}),
    CaseName());

TEST_F(ToolTest, KelrHelpTouchesNothing) {
  WriteFile(ini(), Slots({"1"}));
  ForkResult r = Run(kKelr, {"--help"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: kelr"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(ini()), Slots({"1"}));
}

// A slot file that is no regular file is refused at once with the run-time
// error report, as OS/2 refuses to open a directory: never waited on (a FIFO
// would hold a blocking open until someone writes to it).
TEST_F(ToolTest, SlotFileThatIsNoRegularFileIsError5AtOnce) {
  for (const std::string& tool : {kKel, kKelr}) {
    for (bool fifo : {true, false}) {
      // The round before left a FIFO or a directory under this name, and neither mkfifo nor
      // create_directory could make the new one over it. On the first round there is nothing to
      // remove, which is no error.
      fs::remove_all(ini());
      if (fifo) {
        ASSERT_EQ(mkfifo(ini().c_str(), 0644), 0);
      } else {
        fs::create_directory(ini());
      }
      // Called directly rather than through Run in order to pass a time limit: a tool that blocks
      // on the FIFO then fails the check below instead of hanging the test.
      ForkResult r = RunProgramIn(work().string(), tool, {tool, "C:\\X.EXE", "E:\\f.txt"}, env_, 10000);
      ASSERT_TRUE(r.exited) << tool << (fifo ? " with a FIFO" : " with a directory") << " did not end";
      EXPECT_EQ(r.status, 5) << tool;
      EXPECT_EQ(r.out, "Runtime error     5 at 0001:0012.") << tool;
      EXPECT_EQ(Record(), "");
    }
  }
}

TEST_F(ToolTest, KelrMissingSlotFileIsError2) {
  ForkResult r = Run(kKelr, {});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Runtime error     2 at 0001:0011.");
}

}  // namespace
