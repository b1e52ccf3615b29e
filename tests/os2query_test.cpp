// Tests of the OS/2 query calls: DosQueryPathInfo's answers for files,
// directories and what is missing, by host path and through the drive map;
// DosSearchPath along a directory list; DosScanEnv's OS/2 text.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/prefix.h"
#include "platform/os2/os2.h"
#include "tests/support/tempprefix.h"

namespace {

// Asks DosQueryPathInfo, DosSearchPath and DosScanEnv about a small known tree and compares codes,
// sizes and text in code page 850. SetUp sets the page through KELHUB_OEMCP and resets the prefix
// cache before it writes the files, and TearDown undoes both so that later tests do not inherit
// them. Drive E: leads to the tree's e directory, so one file can be asked for by host path and by
// DOS path. Host names are written in UTF-8, while the calls take and give bytes of page 850.
class Os2Query : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KELHUB_OEMCP", "850", 1);
    ResetPrefixCache();
    WriteFile(tp_.path("e/Sub Dir/file.txt"), "12345");
    WriteFile(tp_.path("e/L\u00e4nge.txt"), "x");
    WriteFile(tp_.path("bin1/readme"), "");
    WriteFile(tp_.path("bin2/cmd"), "#!/bin/sh\n", 0755);
    WriteFile(tp_.path("Pr\u00f6gs/cmd"), "#!/bin/sh\n", 0755);
    tp_.MapDrive('e', tp_.path("e"));
  }
  void TearDown() override {
    unsetenv("KELHUB_OEMCP");
    ResetPrefixCache();
  }
  TempPrefix tp_;
};

struct PathCase {
  const char* name;
  std::string path;  // OS/2 text; "@" stands for the prefix directory
  APIRET rc;
  bool directory;
  ULONG size;
};

TEST_F(Os2Query, PathInfoAnswers) {
  // A missing last name answers ERROR_FILE_NOT_FOUND; a directory missing on the way, or a drive
  // without a mapping, answers ERROR_PATH_NOT_FOUND.
  const PathCase cases[] = {
      {"host file", "@/e/Sub Dir/file.txt", NO_ERROR, false, 5},
      {"host directory", "@/e/Sub Dir", NO_ERROR, true, 0},
      {"missing file", "@/e/nothing.txt", ERROR_FILE_NOT_FOUND, false, 0},
      {"missing directory on the way", "@/e/none/file.txt", ERROR_PATH_NOT_FOUND, false, 0},
      {"too long", "@/" + std::string(5000, 'a'), ERROR_FILENAME_EXCED_RANGE, false, 0},
      {"DOS path, any letter case", "E:\\SUB DIR\\FILE.TXT", NO_ERROR, false, 5},
      {"DOS path with an umlaut (850: 0x84)", "E:\\L\x84nge.txt", NO_ERROR, false, 1},
      {"DOS directory", "e:\\sub dir", NO_ERROR, true, 0},
      {"unmapped drive", "Q:\\X.TXT", ERROR_PATH_NOT_FOUND, false, 0},
  };
  for (const auto& c : cases) {
    std::string path = c.path[0] == '@' ? tp_.dir() + c.path.substr(1) : c.path;
    FILESTATUS3 fs{};
    // Preset with all bits on, so a call that reported success without filling the structure would
    // make a plain file look like a directory.
    fs.attrFile = 0xFFFF;
    APIRET rc = DosQueryPathInfo(path.c_str(), FIL_STANDARD, &fs, sizeof fs);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc != NO_ERROR || c.rc != NO_ERROR) continue;
    EXPECT_EQ((fs.attrFile & FILE_DIRECTORY) != 0, c.directory) << c.name;
    if (!c.directory) {
      EXPECT_EQ(fs.cbFile, c.size) << c.name;
    }
  }
}

