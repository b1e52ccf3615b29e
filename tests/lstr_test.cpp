// tests/lstr_test.cpp - the Windows text calls.
#include <gtest/gtest.h>

#include "platform/win16/win16.h"

namespace {

// Checks comparing, copying and measuring text with the Windows calls, null pointers included;
// Sign reduces a comparison to -1, 0 or 1, since its size carries no meaning here.
int Sign(int v) { return (v > 0) - (v < 0); }

// E4h sorts after "a", so bytes compare as unsigned values; null equals the empty text.
TEST(Lstr, CompareIsCaseSensitiveByByteValue) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"/N", "/N", 0}, {"/N", "/n", -1}, {"/n", "/N", 1},   {"/N ", "/N", 1}, {"", "", 0},
      {"", "a", -1},   {"\xE4", "a", 1}, {"a", "\xE4", -1}, {nullptr, "", 0}, {"x", nullptr, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sign(lstrcmp(c.a, c.b)), c.sign) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
}

TEST(Lstr, CopyAndLength) {
  char buf[16] = "xxxxxxxxxxxxxxx";
  EXPECT_EQ(lstrcpy(buf, "K\xE4l"), buf);
  EXPECT_STREQ(buf, "K\xE4l");
  EXPECT_EQ(lstrlen(buf), 3);
  EXPECT_EQ(buf[4], 'x');  // nothing written behind the zero
  lstrcpy(buf, nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(lstrlen(nullptr), 0);
}

}  // namespace
