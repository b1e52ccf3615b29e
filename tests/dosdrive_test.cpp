// Tests of the DOS drive services (select disk, change directory, the
// starting drive) and of OpenFile's existence check, over a temporary
// prefix's drive map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <string>

#include "platform/win16/win16.h"
#include "tests/support/casename.h"
#include "tests/support/winprefix.h"

namespace {

// KEL_TEST_PROGRAMS_DIR is no name from this source: the build has to define it as a string
// literal, or the file does not compile.
const std::string kPrograms = KEL_TEST_PROGRAMS_DIR;

// googletest builds a new fixture object for each test, so every test starts from its own prefix
// and E: mapping. Disk numbers count from zero at A:, so 2 is C: and 4 is E:. The directories are
// created in mixed case and asked for in other cases, which makes the name lookup part of what is
// tested.
class DosDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eDir_ = prefix_.base() + "/edrive";
    prefix_.mapDrive('e', eDir_);
    MakeDirs(eDir_ + "/Sub");
    MakeDirs(eDir_ + "/Sub/Deeper");
    WriteFile(eDir_ + "/file.txt", "x");
  }
  // Asks the system for the real working directory, so the tests see where the process ended up
  // and not what the DOS layer remembers. A failed getcwd gives an empty string, which matches no
  // expected path. getcwd reports a path without symbolic links, so the expected paths must be
  // free of them too.
  static std::string Cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }

  TempWinPrefix prefix_;
  std::string eDir_;
};

TEST_F(DosDriveTest, SelectDiskThenRootMakesDriveRootCurrent) {
  DosSelectDisk(4);  // E
  EXPECT_EQ(DosCurrentDisk(), 4);
  // The path has no drive letter, so it is resolved on the disk selected just before; the order of
  // the two calls matters.
  EXPECT_EQ(DosChangeDir("\\"), 0u);
  EXPECT_EQ(Cwd(), eDir_);

  DosSelectDisk(2);  // C
  EXPECT_EQ(DosCurrentDisk(), 2);
  EXPECT_EQ(DosChangeDir("\\"), 0u);
  EXPECT_EQ(Cwd(), prefix_.driveC());
}

TEST_F(DosDriveTest, NumberThatNamesNoDriveLeavesCurrentDrive) {
  DosSelectDisk(4);
  // Leaves the root first, so that the later change to the root has a visible effect to check.
  ASSERT_EQ(DosChangeDir("\\SUB"), 0u);
  // 25 and 1 would be Z: and B:, which have no mapping here. 'e' - 'A' is 101 - 65 = 36 and 'c' -
  // 'A' is 34: a number made from a lower-case letter must not be folded back onto E: or C:.
  for (BYTE none : {BYTE(25), BYTE('e' - 'A'), BYTE('c' - 'A'), BYTE(255), BYTE(1)}) {
    DosSelectDisk(none);
    EXPECT_EQ(DosCurrentDisk(), 4) << int(none);
  }
  // The root of the drive that stayed current.
  EXPECT_EQ(DosChangeDir("\\"), 0u);
  EXPECT_EQ(Cwd(), eDir_);
}