TEST_F(Os2Query, PathInfoRefusesWhatItCannotFill) {
  std::string file = tp_.path("e/Sub Dir/file.txt");
  FILESTATUS3 fs{};
  // One byte less than the structure needs is refused with a code of its own; for the unknown
  // level 5 below, any error will do.
  EXPECT_EQ(DosQueryPathInfo(file.c_str(), FIL_STANDARD, &fs, sizeof fs - 1), ERROR_BUFFER_OVERFLOW);
  EXPECT_NE(DosQueryPathInfo(file.c_str(), 5, &fs, sizeof fs), NO_ERROR);
}

TEST_F(Os2Query, SearchPathFindsTheFirstMatch) {
  char found[260];
  // The list holds a missing directory, an empty entry between two colons and bin1, which has no
  // cmd. The search passes over them to bin2, where CMD.EXE matches the host file cmd.
  std::string list = tp_.path("none") + "::" + tp_.path("bin1") + ":" + tp_.path("bin2");
  ASSERT_EQ(DosSearchPath(SEARCH_IGNORENETERRS, list.c_str(), "CMD.EXE", found, sizeof found), NO_ERROR);
  EXPECT_EQ(std::string(found), tp_.path("bin2/cmd"));

  EXPECT_EQ(DosSearchPath(SEARCH_IGNORENETERRS, tp_.path("bin1").c_str(), "CMD.EXE", found, sizeof found),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosSearchPath(SEARCH_IGNORENETERRS, "", "CMD.EXE", found, sizeof found), ERROR_FILE_NOT_FOUND);
  // A name that does not fit the caller's area is not cut.
  char small[8];
  std::memset(small, '#', sizeof small);
  // The ending bin2/cmd alone takes 8 bytes, so the full path and its final zero cannot fit.
  EXPECT_EQ(DosSearchPath(SEARCH_IGNORENETERRS, list.c_str(), "CMD.EXE", small, sizeof small), ERROR_BUFFER_OVERFLOW);
}

TEST_F(Os2Query, SearchPathAnswersOs2Text) {
  // The list is OS/2 text (0x94 is "ö" in 850), and so is the name found.
  std::string list = tp_.dir() + "/Pr\x94gs";
  char found[260];
  ASSERT_EQ(DosSearchPath(SEARCH_IGNORENETERRS, list.c_str(), "CMD.EXE", found, sizeof found), NO_ERROR);
  EXPECT_EQ(std::string(found), list + "/cmd");
}

TEST_F(Os2Query, SearchPathThroughAnEnvironmentVariable) {
  setenv("KEL_TEST_SEARCH", tp_.path("bin2").c_str(), 1);
  char found[260];
  EXPECT_EQ(DosSearchPath(SEARCH_ENVIRONMENT, "KEL_TEST_SEARCH", "cmd", found, sizeof found), NO_ERROR);
  unsetenv("KEL_TEST_SEARCH");
  // An unset variable has its own error and is not treated as an empty list, which would answer
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(DosSearchPath(SEARCH_ENVIRONMENT, "KEL_TEST_SEARCH", "cmd", found, sizeof found), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(Os2Query, ScanEnvGivesOs2Text) {
  // A variable set to an empty text is found and answers that text, unlike one that is not set.
  struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"", ""},
      {"/data/\u00c4rger",
       "/data/\x8e"
       "rger"},                       // Ä is 0x8E in 850
      {"/data/\u65e5x", "/data/?x"},  // no such character: '?'
  };
  for (const auto& c : cases) {
    setenv("KEL_TEST_SCAN", c.value, 1);
    const char* v = nullptr;
    ASSERT_EQ(DosScanEnv("KEL_TEST_SCAN", &v), NO_ERROR);
    EXPECT_EQ(std::string(v), c.want);
  }
  unsetenv("KEL_TEST_SCAN");
  const char* v = nullptr;
  EXPECT_EQ(DosScanEnv("KEL_TEST_SCAN", &v), ERROR_ENVVAR_NOT_FOUND);
  // Exact names only.
  setenv("KEL_TEST_SCAN", "x", 1);
  EXPECT_EQ(DosScanEnv("kel_test_scan", &v), ERROR_ENVVAR_NOT_FOUND);
  unsetenv("KEL_TEST_SCAN");
}

}  // namespace
