// Tests of name lookup (exact first, letter pairs, ties, names that match
// nothing) and program lookup (search orders, DOS suffixes, what counts as a
// program).
#include "platform/host/names.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/tempprefix.h"

namespace {

// Builds small directory trees in a throwaway prefix and checks which file or program a DOS-style
// name leads to. Plain makes files without execute permission and Exe makes runnable ones, so the
// same tree can show both name matching and the test for a program. The lookups depend on the
// current directory and on PATH, which belong to the whole process. SetUp therefore saves both and
// TearDown puts them back, and tests change them only after their files exist.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = prefix_.path("d");
    MakeDirs(dir_);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override {
    // Runs before prefix_ is destroyed, so the process has left the temporary tree by then.
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    setenv("PATH", oldPath_.c_str(), 1);
  }
  std::string Lookup(const std::string& name, CodePage cp, bool* found) {
    HostPath p;
    // LookupName takes the directory in p and leaves the full path there, so p has to be filled
    // first.
    EXPECT_TRUE(p.assign(dir_));
    EXPECT_TRUE(LookupName(p, name, cp, found));
    return std::string(p.view());
  }
  void Exe(const std::string& rel) { WriteFile(prefix_.path(rel), "#!/bin/sh\nexit 0\n", 0755); }
  void Plain(const std::string& rel) { WriteFile(prefix_.path(rel), "data", 0644); }

  TempPrefix prefix_;
  std::string dir_, oldCwd_, oldPath_;
};

// For "readme" no entry is exact, while README, Readme and readMe all match by letter pairs.
// README wins because E (45h) comes before e (65h), and R before r.
TEST_F(Names, LookupTakesExactThenLetterPairsThenFirstInByteOrder) {
  for (const char* f : {"kelhub.ini", "Readme", "README", "readMe", "ärger.txt", "Straße", "ÿ"}) {
    Plain(std::string("d/") + f);
  }
  struct Case {
    const char* wanted;
    CodePage cp;
    const char* result;
    bool found;
  } cases[] = {
      {"kelhub.ini", CodePage::Cp850, "kelhub.ini", true},
      {"KELHUB.INI", CodePage::Cp850, "kelhub.ini", true},
      {"Readme", CodePage::Cp850, "Readme", true},  // exact beats the others
      {"readme", CodePage::Cp850, "README", true},  // several match: first in byte order
      {"ÄRGER.TXT", CodePage::Cp850, "ärger.txt", true},
      {"Ärger.txt", CodePage::Cp437, "ärger.txt", true},
      {"STRASSE", CodePage::Cp850, "STRASSE", false},  // ß is no pair of SS
      {"Ÿ", CodePage::Cp1252, "ÿ", true},              // a pair in 1252 only
      {"new.txt", CodePage::Cp850, "new.txt", false},  // created as written
      {"KELHUB.INI.bak", CodePage::Cp850, "KELHUB.INI.bak", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the wanted answer, so a lookup that never sets found fails the
    // check.
    bool found = !c.found;
    EXPECT_EQ(Lookup(c.wanted, c.cp, &found), dir_ + "/" + c.result) << c.wanted;
    EXPECT_EQ(found, c.found) << c.wanted;
  }
}

// A directory that cannot be read is no error for LookupName: it still succeeds, appends the name
// as written and reports it as not found, just as for a file yet to be created.
TEST_F(Names, LookupInAMissingDirectoryKeepsTheName) {
  HostPath p;
  ASSERT_TRUE(p.assign(dir_ + "/nothing"));
  bool found = true;
  ASSERT_TRUE(LookupName(p, "X.TXT", CodePage::Cp850, &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(std::string(p.view()), dir_ + "/nothing/X.TXT");
}

// Every directory on the way is matched like the file name, so "sub dir" becomes "Sub Dir". The
// part "x\.." cancels out even though there is no x.
TEST_F(Names, ResolveDosNameRelativeToTheCurrentDirectory) {
  Plain("d/Sub Dir/kelhub.ini");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    const char* name;
    std::string host;
  } cases[] = {
      {"KELHUB.INI", dir_ + "/KELHUB.INI"},  // not here: as written
      {"sub dir\\KELHUB.INI", dir_ + "/Sub Dir/kelhub.ini"},
      {".\\SUB DIR\\.\\x\\..\\kelhub.ini", dir_ + "/Sub Dir/kelhub.ini"},
      {"/etc/hostname", "/etc/hostname"},  // a host path as written
  };
  for (const Case& c : cases) {
    HostPath out;
    EXPECT_EQ(ResolveDosName(c.name, CodePage::Cp850, out), 0u) << c.name;
    EXPECT_EQ(std::string(out.view()), c.host) << c.name;
  }
  HostPath out;
  // The return codes tell the failures apart: 2 for an empty name, 3 for a drive that is not
  // mapped, 206 for a name too long for a path.
  EXPECT_EQ(ResolveDosName("", CodePage::Cp850, out), 2u);
  EXPECT_EQ(ResolveDosName("Q:\\x", CodePage::Cp850, out), 3u);
  std::string longName(5000, 'a');
  EXPECT_EQ(ResolveDosName(longName, CodePage::Cp850, out), 206u);
}

// A candidate must be an executable file, so "data" passes over the plain file of that exact name
// and takes DATA, and "prog.exe" falls back to prog. "run" matches Run and RUN equally; RUN wins
// because U (55h) comes before u (75h).
TEST_F(Names, ProgramInADirectory) {
  Exe("d/boxhop");
  Plain("d/data");  // not executable: passed over
  Exe("d/DATA");
  Plain("d/prog.exe");
  Exe("d/prog");
  Exe("d/Run");
  Exe("d/RUN");
  MakeDirs(dir_ + "/tooldir");  // a directory is no program
  Exe("d/TWO.EXE");
  Exe("d/two");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // With PATH empty, a program installed on the test machine cannot turn a wanted 2 into a hit.
  setenv("PATH", "", 1);
  struct Case {
    const char* name;
    unsigned rc;
    const char* result;
  } cases[] = {
      {"BOXHOP.EXE", 0, "boxhop"},                                                  // suffix dropped
      {"boxhop.cmd", 0, "boxhop"}, {"Boxhop", 0, "boxhop"}, {"boxhop.txt", 2, ""},  // not a DOS program suffix
      {"data", 0, "DATA"},         {"prog.exe", 0, "prog"}, {"Run", 0, "Run"},      // exact first
      {"run", 0, "RUN"},                                                            // then first in byte order
      {"two.exe", 0, "TWO.EXE"},  // the name as given before the one without suffix
      {"tooldir", 2, ""},          {"missing", 2, ""},
  };
  for (const Case& c : cases) {
    HostPath out;
    EXPECT_EQ(FindProgram(c.name, CodePage::Cp850, SearchOrder::ExecPgm, out), c.rc) << c.name;
    // The path is compared only on success; the cases that fail have none to give.
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out.view()), dir_ + "/" + c.result) << c.name;
    }
  }
}