struct ChangeDirCase {
  const char* name;
  const char* path;
  UINT expected;
  // Empty means E:'s root. A refused change expects "/Sub", where each case begins.
  const char* endsIn;  // the current directory after it, below E:'s directory
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of its
// struct; without it a failing case prints as raw bytes.
void PrintTo(const ChangeDirCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class ChangeDirTest : public DosDriveTest, public ::testing::WithParamInterface<ChangeDirCase> {};

TEST_P(ChangeDirTest, OnTheCurrentDrive) {
  DosSelectDisk(4);
  // Starting one level down keeps the outcomes apart: "DEEPER" ends in /Sub/Deeper, ".." in the
  // root, and a refused path stays in /Sub.
  ASSERT_EQ(DosChangeDir("\\Sub"), 0u);
  const ChangeDirCase& c = GetParam();
  EXPECT_EQ(DosChangeDir(c.path), c.expected) << c.path;
  EXPECT_EQ(Cwd(), eDir_ + c.endsIn) << c.path;
}

// Going above the root is refused here with 3, whereas DosToHost stops at the root and carries on.
INSTANTIATE_TEST_SUITE_P(
    Paths, ChangeDirTest,
    ::testing::Values(ChangeDirCase{"Root", "\\", 0, ""},
                      ChangeDirCase{"FromRootOtherCase", "\\SUB\\deeper", 0, "/Sub/Deeper"},
                      ChangeDirCase{"Relative", "DEEPER", 0, "/Sub/Deeper"}, ChangeDirCase{"Parent", "..", 0, ""},
                      ChangeDirCase{"DotDot", ".\\.", 0, "/Sub"},
                      ChangeDirCase{"WithDrive", "e:\\sub\\DEEPER", 0, "/Sub/Deeper"},
                      ChangeDirCase{"AboveRoot", "\\..", 3, "/Sub"}, ChangeDirCase{"Missing", "\\NOPE", 3, "/Sub"},
                      ChangeDirCase{"AFile", "\\file.txt", 3, "/Sub"},
                      ChangeDirCase{"UnmappedDrive", "Q:\\", 3, "/Sub"}, ChangeDirCase{"Empty", "", 3, "/Sub"},
                      // Another drive's directory: checked, the current one stays.
                      ChangeDirCase{"OtherDrive", "C:\\WINDOWS", 0, "/Sub"},
                      ChangeDirCase{"OtherDriveMissing", "C:\\NOPE", 3, "/Sub"}),
    CaseName());

TEST_F(DosDriveTest, StartingDriveHoldsTheCurrentDirectoryElseC) {
  EXPECT_EQ(RunCapture(kPrograms + "/wx_curdisk", {"wx_curdisk"}, eDir_ + "/Sub"), "4\n");
  EXPECT_EQ(RunCapture(kPrograms + "/wx_curdisk", {"wx_curdisk"}, prefix_.windowsDir()), "2\n");
  // The prefix's base contains E:'s directory but does not lie inside it, so the program falls
  // back to C: and prints 2.
  EXPECT_EQ(RunCapture(kPrograms + "/wx_curdisk", {"wx_curdisk"}, prefix_.base()), "2\n");
}

// --- OpenFile's existence check ----------------------------------------------------

struct OpenFileCase {
  const char* name;
  const char* file;  // 1252 bytes
  bool exists;
  // Read only when exists is false; the other cases are compared with a literal 0.
  UINT errCode;  // when it does not
};

void PrintTo(const OpenFileCase& c, std::ostream* os) { *os << '"' << c.file << '"'; }

// Serves TEST_P and TEST_F alike. The plain TEST_F tests have no parameter, so they must not call
// GetParam.
class OpenFileTest : public DosDriveTest, public ::testing::WithParamInterface<OpenFileCase> {
 protected:
  void SetUp() override {
    // Has to run first, because it sets eDir_ and creates the directory written to below.
    DosDriveTest::SetUp();
    WriteFile(prefix_.windowsDir() + "/KELHUB.INI", "[Kel-Hub]\r\n");
    // On disk the name is UTF-8, while the case asks for it with the single 1252 byte C4 and in
    // upper case. The hex escape ends at the r; a following letter from a to f would be taken into
    // it.
    WriteFile(eDir_ + "/\xC3\x84rger.txt", "x");  // "Ärger.txt"
  }
};

TEST_P(OpenFileTest, ExistCheckThroughTheDriveMap) {
  const OpenFileCase& c = GetParam();
  // Left uninitialised, so a passing check of nErrCode means OpenFile wrote it, on success as
  // well.
  OFSTRUCT of;
  HFILE h = OpenFile(c.file, &of, OF_EXIST);
  EXPECT_EQ(h != HFILE_ERROR, c.exists) << c.file;
  if (c.exists)
    EXPECT_EQ(of.nErrCode, 0u) << c.file;
  else
    EXPECT_EQ(of.nErrCode, c.errCode) << c.file;
}

// A missing name in an existing directory gives 2, a missing directory or drive gives 3, and a
// directory in place of a file gives 5. The empty name gives 2 here, though DosChangeDir answers
// it with 3.
INSTANTIATE_TEST_SUITE_P(Names, OpenFileTest,
                         ::testing::Values(OpenFileCase{"SlotFile", "C:\\WINDOWS\\KELHUB.INI", true, 0},
                                           OpenFileCase{"SlotFileLowerCase", "c:\\windows\\kelhub.ini", true, 0},
                                           OpenFileCase{"OnDriveE", "E:\\file.txt", true, 0},
                                           OpenFileCase{"UmlautUpperCase", "E:\\\xC4RGER.TXT", true, 0},
                                           OpenFileCase{"Missing", "E:\\missing.txt", false, 2},
                                           OpenFileCase{"MissingDirectory", "E:\\NODIR\\file.txt", false, 3},
                                           OpenFileCase{"ADirectory", "E:\\SUB", false, 5},
                                           OpenFileCase{"UnmappedDrive", "Q:\\file.txt", false, 3},
                                           OpenFileCase{"Empty", "", false, 2}),
                         CaseName());

TEST_F(OpenFileTest, FoundFileGivesItsFullDosPath) {
  OFSTRUCT of;
  ASSERT_NE(OpenFile("c:\\windows\\kelhub.ini", &of, OF_EXIST), HFILE_ERROR);
  // Compared without regard to case, so the test does not fix which spelling comes back.
  EXPECT_STRCASEEQ(of.szPathName, "C:\\windows\\KELHUB.INI");
  EXPECT_EQ(of.cBytes, sizeof of);
}

TEST_F(OpenFileTest, OnlyTheExistenceCheckIsProvided) {
  OFSTRUCT of;
  // The file exists, so the failure comes from the mode and not from the name.
  EXPECT_EQ(OpenFile("C:\\WINDOWS\\KELHUB.INI", &of, OF_READ), HFILE_ERROR);
  EXPECT_NE(of.nErrCode, 0u);
}

}  // namespace
