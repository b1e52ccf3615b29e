// Tests of the command-line splitter: each rule of the C run-time splitting,
// its edge cases, and what happens when the arguments do not fit.
#include "platform/host/cmdline.h"
#include "tests/support/casename.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(std::string_view text, bool* ok = nullptr) {
  static ArgList list;
  list.count = 0;
  list.used = 0;
  bool r = SplitCommandLine(text, list);
  if (ok) *ok = r;
  std::vector<std::string> v;
  for (std::size_t i = 0; i < list.count; ++i) v.emplace_back(list.arg(i));
  return v;
}

struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> args;
};

class SplitRules : public ::testing::TestWithParam<Case> {};

TEST_P(SplitRules, GivesTheArguments) {
  bool ok = false;
  EXPECT_EQ(Split(GetParam().text, &ok), GetParam().args) << "text: " << GetParam().text;
  EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitRules,
    ::testing::Values(
        // Rule 1: blanks and tabs separate; runs count once; ends make nothing.
        Case{"Empty", "", {}}, Case{"OnlyBlanksAndTab", "   \t ", {}}, Case{"TwoWords", "a b", {"a", "b"}},
        Case{"RunsAndEndsOfBlanks", "  a \t\t b  ", {"a", "b"}}, Case{"TabSeparates", "a\tb", {"a", "b"}},
        Case{"StagingCommand",
             "/C /MIN KELHUB.CMD /K E:\\x.txt E:\\y.txt",
             {"/C", "/MIN", "KELHUB.CMD", "/K", "E:\\x.txt", "E:\\y.txt"}},
        // Rule 2: quotes switch quoting, are dropped, and begin an argument.
        Case{"QuotedBlank", "\"a b\"", {"a b"}}, Case{"QuotedTab", "\"a\tb\"", {"a\tb"}},
        Case{"QuotesInsideAWord", "x\"a b\"y", {"xa by"}}, Case{"EmptyQuotes", "\"\"", {""}},
        Case{"EmptyQuotesBetweenWords", "a \"\" b", {"a", "", "b"}}, Case{"EmptyQuotesLast", "a \"\"", {"a", ""}},
        Case{"QuotedLongPath", "\"E:\\Long name.txt\"", {"E:\\Long name.txt"}},
        Case{"UnterminatedQuote", "\"unterminated arg", {"unterminated arg"}}, Case{"LoneQuote", "\"", {""}},
        Case{"EmptyQuotesInsideAWord", "a\"\"b", {"ab"}}, Case{"DoubledQuoteInsideQuotes", "\"a\"\"b\"", {"ab"}},
        // Rule 3: 2n backslashes before a quote give n and the quote switches;
        // 2n+1 give n and a literal quote that does not switch.
        Case{"OneBackslashQuote", "\\\"a b", {"\"a", "b"}}, Case{"TwoBackslashesQuote", "\\\\\"a b\"", {"\\a b"}},
        Case{"ThreeBackslashesQuote", "\\\\\\\"a b", {"\\\"a", "b"}},
        Case{"FourBackslashesQuote", "\\\\\\\\\"a b\"", {"\\\\a b"}},
        Case{"EscapedQuoteInsideQuotes", "\"a \\\" b\"", {"a \" b"}}, Case{"LoneEscapedQuote", "\\\"", {"\""}},
        Case{"TwoBackslashesEmptyQuotes", "\\\\\"\"", {"\\"}},
        // Rule 4: other backslashes stay.
        Case{"TrailingBackslashes", "C:\\DIR\\ E:\\", {"C:\\DIR\\", "E:\\"}},
        Case{"BackslashesInsideAWord", "a\\\\b", {"a\\\\b"}},
        Case{"QuotedTrailingBackslash", "\"C:\\a b\\\\\"", {"C:\\a b\\"}},
        // Shell characters are ordinary.
        Case{"ShellCharacters", "a&b | c;d <e> $HOME `x`", {"a&b", "|", "c;d", "<e>", "$HOME", "`x`"}},
        // Other control characters and high bytes are ordinary too.
        Case{"ControlAndHighBytes", "\x81\xe4 \n", {"\x81\xe4", "\n"}}),
    CaseName());

TEST(Split, AppendsToWhatTheListHolds) {
  static ArgList list;
  ASSERT_TRUE(AddArg(list, "prog"));
  ASSERT_TRUE(SplitCommandLine("x \"y z\"", list));
  ASSERT_EQ(list.count, 3u);
  EXPECT_STREQ(list.arg(0), "prog");
  EXPECT_STREQ(list.arg(1), "x");
  EXPECT_STREQ(list.arg(2), "y z");
}

TEST(Split, KeepsOnlyWholeArgumentsWhenBytesRunOut) {
  static ArgList list;
  std::string big(ArgList::kMaxBytes - 2, 'x');  // with "a" one byte too many
  std::string text = "a " + big + " b";
  ASSERT_FALSE(SplitCommandLine(text, list));
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.arg(0), "a");
  EXPECT_EQ(list.used, 2u);
  // Exactly filling the area (with the zero byte) still fits.
  static ArgList exact;
  ASSERT_TRUE(AddArg(exact, std::string(ArgList::kMaxBytes - 1, 'y')));
  EXPECT_FALSE(AddArg(exact, ""));
}

TEST(Split, StopsAtTheArgumentLimit) {
  static ArgList list;
  std::string text;
  for (std::size_t i = 0; i < ArgList::kMaxArgs + 5; ++i) text += "a ";
  EXPECT_FALSE(SplitCommandLine(text, list));
  EXPECT_EQ(list.count, ArgList::kMaxArgs);
}

}  // namespace
