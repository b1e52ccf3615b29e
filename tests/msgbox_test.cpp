// tests/msgbox_test.cpp - the message box as lines on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/win16/win16.h"

namespace {

// Runs MessageBox with standard error sent to a pipe; answers what came out.
std::string BoxBytes(LPCSTR text, LPCSTR caption, int* answer) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  *answer = MessageBox(0, text, caption, MB_OK | MB_ICONINFORMATION);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(MessageBoxTest, AboutBoxBytes) {
  int answer = 0;
  std::string out =
      BoxBytes("KEL-D\xE4mon f\xFCr WIN-OS/2 V 1.5\rNutzung langer Dateinamen unter WIN-OS/2", "KEL-D\xE4mon", &answer);
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(out,
            "KEL-D\xC3\xA4mon: KEL-D\xC3\xA4mon f\xC3\xBCr WIN-OS/2 V 1.5\n"
            "Nutzung langer Dateinamen unter WIN-OS/2\n");
}

TEST(MessageBoxTest, LineBreaksAndUnusualBytes) {
  struct Case {
    const char* text;
    const char* caption;
    const char* want;
  } cases[] = {
      {"a\r\nb", "C", "C: a\nb\n"},                                          // CR LF is one break
      {"a\r\rb\r", "C", "C: a\n\nb\n\n"},                                    // every CR a break
      {"x\ny", "", ": x\ny\n"},                                              // a lone LF stays a break
      {"\x80\x81\x9F", "\xFF", "\xC3\xBF: \xE2\x82\xAC\xC2\x81\xC5\xB8\n"},  // euro, undefined 81 kept
      {"", "", ": \n"},
  };
  for (const auto& c : cases) {
    int answer = 0;
    EXPECT_EQ(BoxBytes(c.text, c.caption, &answer), c.want) << c.text;
  }
}

TEST(MessageBoxTest, LongTextComesOutWhole) {
  std::string text(20000, '\xE4');
  int answer = 0;
  std::string out = BoxBytes(text.c_str(), "L", &answer);
  std::string want = "L: ";
  for (int i = 0; i < 20000; ++i) want += "\xC3\xA4";
  want += "\n";
  EXPECT_EQ(out, want);
}

}  // namespace
