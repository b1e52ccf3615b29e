// Tests of the drive map both ways: DOS paths through the drives with name
// lookup and code pages, and host paths back by the longest drive target.
#include "platform/host/drives.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tempprefix.h"

namespace {

class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_.MakeDriveC();
    // The link's text is resolved from dosdevices, the directory that holds it, so "../data" is
    // the prefix's data directory.
    prefix_.MapDrive('e', "../data");                 // relative, as in Wine
    prefix_.MapDrive('f', prefix_.path("data/sub"));  // inside E:'s target
    prefix_.MapDrive('g', prefix_.path("data"));      // the same target as E:
    MakeDirs(prefix_.path("data/Docs"));
    MakeDirs(prefix_.path("data/Ärger"));
    MakeDirs(prefix_.path("data/sub/x"));
    // Inside the prefix but below no drive's target, for the host path that has no DOS form.
    MakeDirs(prefix_.path("elsewhere"));
  }
  TempPrefix prefix_;
};

// Components that exist are found whatever their case and take the spelling on disk; those that
// don't are kept as written. So "e:\DOCS\A\B" becomes data/Docs/A/B, while the X in "sub\.\X"
// becomes the existing x. The zero-byte case gives its length, 11, because a plain literal would
// end at the zero.
TEST_F(Drives, DosToHost) {
  struct Case {
    std::string dos;
    CodePage cp;
    unsigned rc;
    // Relative to the prefix; left empty and not compared when rc is not 0.
    std::string host;
  } cases[] = {
      {"E:\\Docs\\Long name.txt", CodePage::Cp850, 0, "data/Docs/Long name.txt"},
      {"e:\\DOCS\\A\\B", CodePage::Cp850, 0, "data/Docs/A/B"},
      {"E:\\\x84rger\\f\x81r.txt", CodePage::Cp850, 0, "data/Ärger/für.txt"},  // ä finds Ä
      {"E:\\\x8ERGER", CodePage::Cp437, 0, "data/Ärger"},
      {"E:\\", CodePage::Cp850, 0, "data"},
      {"E:", CodePage::Cp850, 0, "data"},
      {"E:\\..\\..\\Docs", CodePage::Cp850, 0, "data/Docs"},  // never above the root
      {"E:\\Docs\\..\\sub\\.\\X", CodePage::Cp850, 0, "data/sub/x"},
      {"E:/Docs/a", CodePage::Cp850, 0, "data/Docs/a"},
      {"C:\\WINDOWS\\KELHUB.INI", CodePage::Cp850, 0, "drive_c/windows/KELHUB.INI"},
      {"Q:\\x", CodePage::Cp850, 3, ""},   // no such drive
      {"\\Docs", CodePage::Cp850, 3, ""},  // no drive at all
      {"Docs", CodePage::Cp850, 3, ""},
      {"", CodePage::Cp850, 3, ""},
      {"E:\\" + std::string(5000, 'a'), CodePage::Cp850, 206, ""},
      {std::string("E:\\Docs\\a\0b", 11), CodePage::Cp850, 123, ""},  // no name holds a zero
  };
  for (const Case& c : cases) {
    HostPath out;
    EXPECT_EQ(DosToHost(c.dos, c.cp, out), c.rc) << c.dos;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out.view()), prefix_.path(c.host)) << c.dos;
    }
  }
}

