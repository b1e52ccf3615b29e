// Tests of the slot copy script KELHUB.CMD and its helper, run as real
// processes on a temporary prefix: the copy under the short name, the
// write-back by its rules, and that nothing is ever lost.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/childrun.h"
#include "support/copyfixture.h"
#include "support/tempprefix.h"

namespace {

// Each test stages a copy with stage(), changes the short or the long file as a program or another
// user would, runs writeBack(), and then checks both files and the directories around them. Both
// helpers name the same pair of paths, so a write-back concerns the copy that the staging before
// it made. SetUp lays out the long file afresh for each test. Tests that leave out the staging, or
// do it twice, cover a short file with no copy behind it and an edit still waiting.
class KelhubCmd : public CopyFixture {
 protected:
  void SetUp() override { LayOut("Sub Dir/Long name f\xC3\xBCr.txt", "Longnam1.txt", "original\r\n", 0640); }

  ChildRun script(const std::vector<std::string>& args) { return Script(args); }
  // The staging form: the long path's words as separate arguments.
  ChildRun stage() { return script({"/K", "E:\\Sub", "Dir\\Long", "name", "f\xC3\xBCr.txt", "E:\\Longnam1.txt"}); }
  // Unlike the staging form, this passes the long path as one argument, spaces included.
  ChildRun writeBack() { return script({"/L", "E:\\Sub Dir\\Long name f\xC3\xBCr.txt", "E:\\Longnam1.txt"}); }

