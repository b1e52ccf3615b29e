// Tests of the code pages: the tables against the shared table file, the
// lossless 1252 decoding, refusals, and the letter pairs used to match names.
#include "platform/host/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/codepage_table.h"

namespace {

// Every row of the table file: code point, 1252 byte and exact/fit of each page.
TEST(CodePage, MatchesTheTableFile) {
  std::vector<CodePageRow> rows;
  std::string error;
  ASSERT_TRUE(LoadCodePageTable(KEL_SOURCE_DIR "/tests/data/codepages.tsv", &rows, &error)) << error;
  for (const CodePageRow& row : rows) {
    unsigned char b = static_cast<unsigned char>(row.oem);
    struct {
      CodePage cp;
      const CodePageRow::Page& page;
    } pages[] = {{CodePage::Cp850, row.cp850}, {CodePage::Cp437, row.cp437}};
    for (const auto& p : pages) {
      EXPECT_EQ(CodePointOf(p.cp, b), p.page.point) << "byte " << row.oem;
      bool exact = false;
      EXPECT_EQ(OemToAnsiByte(p.cp, b, &exact), p.page.ansi) << "byte " << row.oem;
      EXPECT_EQ(exact, p.page.exact) << "byte " << row.oem;
    }
  }
  EXPECT_EQ(rows.size(), 128u);
}

TEST(CodePage, LowerHalfIsTheSameEverywhere) {
  for (unsigned b = 0; b < 0x80; ++b) {
    for (CodePage cp : {CodePage::Cp850, CodePage::Cp437, CodePage::Cp1252}) {
      EXPECT_EQ(CodePointOf(cp, static_cast<unsigned char>(b)), b);
    }
    bool exact = false;
    EXPECT_EQ(OemToAnsiByte(CodePage::Cp850, static_cast<unsigned char>(b), &exact), b);
    EXPECT_TRUE(exact);
  }
}

// Every byte of every page decodes to UTF-8 and encodes back to itself; for
// 1252 that includes the five undefined bytes.
TEST(CodePage, EveryByteRoundTrips) {
  for (CodePage cp : {CodePage::Cp850, CodePage::Cp437, CodePage::Cp1252}) {
    for (unsigned b = 0; b < 256; ++b) {
      char byte = static_cast<char>(b);
      Text<8> utf8;
      ASSERT_TRUE(DecodeToUtf8(cp, std::string_view(&byte, 1), utf8));
      Text<8> back;
      ASSERT_TRUE(EncodeFromUtf8(cp, utf8.view(), back)) << "byte " << b;
      ASSERT_EQ(back.view(), std::string_view(&byte, 1)) << "byte " << b;
    }
  }
}

TEST(CodePage, UndefinedBytesOf1252DecodeToTheirControlCharacters) {
  for (unsigned b : {0x81u, 0x8Du, 0x8Fu, 0x90u, 0x9Du}) {
    EXPECT_EQ(CodePointOf(CodePage::Cp1252, static_cast<unsigned char>(b)), b);
  }
  EXPECT_EQ(CodePointOf(CodePage::Cp1252, 0x80), 0x20ACu);  // euro sign
  EXPECT_EQ(CodePointOf(CodePage::Cp1252, 0x9F), 0x178u);
}

TEST(CodePage, KnownTexts) {
  Text<32> utf8;
  ASSERT_TRUE(DecodeToUtf8(CodePage::Cp850, "\x84rger \x99l", utf8));
  EXPECT_EQ(utf8.view(), "ärger Öl");
  Text<32> oem;
  ASSERT_TRUE(EncodeFromUtf8(CodePage::Cp850, "Größe", oem));
  EXPECT_EQ(oem.view(),
            "Gr\x94\xE1"
            "e");
  Text<32> ansi;
  ASSERT_TRUE(EncodeFromUtf8(CodePage::Cp1252, "Größe €", ansi));
  EXPECT_EQ(ansi.view(),
            "Gr\xF6\xDF"
            "e \x80");
}

TEST(CodePage, RefusesWhatThePageLacks) {
  struct Case {
    CodePage cp;
    const char* utf8;
    char32_t bad;
  } cases[] = {
      {CodePage::Cp850, "a€b", 0x20AC},                                    // no euro sign in 850
      {CodePage::Cp437, "Á", 0xC1},                                        // no A acute in 437
      {CodePage::Cp1252, "╔", 0x2554},                                     // no box drawing in 1252
      {CodePage::Cp850, "日本", 0x65E5},    {CodePage::Cp850, "\xC3", 0},  // cut UTF-8 sequence
      {CodePage::Cp850, "\xC0\x80", 0},                                    // overlong form
      {CodePage::Cp850, "\xED\xA0\x80", 0},                                // surrogate
      {CodePage::Cp850, "\xFF", 0},
  };
  for (const Case& c : cases) {
    Text<16> out;
    char32_t bad = 0xFFFFFFFF;
    EXPECT_FALSE(EncodeFromUtf8(c.cp, c.utf8, out, &bad)) << c.utf8;
    EXPECT_EQ(bad, c.bad) << c.utf8;
  }
}

TEST(CodePage, ReportsNoRoomWithoutCuttingACharacter) {
  Text<3> out;
  EXPECT_FALSE(DecodeToUtf8(CodePage::Cp850, "a\x84\x84", out));
  EXPECT_EQ(out.view(), "a\xC3\xA4");
  Text<2> small;
  char32_t bad = 1;
  EXPECT_FALSE(EncodeFromUtf8(CodePage::Cp850, "abc", small, &bad));
  EXPECT_EQ(bad, 0u);
}

TEST(CodePage, UpperCaseByLetterPairs) {
  struct Case {
    CodePage cp;
    unsigned char in, out;
  } cases[] = {
      {CodePage::Cp850, 'a', 'A'},    {CodePage::Cp850, 'z', 'Z'},   {CodePage::Cp850, 'A', 'A'},
      {CodePage::Cp850, '1', '1'},    {CodePage::Cp850, 0x84, 0x8E},  // ä Ä
      {CodePage::Cp850, 0x82, 0x90},                                  // é É
      {CodePage::Cp850, 0x85, 0xB7},                                  // à À
      {CodePage::Cp850, 0xC6, 0xC7},                                  // ã Ã
      {CodePage::Cp850, 0xE7, 0xE8},                                  // þ Þ
      {CodePage::Cp850, 0x8E, 0x8E},                                  // Ä stays
      {CodePage::Cp850, 0x98, 0x98},                                  // ÿ: no Ÿ in 850
      {CodePage::Cp850, 0xE1, 0xE1},                                  // ß has no single partner
      {CodePage::Cp850, 0xD5, 0xD5},                                  // dotless i is no pair of I
      {CodePage::Cp437, 0x84, 0x8E},                                  // ä Ä
      {CodePage::Cp437, 0x85, 0x85},                                  // à: no À in 437
      {CodePage::Cp437, 0xE5, 0xE4},                                  // σ Σ
      {CodePage::Cp437, 0xED, 0xE8},                                  // φ Φ
      {CodePage::Cp1252, 0xE4, 0xC4},                                 // ä Ä
      {CodePage::Cp1252, 0xFF, 0x9F},                                 // ÿ Ÿ
      {CodePage::Cp1252, 0x9A, 0x8A},                                 // š Š
      {CodePage::Cp1252, 0xF7, 0xF7},                                 // ÷
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpperByCodePage(c.cp, c.in), c.out) << std::hex << unsigned(c.in);
  }
}

