// Tests of the bounded text type: nothing is ever written past the end, and
// every operation that cannot take its whole input says so.
#include "platform/host/text.h"

#include <gtest/gtest.h>

#include <string>

// Checks a text of fixed capacity by its return values and contents, at the limit and beyond it.
// Assigning and appending are all or nothing, appendCut keeps what fits, and set and truncate do
// not lengthen the text.
TEST(Text, AssignAllOrNothing) {
  Text<4> t;
  EXPECT_TRUE(t.assign("abcd"));
  EXPECT_EQ(t.view(), "abcd");
  EXPECT_FALSE(t.assign("abcde"));
  EXPECT_EQ(t.view(), "abcd");  // unchanged
  EXPECT_EQ(t.c_str()[4], '\0');
}

TEST(Text, AppendReportsWhatDidNotFit) {
  struct Case {
    const char* start;
    const char* add;
    bool whole;
    const char* afterAppend;
    const char* afterAppendCut;
  } cases[] = {
      {"", "abc", true, "abc", "abc"},      {"ab", "cd", true, "abcd", "abcd"}, {"ab", "cde", false, "ab", "abcd"},
      {"abcd", "x", false, "abcd", "abcd"}, {"abcd", "", true, "abcd", "abcd"},
  };
  for (const auto& c : cases) {
    // Two texts with the same start show the difference: "ab" plus "cde" stays "ab" with append
    // but becomes "abcd" with appendCut, and both answer false.
    Text<4> a, b;
    ASSERT_TRUE(a.assign(c.start));
    ASSERT_TRUE(b.assign(c.start));
    EXPECT_EQ(a.append(c.add), c.whole) << c.start << "+" << c.add;
    EXPECT_EQ(a.view(), c.afterAppend);
    EXPECT_EQ(b.appendCut(c.add), c.whole);
    EXPECT_EQ(b.view(), c.afterAppendCut);
    EXPECT_EQ(std::string(b.c_str()), c.afterAppendCut);
  }
}

TEST(Text, EmbeddedZeroKeepsLengthAndSetStaysInside) {
  Text<8> t;
  // The explicit length keeps the zero; made from the bare literal, the view would end after "a".
  ASSERT_TRUE(t.assign(std::string_view("a\0b", 3)));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_TRUE(t.set(1, 'x'));
  EXPECT_FALSE(t.set(3, 'y'));
  EXPECT_EQ(t.view(), "axb");
  EXPECT_EQ(t[3], '\0');
  EXPECT_EQ(t[100], '\0');
  t.truncate(1);
  EXPECT_EQ(t.view(), "a");
  t.truncate(5);
  EXPECT_EQ(t.view(), "a");
}
