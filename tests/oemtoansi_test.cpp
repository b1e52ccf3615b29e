// Tests of OemToAnsi: every byte of code pages 850 and 437 against the code
// page table file, the choice of page by KELHUB_OEMCP, and the conversion in
// place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win16/win16.h"
#include "tests/support/codepage_table.h"

namespace {

// The 1252 byte of every OEM byte by the table file (bytes below 80h map to
// themselves).
struct Expected {
  unsigned char cp850[256];
  unsigned char cp437[256];
};

bool LoadTable(Expected* e, std::string* error) {
  for (unsigned b = 0; b < 256; ++b) e->cp850[b] = e->cp437[b] = static_cast<unsigned char>(b);
  std::vector<CodePageRow> rows;
  if (!LoadCodePageTable(KEL_SOURCE_DIR "/tests/data/codepages.tsv", &rows, error)) return false;
  for (const CodePageRow& r : rows) {
    e->cp850[r.oem] = static_cast<unsigned char>(r.cp850.ansi);
    e->cp437[r.oem] = static_cast<unsigned char>(r.cp437.ansi);
  }
  return true;
}

// Bytes 1 to 255 in order (a zero would end the text).
std::string AllBytes() {
  std::string s;
  for (unsigned b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

std::string Convert(const std::string& src) {
  std::string dst(src.size() + 2, '\x7f');
  OemToAnsi(src.c_str(), dst.data());
  EXPECT_EQ(dst[src.size()], '\0');
  EXPECT_EQ(dst[src.size() + 1], '\x7f') << "wrote past the text";
  dst.resize(src.size());
  return dst;
}

class OemToAnsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(LoadTable(&table_, &error)) << error;
    const char* old = std::getenv("KELHUB_OEMCP");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
  }
  void TearDown() override {
    if (hadOld_)
      setenv("KELHUB_OEMCP", old_.c_str(), 1);
    else
      unsetenv("KELHUB_OEMCP");
  }
  std::string Expect(const unsigned char* map) const {
    std::string s;
    for (unsigned b = 1; b < 256; ++b) s.push_back(static_cast<char>(map[b]));
    return s;
  }
  Expected table_{};
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(OemToAnsiTest, EveryByteByTheTable) {
  struct {
    const char* oemcp;  // nullptr: unset
    const unsigned char* map;
  } cases[] = {
      {nullptr, table_.cp850},
      {"850", table_.cp850},
      {"437", table_.cp437},
      {"1252", table_.cp850},  // not an OEM page this system knows: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oemcp ? c.oemcp : "unset");
    if (c.oemcp)
      setenv("KELHUB_OEMCP", c.oemcp, 1);
    else
      unsetenv("KELHUB_OEMCP");
    std::string got = Convert(AllBytes());
    std::string want = Expect(c.map);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i])) << "OEM byte " << i + 1;
  }
}

TEST_F(OemToAnsiTest, InPlace) {
  for (const char* cp : {"850", "437"}) {
    SCOPED_TRACE(cp);
    setenv("KELHUB_OEMCP", cp, 1);
    std::string s = AllBytes();
    OemToAnsi(s.c_str(), s.data());
    EXPECT_EQ(s, Expect(std::string(cp) == "437" ? table_.cp437 : table_.cp850));
  }
}

TEST_F(OemToAnsiTest, ProgramCommandKeepsItsLength) {
  unsetenv("KELHUB_OEMCP");
  // "C:\APPS\EDIT.EXE  E:\Grn1.txt" with an OEM 850 u-umlaut (81h) and a box
  // character that 1252 lacks (B3h, a stand-in byte).
  std::string cmd = "C:\\APPS\\EDIT.EXE  E:\\Gr\x81n\xB3.txt";
  EXPECT_EQ(Convert(cmd),
            "C:\\APPS\\EDIT.EXE  E:\\Gr\xFCn" + std::string(1, static_cast<char>(table_.cp850[0xB3])) + ".txt");
  EXPECT_EQ(Convert(""), "");
}

}  // namespace
