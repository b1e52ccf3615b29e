// Tests of the line table: loading, keyValue, the saved form, the kept lines
// behind the first blank line and the text operations.
#include "slotfile/linetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host/lockfile.h"
#include "platform/host/oserr.h"
#include "tests/support/casename.h"
#include "tests/support/tempprefix.h"

namespace {

// Runs the line table through load, key lookups and save on a real file and compares the saved
// bytes exactly. An Op is one keyValue call with the answer it must give, a Case is a whole file
// before and after such calls, and Cycle plays them. The table is state shared by the free
// functions, so loadTable must come before keyValue, and saveTable before clearTable. Other tests
// look at what a save does to the directory, a symbolic link and the lock. The text operations are
// called directly, without a file.
struct Op {
  std::string key, value, result;
};

struct Case {
  const char* name;
  std::string before;  // the file's bytes before the cycle
  std::vector<Op> ops;
  std::string after;  // the file's bytes after the save
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

class LineTableTest : public ::testing::Test {
 protected:
  // Rows left over from one test would answer lookups in the next, so the table is emptied on both
  // sides of a test.
  void SetUp() override { clearTable(); }
  void TearDown() override { clearTable(); }

  // One load-change-save cycle of the tools over kelhub.ini in a temporary
  // current directory; the saved bytes come back.
  std::string Cycle(const std::string& before, const std::vector<Op>& ops) {
    WriteFile(dir_ / "kelhub.ini", before);
    // loadTable gets a bare file name, so the current directory decides which file is meant; the
    // old one comes back when cwd goes out of scope.
    ScopedCwd cwd(dir_.path());
    loadTable("kelhub.ini");
    // The calls run in order on the same table, so a later Op sees what an earlier one set or
    // added. EXPECT rather than ASSERT lets the save and the clearing follow a wrong answer.
    for (const Op& op : ops) EXPECT_EQ(std::string(keyValue(op.key, op.value).view()), op.result) << op.key;
    saveTable();
    clearTable();
    return ReadWholeFile(dir_ / "kelhub.ini");
  }

