// Requests served end to end by the real programs on a temporary prefix
// (kel files, keldmn stages, KELHUB.CMD copies, a stand-in editor edits,
// KELHUB.CMD writes back), for the files whose names or places trip up a
// helper that guesses: short names with dots before the slot digit, and long
// paths that are, or run through, symbolic links.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
  // test put there, nothing under run/copies.
  void ExpectNothingLeft(std::vector<std::string> rootHas) {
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
    {"DotInTheBase", "J.Smith letter.txt", "E:\\J.Smith1.Smithletter"},
    {"DotsEverywhere", "a.b.c.d.e.f.g.h.txt", "E:\\a.b.c.d1.b"},
    {"LeadingDot", ".hidden start name.txt", "E:\\.hidden1.txt"},
    {"DigitBeforeADot", "x2.0 draft notes.txt", "E:\\x2.0dra1.0draftnotes"},
    {"DotLastInTheBase", "Report.final.version.txt", "E:\\Report.1.final"},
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

}  // namespace
