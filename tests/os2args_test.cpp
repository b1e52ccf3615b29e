// Tests of the command-line helpers of OS/2-side programs: UTF-8 arguments to
// code-page text (refusing what the page lacks) and the rebuilt argument text.
#include "platform/host/os2args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passes UTF-8 argument lists to CommandTextFromArgv and ArgsToCodePage and compares the code-page
// bytes, or the words on stderr, with what is expected. Argv owns the strings and lends out a
// null-terminated pointer array like the one main receives, so its words must not change once it
// is built. The program name stands at index 0 and is left out of the results.
struct Argv {
  explicit Argv(std::vector<std::string> a) : words(std::move(a)) {
    for (auto& w : words) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char* const* argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

TEST(CommandText, JoinedAsOs2WouldHandIt) {
  // An argument with a blank gets quotes around it, unless it begins with one. Inner quotes are
  // not escaped.
  struct Case {
    std::vector<std::string> args;  // after the program name, UTF-8
    CodePage cp;
    std::string text;  // bytes of cp
  } cases[] = {
      {{"C:\\X.EXE", "E:\\a  b.txt"}, CodePage::Cp850, "C:\\X.EXE \"E:\\a  b.txt\""},
      {{"/C", "/MIN", "KELD.CMD"}, CodePage::Cp850, "/C /MIN KELD.CMD"},
      {{"\"E:\\a b\" c"}, CodePage::Cp850, "\"E:\\a b\" c"},  // begins with a quote: as it is
      {{"a\tb"}, CodePage::Cp850, "a\tb"},                    // a tab is no blank
      {{"a \"q\" b"}, CodePage::Cp850, "\"a \"q\" b\""},
      {{"x", "", "y"}, CodePage::Cp850, "x  y"},  // empty keeps its separator
      {{"x", ""}, CodePage::Cp850, "x "},
      {{}, CodePage::Cp850, ""},
      {{"Ärger.txt"}, CodePage::Cp850, "\x8Erger.txt"},
      {{"Ärger.txt", "€ 5"}, CodePage::Cp1252, "\xC4rger.txt \"\x80 5\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Argv a(words);
    Text<512> out;
    EXPECT_TRUE(CommandTextFromArgv("prog", a.argc(), a.argv(), c.cp, out));
    EXPECT_EQ(std::string(out.view()), c.text);
  }
}

TEST(CommandText, RefusesACharacterThePageLacks) {
  Argv a({"kel", "C:\\X.EXE", "E:\\Preis €.txt"});
  Text<512> out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CommandTextFromArgv("kel", a.argc(), a.argv(), CodePage::Cp850, out));
  std::string err = testing::internal::GetCapturedStderr();
  // The number is the index in argv: kel is 0, C:\X.EXE is 1, so the name with the euro sign is 2.
  EXPECT_NE(err.find("kel: argument 2"), std::string::npos) << err;
  EXPECT_NE(err.find("U+20AC"), std::string::npos) << err;
  EXPECT_NE(err.find("850"), std::string::npos) << err;
}

TEST(CommandText, RefusesBadUtf8AndTooLongText) {
  Argv bad({"kel", "\xff"});
  Text<16> out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CommandTextFromArgv("kel", bad.argc(), bad.argv(), CodePage::Cp850, out));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("UTF-8"), std::string::npos);

  // Two words of 10 bytes and the blank between them make 21, more than the 16 that out holds; out
  // ends up empty, not cut.
  Argv big({"kel", "0123456789", "0123456789"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CommandTextFromArgv("kel", big.argc(), big.argv(), CodePage::Cp850, out));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 16"), std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST(ArgsToCodePage, KeepsEachArgument) {
  Argv a({"boxhop", "/C", "Größe", ""});
  static ArgList list;
  ASSERT_TRUE(ArgsToCodePage("boxhop", a.argc(), a.argv(), CodePage::Cp437, list));
  ASSERT_EQ(list.count, 3u);
  EXPECT_STREQ(list.arg(0), "/C");
  // In page 437 ö is 0x94 and ß is 0xE1. The literal is split because the e behind 0xE1 would be
  // read as another hex digit.
  EXPECT_STREQ(list.arg(1),
               "Gr\x94\xE1"
               "e");
  EXPECT_STREQ(list.arg(2), "");
}

}  // namespace