  TempDir dir_;
};

class LineTableCases : public LineTableTest, public ::testing::WithParamInterface<Case> {};

// Compares bytes, not rows, so line ends, blanks and the kept part after a blank line count as
// well.
TEST_P(LineTableCases, SavesExactBytes) {
  const Case& c = GetParam();
  EXPECT_EQ(Cycle(c.before, c.ops), c.after);
}

// "App1=" is 5 bytes, so these lines hold 5 + 295 = 300 and 5 + 1019 = 1024 bytes without their
// line end.
const std::string kLong300 = "App1=" + Repeat('x', 295);
const std::string kLine1024 = "App1=" + Repeat('y', 1019);

// An empty value reads, "/L" in either case clears, other text sets. The first row whose key
// contains the wanted one answers: App1 asked of "App10=ten" gives "ten", though an App1 row
// follows. A key found nowhere is added behind the last row but before the first blank line. CR
// ends a line and a lone LF does not, so "App1=a\nApp2=b" is one row with key App1; asking for
// App2 then adds a new row.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineTableCases,
    ::testing::Values(
        Case{"EmptyFileGetsApp1", "", {{"App1", "", ""}}, "App1=\r\n"},
        Case{"FirstContainingRowWins", "App10=ten\r\nApp1=one\r\n", {{"App1", "", "ten"}}, "App10=ten\r\nApp1=one\r\n"},
        Case{"ContainmentFindsCommentAndIgnoresCase",
             "; see app1\r\nAPP1=one\r\n",
             {{"App1", "", ""}},
             "; see app1=\r\nAPP1=one\r\n"},
        Case{"LowerCaseClearMarker",
             "[Kel-Hub]\r\nApp1=C:\\X.EXE a.txt\r\n",
             {{"App1", "/l", ""}},
             "[Kel-Hub]\r\nApp1=\r\n"},
        Case{"ClearMarkerAddsMissingKey", "[Kel-Hub]\r\n", {{"App7", "/L", ""}}, "[Kel-Hub]\r\nApp7=\r\n"},
        Case{"SetValueKeepsItsBlanks", "App1=\r\n", {{"App1", " a b ", " a b "}}, "App1= a b \r\n"},
        Case{"LoadTrimsBlanks", "App1= a b \r\n", {{"App1", "", "a b"}}, "App1=a b\r\n"},
        Case{"AddedRowAnswersTrimmedValue", "", {{"App2", " v ", "v"}}, "App2= v \r\n"},
        Case{"NormalForm",
             " \t[Kel-Hub] = junk\r\n  App1  =  v w  \r\nPause\r\n=gone\r\nDmnTimeout=60",
             {},
             "[Kel-Hub]\r\nApp1=v w\r\nPause=\r\nDmnTimeout=60\r\n"},
        Case{"ShorterContentLeavesNoTail",
             Repeat('a', 40) + "=" + Repeat('b', 255) + "\r\n",
             {{"a", "/L", ""}},
             Repeat('a', 40) + "=\r\n"},
        Case{"CtrlZEndsTheFile",
             "App1=a\r\nApp2=b\x1a"
             "App3=c\r\n",
             {{"App3", "", ""}},
             "App1=a\r\nApp2=b\r\nApp3=\r\n"},
        Case{"LoneLfIsOrdinary", "App1=a\nApp2=b\r\n", {{"App2", "", ""}}, "App1=a\nApp2=b\r\nApp2=\r\n"},
        Case{"LfAfterCrBelongsToTheLineEnd", "App1=a\r\nApp2=b\rApp3=c\r", {}, "App1=a\r\nApp2=b\r\nApp3=c\r\n"},
        Case{"LongLineKeptWhole", kLong300 + "\r\n", {{"App1", "", Repeat('x', 295)}}, kLong300 + "\r\n"},
        Case{"LineOfFullCapacity", kLine1024 + "\r\n", {}, kLine1024 + "\r\n"},
        Case{"LinesAfterBlankLineKept",
             "[Kel-Hub]\r\nApp1=x\r\n \t\r\n; notes\n\r\n  App2 = y ",
             {{"App2", "req", "req"}},
             "[Kel-Hub]\r\nApp1=x\r\nApp2=req\r\n \t\r\n; notes\n\r\n  App2 = y "},
        Case{"BlankFirstLineKeepsEverything", "\r\n[Kel-Hub]\r\n", {{"App1", "", ""}}, "App1=\r\n\r\n[Kel-Hub]\r\n"},
        Case{"BlankLastLineWithoutEnd", "App1=a\r\n   ", {}, "App1=a\r\n   "},
        Case{"KeptPartEndsAtCtrlZ", "App1=a\r\n\r\nnote\x1arest", {}, "App1=a\r\n\r\nnote"},
        Case{"SectionRowTakesValueButWritesNone", "[Kel-Hub]\r\n", {{"kel", "v", "v"}}, "[Kel-Hub]\r\n"},
        Case{"AccentedKeysMatchUpperCase",
             "\x84pp1=x\r\n",
             {{"\x8e"
               "PP1",
               "", "x"}},
             "\x84pp1=x\r\n"},
        Case{"SetValueCutAt255",
             "App1=\r\n",
             {{"App1", Repeat('v', 300), Repeat('v', 255)}},
             "App1=" + Repeat('v', 255) + "\r\n"}),
    CaseName());

// A set value is answered and saved with its blanks; trimming happens at loading. The second cycle
// changes nothing itself, yet its save writes the trimmed "r" back to the file.
TEST_F(LineTableTest, ValueSetWithBlanksIsTrimmedByTheNextLoad) {
  EXPECT_EQ(Cycle("App1=\r\n", {{"App1", "  r  ", "  r  "}}), "App1=  r  \r\n");
  EXPECT_EQ(Cycle("App1=  r  \r\n", {{"App1", "", "r"}}), "App1=r\r\n");
}

// 5 + 293 + 2 bytes go in and 5 + 113 + 2 come out. If the save left the old length in place, the
// tail of the 300 bytes would still follow the new line.
TEST_F(LineTableTest, ThreeHundredBytesSavedAsOneHundredTwenty) {
  std::string before = "App1=" + Repeat('x', 293) + "\r\n";
  ASSERT_EQ(before.size(), 300u);
  std::string value = Repeat('y', 113);
  std::string after = Cycle(before, {{"App1", value, value}});
  EXPECT_EQ(after.size(), 120u);
  EXPECT_EQ(after, "App1=" + value + "\r\n");
}

TEST_F(LineTableTest, SaveLeavesNoOtherFileThanItsLock) {
  Cycle("[Kel-Hub]\r\nApp1=\r\n", {{"App1", "req", "req"}});
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // The directory iterator gives names in no fixed order. The lock file staying behind after the
  // save is expected; a leftover working file would fail the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kelhub.ini", "kelhub.ini.lock"}));
}

TEST_F(LineTableTest, SymbolicLinkStaysALink) {
  std::filesystem::create_directory(dir_ / "real");
  WriteFile(dir_ / "real" / "slots.ini", "App1=\r\n");
  // The target is relative to the link's own directory. A save that renamed a new file over
  // kelhub.ini would replace the link and leave real/slots.ini unchanged; both are checked below.
  std::filesystem::create_symlink("real/slots.ini", dir_ / "kelhub.ini");
  {
    ScopedCwd cwd(dir_.path());
    loadTable("kelhub.ini");
    keyValue("App1", "req");
    saveTable();
    clearTable();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "kelhub.ini"));
  EXPECT_EQ(ReadWholeFile(dir_ / "real" / "slots.ini"), "App1=req\r\n");
}