TEST_F(Names, SearchOrders) {
  prefix_.MakeDriveC();
  Exe("d/here");
  Exe("p1/here");
  Exe("p1/inpath");
  Exe("p2/inpath");
  Exe("drive_c/windows/inwin");
  Exe("p1/inwin");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The first entry does not exist and must be skipped without ending the search. inpath is in
  // both p1 and p2, so the answer p1 shows that the entries are tried from left to right.
  setenv("PATH", (prefix_.path("nope") + ":" + prefix_.path("p1") + "::" + prefix_.path("p2")).c_str(), 1);
  struct Case {
    const char* name;
    SearchOrder order;
    std::string result;
  } cases[] = {
      {"here", SearchOrder::ExecPgm, dir_ + "/here"},  // current directory first
      {"inpath", SearchOrder::ExecPgm, prefix_.path("p1/inpath")},
      {"INWIN", SearchOrder::WinExec, prefix_.path("drive_c/windows/inwin")},  // before PATH
      {"INWIN", SearchOrder::ExecPgm, prefix_.path("p1/inwin")},               // no Windows directory
  };
  for (const Case& c : cases) {
    HostPath out;
    EXPECT_EQ(FindProgram(c.name, CodePage::Cp850, c.order, out), 0u) << c.name;
    EXPECT_EQ(std::string(out.view()), c.result) << c.name;
  }
}

// The code tells how far the path led: 3 when the drive or the directory is missing, 2 when the
// directory is there but holds no such program. Host paths get no letter pairs, so "e/bin" is a
// missing directory and BOXHOP in "e/Bin" a missing file.
TEST_F(Names, ProgramByPath) {
  Exe("e/Bin/boxhop");
  Plain("e/Bin/notes");
  prefix_.MapDrive('e', "../e");
  struct Case {
    std::string name;
    unsigned rc;
    std::string result;
  } cases[] = {
      {"E:\\BIN\\BOXHOP.EXE", 0, prefix_.path("e/Bin/boxhop")},
      {"e:\\bin\\boxhop", 0, prefix_.path("e/Bin/boxhop")},
      {"E:\\BIN\\NOTES", 2, ""},
      {"E:\\NONE\\BOXHOP.EXE", 3, ""},
      {"Q:\\BOXHOP.EXE", 3, ""},
      {prefix_.path("e/Bin/boxhop"), 0, prefix_.path("e/Bin/boxhop")},
      {prefix_.path("e/bin/boxhop"), 3, ""},  // a host path is taken as written
      {prefix_.path("e/Bin/BOXHOP"), 2, ""},
  };
  for (const Case& c : cases) {
    HostPath out;
    EXPECT_EQ(FindProgram(c.name, CodePage::Cp850, SearchOrder::ExecPgm, out), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out.view()), c.result) << c.name;
    }
  }
}

// The order of the list outranks the quality of the match: b comes first, so b/cmd wins although
// a/CMD has the wanted spelling once the suffix is dropped. d/cmd lies in the current directory as
// bait and must not be found.
TEST_F(Names, SearchPathListTakesOnlyTheDirectoriesGiven) {
  Exe("a/CMD");
  Exe("b/cmd");
  Exe("d/cmd");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  HostPath out;
  std::string list = prefix_.path("missing") + ":" + prefix_.path("b") + ":" + prefix_.path("a");
  ASSERT_EQ(SearchPathList(list, "CMD.EXE", CodePage::Cp850, out), 0u);
  EXPECT_EQ(std::string(out.view()), prefix_.path("b/cmd"));
  EXPECT_EQ(SearchPathList(prefix_.path("missing"), "CMD.EXE", CodePage::Cp850, out), 2u);
  EXPECT_EQ(SearchPathList("", "CMD.EXE", CodePage::Cp850, out), 2u);  // not the current directory
}

TEST(SelfDir, IsTheDirectoryOfThisProgram) {
  HostPath d;
  ASSERT_TRUE(SelfDir(d));
  // Looks for the test program under its own file name, so the check depends on the binary being
  // called names_test.
  EXPECT_EQ(access((std::string(d.view()) + "/names_test").c_str(), X_OK), 0);
}

}  // namespace
