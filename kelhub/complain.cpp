// kelhub/complain.cpp - kelhub's messages on standard error.
#include "kelhub/complain.h"

#include <cstdio>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/text.h"

namespace {

// Prints kelhub's complaints through one helper, Say; the public functions differ only in the lead
// they pass and whether they return a code.
void Say(const char* lead, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Each byte of the message that is no part of a UTF-8 character (a host
// path need not be UTF-8) is shown as \xHH.
void Say(const char* lead, const char* fmt, va_list ap) {
  static char raw[8192];
  static Text<4 * sizeof raw> shown;
  int n = std::vsnprintf(raw, sizeof raw, fmt, ap);
  std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof raw ? static_cast<std::size_t>(n) : sizeof raw - 1;
  shown.clear();
  AppendShown(std::string_view(raw, len), shown);
  std::fflush(stdout);
  std::fputs(lead, stderr);
  std::fwrite(shown.c_str(), 1, shown.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

void VComplain(const char* fmt, va_list ap) { Say("kelhub: ", fmt, ap); }

// Handing code back unchanged lets a caller complain and leave in one statement.
int Fail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Say("kelhub: ", fmt, ap);
  va_end(ap);
  return code;
}

int FailBare(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Say("", fmt, ap);
  va_end(ap);
  return code;
}