TEST_F(LineTableTest, LockHeldFromLoadToSave) {
  WriteFile(dir_ / "kelhub.ini", "App1=\r\n");
  ScopedCwd cwd(dir_.path());
  loadTable("kelhub.ini");
  // The full path of the same file that loadTable opened by its bare name, so both sides must
  // arrive at one lock.
  std::string host = (dir_ / "kelhub.ini").string();
  SlotLock other;
  // The lock taken by loadTable is still held, and it shuts out a second holder even within the
  // same process. After saveTable the same call must succeed, which shows that the save gives the
  // lock back.
  EXPECT_EQ(SlotLockAcquire(host.c_str(), &other, 50), unsigned{ERROR_LOCK_VIOLATION});
  saveTable();
  EXPECT_EQ(SlotLockAcquire(host.c_str(), &other, 50), 0u);
  // The second attempt succeeded, so other now owns the lock and has to release it.
  SlotLockRelease(&other);
}

TEST(TextOperations, TrimRemovesCodesUpTo32) {
  // The lengths 5 and 4 are needed because the texts contain zero bytes; without them the first
  // string would be empty and the last would lose its zero.
  std::string s = std::string("\x00\x01\x1f \t", 5) + "a b" + std::string("\r\n \x00", 4);
  EXPECT_EQ(trimText(s), "a b");
  // 21h is the first code above the blank and stays, as does 7Fh: trimming goes by code value, not
  // by whether a character is printable.
  EXPECT_EQ(trimText(std::string("\x21x\x7f")), "\x21x\x7f");
  EXPECT_EQ(trimText(" \t\r\n"), "");
}

TEST(TextOperations, UpperCharTable) {
  // Every code that changes, from the OS/2 code pages' letters.
  const std::vector<std::pair<int, int>> changes = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x85, 0x41}, {0x86, 0x8F}, {0x87, 0x80},
      {0x88, 0x45}, {0x89, 0x45}, {0x8A, 0x45}, {0x8B, 0x49}, {0x8C, 0x49}, {0x8D, 0x49}, {0x91, 0x92},
      {0x93, 0x4F}, {0x94, 0x99}, {0x95, 0x4F}, {0x96, 0x55}, {0x97, 0x55}, {0x98, 0x59}, {0xA0, 0x41},
      {0xA1, 0x49}, {0xA2, 0x4F}, {0xA3, 0x55}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}};
  int expected[256];
  // Starts from plain ASCII, where a to z lose 32 and other codes map to themselves; the list then
  // overrides its entries. A code missing from the list must therefore come back unchanged.
  for (int c = 0; c < 256; ++c) expected[c] = (c >= 'a' && c <= 'z') ? c - 32 : c;
  for (auto [from, to] : changes) expected[from] = to;
  for (int c = 0; c < 256; ++c) EXPECT_EQ(upperChar(static_cast<unsigned char>(c)), expected[c]) << std::hex << c;
  EXPECT_EQ(std::string(upperText("app\x81x").view()), "APP\x9aX");
}

}  // namespace