// Names match without regard to case by the page's letter pairs, or by the
// ASCII letters alone; either way the texts are of one length and a letter
// never matches a letter of another kind (a and an accented a).
TEST(CodePage, SameIgnoringCaseByLetterPairsOrByAsciiLettersAlone) {
  struct Case {
    CodePage cp;
    std::string a, b;
    bool byPairs, byAscii;
  } cases[] = {
      {CodePage::Cp1252, "KelHubClass", "KELHUBCLASS", true, true},
      {CodePage::Cp1252, "Kel-Hub", "kel-hub", true, true},
      {CodePage::Cp1252, "\xE4pfel", "\xC4PFEL", true, false},  // äpfel, ÄPFEL
      {CodePage::Cp850, "\x84pfel", "\x8EPFEL", true, false},   // the same in 850
      {CodePage::Cp850, "p\x83te", "PATE", false, false},       // pâte is no pate
      {CodePage::Cp1252, "@[`{", "@[`{", true, true},           // the bytes around the letters stay
      {CodePage::Cp1252, "@", "`", false, false},
      {CodePage::Cp1252, "[", "{", false, false},
      {CodePage::Cp1252, "App1", "App1 ", false, false},
      {CodePage::Cp1252, "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(SameIgnoringCase(c.cp, c.a, c.b), c.byPairs);
    EXPECT_EQ(SameIgnoringCase(c.cp, c.b, c.a), c.byPairs);
    EXPECT_EQ(SameIgnoringAsciiCase(c.a, c.b), c.byAscii);
  }
  EXPECT_EQ(AsciiUpper('a'), 'A');
  EXPECT_EQ(AsciiUpper('z'), 'Z');
  EXPECT_EQ(AsciiUpper('`'), '`');
  EXPECT_EQ(AsciiUpper('{'), '{');
  EXPECT_EQ(AsciiLower('A'), 'a');
  EXPECT_EQ(AsciiLower('@'), '@');
  EXPECT_EQ(AsciiLower('['), '[');
  EXPECT_EQ(AsciiUpper('\xE4'), '\xE4');
}

TEST(CodePage, OemCodePageFromTheEnvironment) {
  const char* old = std::getenv("KELHUB_OEMCP");
  std::string saved = old ? old : "";
  unsetenv("KELHUB_OEMCP");
  EXPECT_EQ(OemCodePage(), CodePage::Cp850);
  setenv("KELHUB_OEMCP", "437", 1);
  EXPECT_EQ(OemCodePage(), CodePage::Cp437);
  setenv("KELHUB_OEMCP", "1252", 1);
  EXPECT_EQ(OemCodePage(), CodePage::Cp850);
  if (old) {
    setenv("KELHUB_OEMCP", saved.c_str(), 1);
  } else {
    unsetenv("KELHUB_OEMCP");
  }
}

}  // namespace