  bool exists(const std::string& p) { return PathExists(p); }
  // Files in the drive's root other than the long file's folder.
  std::vector<std::string> rootEntries() {
    std::vector<std::string> out;
    // The -A makes ls list dot files too, so a hidden temporary would also show up.
    ChildRun r = RunChild("/bin/ls", {"ls", "-A", docs_}, {});
    std::string name;
    for (char c : r.out) {
      if (c == '\n') {
        if (name != "Sub Dir") out.push_back(name);
        name.clear();
      } else {
        name += c;
      }
    }
    return out;
  }
};

TEST_F(KelhubCmd, CopyThenWriteBackOfAnEditedCopy) {
  ChildRun r = stage();
  ASSERT_TRUE(r.exited && r.code == 0) << r.err;
  EXPECT_EQ(ReadWholeFile(shortFile_), "original\r\n");
  EXPECT_EQ(rootEntries(), std::vector<std::string>{"Longnam1.txt"});  // no temporary left behind

  // The mode asked for here differs from the long file's 0640, so the permission check below can
  // tell whose mode was kept.
  WriteFile(shortFile_, "edited\r\n", 0600);
  r = writeBack();
  ASSERT_TRUE(r.exited && r.code == 0) << r.err;
  EXPECT_EQ(ReadWholeFile(longFile_), "edited\r\n");
  EXPECT_FALSE(exists(shortFile_));
  struct stat st;
  ASSERT_EQ(stat(longFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the long file keeps its permissions
  EXPECT_TRUE(rootEntries().empty());
}

TEST_F(KelhubCmd, UnchangedCopyIsOnlyRemoved) {
  ASSERT_EQ(stage().code, 0);
  struct stat before, after;
  ASSERT_EQ(stat(longFile_.c_str(), &before), 0);
  ASSERT_EQ(writeBack().code, 0);
  ASSERT_EQ(stat(longFile_.c_str(), &after), 0);
  // A new file renamed over the long one would have another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_FALSE(exists(shortFile_));
}

TEST_F(KelhubCmd, LongFileEditedMeanwhileIsNotOverwritten) {
  ASSERT_EQ(stage().code, 0);
  // Both files now differ from the original and from each other, so neither edit may be dropped:
  // the long file stays and the copy's edit gets a name of its own.
  WriteFile(longFile_, "edited elsewhere\r\n");
  WriteFile(shortFile_, "edited in the copy\r\n");
  ASSERT_EQ(writeBack().code, 0);
  EXPECT_EQ(ReadWholeFile(longFile_), "edited elsewhere\r\n");
  EXPECT_FALSE(exists(shortFile_));
  ChildRun ls = RunChild("/bin/ls", {"ls", docs_ + "/Sub Dir"}, {});
  // This has to stop the test: without a match, the substr below would start past the end and
  // throw.
  ASSERT_NE(ls.out.find("Long name f\xC3\xBCr (edited "), std::string::npos) << ls.out;
  std::size_t at = ls.out.find("(edited ");
  // Steps back from "(edited " over the 15 bytes of the name before it (the ü takes two) to where
  // the file name starts.
  std::string kept = ls.out.substr(at - std::string("Long name f\xC3\xBCr ").size());
  kept = kept.substr(0, kept.find('\n'));
  // The stamp varies from run to run, so only the length is compared: 15 + 24 + 4 = 43 bytes.
  EXPECT_EQ(kept.size(), std::string("Long name f\xC3\xBCr (edited 20261216-101010).txt").size());
  EXPECT_EQ(ReadWholeFile(docs_ + "/Sub Dir/" + kept), "edited in the copy\r\n");
}

TEST_F(KelhubCmd, ForeignFileAtTheShortPathIsMovedAsideAndPutBack) {
  WriteFile(shortFile_, "somebody else's file\r\n");
  ASSERT_EQ(stage().code, 0);
  EXPECT_EQ(ReadWholeFile(shortFile_), "original\r\n");
  WriteFile(shortFile_, "edited\r\n");
  ASSERT_EQ(writeBack().code, 0);
  EXPECT_EQ(ReadWholeFile(longFile_), "edited\r\n");
  EXPECT_EQ(ReadWholeFile(shortFile_), "somebody else's file\r\n");
}

TEST_F(KelhubCmd, ShortFileNotMadeByAStagingIsKeptNotWrittenBack) {
  WriteFile(shortFile_, "not ours\r\n");
  ChildRun r = writeBack();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(longFile_), "original\r\n");
  EXPECT_FALSE(exists(shortFile_));
  ChildRun ls = RunChild("/bin/ls", {"ls", prefix_.path("run/displaced")}, {});
  // The kept file is named after its DOS path in capitals, with the colon and the backslash each
  // turned into an underscore; more follows the last dot.
  EXPECT_NE(ls.out.find("E__LONGNAM1.TXT."), std::string::npos) << ls.out;
}

TEST_F(KelhubCmd, EarlierCopyNeverWrittenBackIsWrittenBackFirst) {
  ASSERT_EQ(stage().code, 0);
  WriteFile(shortFile_, "edit of the first request\r\n");
  // The same slot is staged again without a write-back between.
  ASSERT_EQ(stage().code, 0);
  // The second staging first saves the pending edit to the long file and then copies from there,
  // so both files end up holding it.
  EXPECT_EQ(ReadWholeFile(longFile_), "edit of the first request\r\n");
  EXPECT_EQ(ReadWholeFile(shortFile_), "edit of the first request\r\n");
}

TEST_F(KelhubCmd, MissingLongFileFailsWithAMessageAndMakesNothing) {
  ChildRun r = script({"/K", "E:\\No", "such.txt", "E:\\Nosuch1.txt"});
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(docs_ + "/Nosuch1.txt"));
  EXPECT_NE(ReadWholeFile(prefix_.path("log/kelhub.log")).find("cannot read"), std::string::npos);
}

TEST_F(KelhubCmd, HelpAndBadUsage) {
  ChildRun help = RunChild(std::string(KEL_BIN_DIR) + "/kelcopy", {"kelcopy", "--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: kelcopy hub /K"), std::string::npos);
  // The script has to hand on the helper's exit code 2 and its error output.
  ChildRun bad = script({"/X", "a", "b"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("usage"), std::string::npos);
}

}  // namespace
