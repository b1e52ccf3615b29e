// Requests served end to end by the real programs on a temporary prefix
// (kel files, keldmn stages, KELHUB.CMD copies, a stand-in editor edits,
// KELHUB.CMD writes back), for the files whose names or places trip up a
// helper that guesses: short names with dots before the slot digit, and long
// paths that are, or run through, symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/casename.h"
#include "support/roadprefix.h"

namespace {

class CopyRoad : public RoadPrefix {
 protected:
  // Files a request of the editor and waits for its outcome (slot 1's).
  std::string Serve(const std::string& longDos) {
    File(longDos);
    return OutcomeOf(1);
  }

  // Nothing of the request is left: nothing in the drive root but what the
  // test put there, nothing under run/copies once the helper, which records
  // the outcome before it clears its notes, has ended (waited for, at most 10 s).
  void ExpectNothingLeft(std::vector<std::string> rootHas) {
    for (int i = 0; i < 200 && !DirEntries(prefix_.path("run/copies")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> root = DirEntries(docs_);
    rootHas.push_back("Reports");
    std::sort(root.begin(), root.end());
    std::sort(rootHas.begin(), rootHas.end());
    EXPECT_EQ(root, rootHas);
    EXPECT_EQ(DirEntries(prefix_.path("run/copies")), std::vector<std::string>{});
  }

  std::string Log() { return ReadWholeFile(prefix_.path("log/kelhub.log")); }
};

// A long file in the drive root and the short path the daemon gives it in
// slot 1: the first characters of the whole file name, dots included, the
// slot digit, a dot and the name's second dot-separated piece.
struct NameCase {
  const char* name;
  const char* longName;
  const char* shortDos;
};

const NameCase kNames[] = {
    {"DotInTheBase", "J.Smith letter.txt", "E:\\JSmithl1.txt"},
    {"DotsEverywhere", "a.b.c.d.e.f.g.h.txt", "E:\\abcdefg1.txt"},
    {"LeadingDot", ".hidden start name.txt", "E:\\hiddens1.txt"},
    {"DigitBeforeADot", "x2.0 draft notes.txt", "E:\\x20draf1.txt"},
    {"DotLastInTheBase", "Report.final.version.txt", "E:\\Reportf1.txt"},
    {"Plain", "Quarterly report.txt", "E:\\Quarter1.txt"},
};

class ShortNames : public CopyRoad, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ShortNames, EachIsServedUnderItsOwnTicket) {
  const NameCase& c = GetParam();
  const std::string doc = docs_ + "/" + c.longName;
  WriteFile(doc, "text\r\n");
  EXPECT_EQ(Serve(std::string("E:\\") + c.longName), "written back\n") << Log();
  EXPECT_EQ(Ran(), std::string(c.shortDos) + "\n");  // ran on the short copy
  EXPECT_EQ(ReadWholeFile(doc), "text\r\nedited\r\n");
  ExpectNothingLeft({c.longName});
}

INSTANTIATE_TEST_SUITE_P(Names, ShortNames, ::testing::ValuesIn(kNames), CaseName());

// A long path that is a symbolic link, or runs through a linked folder: the
// file the link names is copied and gets the edit; the link stays a link.
struct LinkCase {
  const char* name;
  const char* longDos;
  const char* linkInRoot;  // the link, in the drive root
  const char* target;      // what it points at (relative: to the root)
  const char* realFile;    // the file the long path names, from the prefix
};

const LinkCase kLinks[] = {
    {"LinkToAFile", "E:\\link to file.txt", "link to file.txt", "real file.txt", "docs/real file.txt"},
    {"LinkedFolder", "E:\\Linked\\Note book.txt", "Linked", "", "elsewhere/Note book.txt"},
};

class LinkedLongPaths : public CopyRoad, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedLongPaths, EditArrivesInTheFileTheLinkNames) {
  const LinkCase& c = GetParam();
  const std::string real = prefix_.path(c.realFile);
  WriteFile(real, "text\r\n");
  // An empty target: the folder of the real file, by its absolute path.
  const std::string target = *c.target ? c.target : real.substr(0, real.rfind('/'));
  const std::string link = docs_ + "/" + c.linkInRoot;
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(Serve(c.longDos), "written back\n") << Log();
  EXPECT_EQ(ReadWholeFile(real), "text\r\nedited\r\n");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char to[4096];
  ssize_t n = readlink(link.c_str(), to, sizeof to);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(to, static_cast<std::size_t>(n)), target);
  std::vector<std::string> root = {c.linkInRoot};
  if (*c.target) root.push_back(c.target);
  ExpectNothingLeft(root);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedLongPaths, ::testing::ValuesIn(kLinks), CaseName());

}  // namespace
