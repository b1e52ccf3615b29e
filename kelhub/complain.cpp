// kelhub/complain.cpp - kelhub's messages on standard error.
#include "kelhub/complain.h"

#include <cstdio>

namespace {

// Prints kelhub's complaints through one helper, Say; the public functions differ only in the lead
// they pass and whether they return a code.
void Say(const char* lead, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

void Say(const char* lead, const char* fmt, va_list ap) {
  std::fflush(stdout);
  std::fputs(lead, stderr);
  std::vfprintf(stderr, fmt, ap);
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