// A target counts only if it ends at a component boundary: data/sub is a textual prefix of
// data/subway, but the next character is w, so E: is chosen over F:. The path need not exist, as
// Docs/new/file shows. A backslash inside a host name is refused, since DOS would read it as a
// separator.
TEST_F(Drives, HostToDos) {
  struct Case {
    std::string host;
    // The code page decides the bytes: the same Ä comes out as 8E in 850 and as C4 in 1252.
    CodePage cp;
    bool ok;
    std::string dos;
  } cases[] = {
      {prefix_.path("data/Docs/Long name.txt"), CodePage::Cp850, true, "E:\\Docs\\Long name.txt"},
      {prefix_.path("data"), CodePage::Cp850, true, "E:\\"},                      // E: and G: tie: lowest letter
      {prefix_.path("data/sub/x/y.txt"), CodePage::Cp850, true, "F:\\x\\y.txt"},  // longest wins
      {prefix_.path("data/subway"), CodePage::Cp850, true, "E:\\subway"},         // not inside F:
      {prefix_.path("data/Ärger/ö.txt"), CodePage::Cp850, true, "E:\\\x8Erger\\\x94.txt"},
      {prefix_.path("data/Ärger/ö.txt"), CodePage::Cp1252, true, "E:\\\xC4rger\\\xF6.txt"},
      {prefix_.path("data/./Docs//../Docs/new/file"), CodePage::Cp850, true, "E:\\Docs\\new\\file"},
      {prefix_.path("dosdevices/e:/Docs"), CodePage::Cp850, true, "E:\\Docs"},  // through the link
      {prefix_.path("drive_c/windows"), CodePage::Cp850, true, "C:\\windows"},
      {prefix_.path("elsewhere/x"), CodePage::Cp850, false, ""},  // on no drive
      {prefix_.path("data/€uro"), CodePage::Cp850, false, ""},    // 850 has no euro sign
      {prefix_.path("data/back\\slash"), CodePage::Cp850, false, ""},
      {"", CodePage::Cp850, false, ""},
      {prefix_.path("data/a") + std::string(1, '\0') + "b", CodePage::Cp850, false, ""},
  };
  for (const Case& c : cases) {
    Text<300> out;
    EXPECT_EQ(HostToDos(c.host, c.cp, out), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(std::string(out.view()), c.dos) << c.host;
    }
  }
}

TEST_F(Drives, HostToDosOfARelativePathAndTooSmallAResult) {
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow. The checks in between are EXPECTs, which let the function run
  // on to that last chdir.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(prefix_.path("data/Docs").c_str()), 0);
  Text<300> out;
  EXPECT_TRUE(HostToDos("a.txt", CodePage::Cp850, out));
  EXPECT_EQ(std::string(out.view()), "E:\\Docs\\a.txt");
  // "E:\Docs\a.txt" has 13 characters and cannot fit. The call must then fail and leave the result
  // empty, not cut short.
  Text<8> small;
  EXPECT_FALSE(HostToDos("a.txt", CodePage::Cp850, small));
  EXPECT_TRUE(small.empty());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Drives, AWineStyleRootDriveHoldsEverythingElse) {
  // The target "/" already ends in a slash, unlike the others, so the rest of the path must be
  // joined without losing or doubling a separator. Being the shortest target, it takes only what
  // no other drive holds.
  prefix_.MapDrive('z', "/");
  struct Case {
    std::string host;
    std::string dos;
  } cases[] = {
      {"/etc/hostname", "Z:\\etc\\hostname"},
      {"/", "Z:\\"},
      {prefix_.path("data/Docs"), "E:\\Docs"},  // a longer target still wins
  };
  for (const Case& c : cases) {
    Text<300> out;
    EXPECT_TRUE(HostToDos(c.host, CodePage::Cp850, out)) << c.host;
    EXPECT_EQ(std::string(out.view()), c.dos) << c.host;
  }
  HostPath host;
  // Going down and up again must give "/etc", not "//etc".
  ASSERT_EQ(DosToHost("Z:\\ETC\\..\\etc", CodePage::Cp850, host), 0u);
  EXPECT_EQ(std::string(host.view()), "/etc");
}

TEST_F(Drives, DriveDirNeedsALiveLink) {
  HostPath d;
  // Mapped as 'e' and asked for as 'E': the letter's case does not matter, and the relative link
  // comes back as a full path.
  EXPECT_TRUE(DriveDir('E', d));
  EXPECT_EQ(std::string(d.view()), prefix_.path("data"));
  prefix_.MapDrive('h', prefix_.path("gone"));
  // Removes the target and leaves the link dangling, so H: has a mapping but no directory.
  RemoveTree(prefix_.path("gone"));
  EXPECT_FALSE(DriveDir('h', d));
  EXPECT_FALSE(DriveDir('1', d));
  // Z: is mapped only in another test, whose prefix is not shared with this one.
  EXPECT_FALSE(DriveDir('z', d));
}

}  // namespace
