// PutJsonString: what a script's JSON parser must get back byte for byte,
// and what it must never see (a raw control character, a stray byte that is
// no UTF-8).
#include "platform/host/jsontext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Json(std::string_view s) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(PutJsonString(f, s));
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsonText, EscapesWhatJsonRequiresAndKeepsUtf8) {
  const Case cases[] = {
      {"plain", "C:\\WRITE.EXE", "\"C:\\\\WRITE.EXE\""},
      {"quotes", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"controls", std::string("a\nb\rc\td\be\ff\x01g\x1f", 14) + std::string(1, '\0') + "\x7f",
       "\"a\\nb\\rc\\td\\be\\ff\\u0001g\\u001f\\u0000\\u007f\""},
      {"utf8", "/home/jörg/Pläne €/𝄞.txt", "\"/home/jörg/Pläne €/𝄞.txt\""},
      {"stray bytes",
       "a\xff"
       "b\xc3",
       "\"a\\\\xFFb\\\\xC3\""},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\"\\\\xC0\\\\xAF\\\\xED\\\\xA0\\\\x80\""},
      {"slash stays", "/", "\"/\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.in), c.out) << c.name;
}

}  // namespace
