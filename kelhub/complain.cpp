// kelhub/complain.cpp - kelhub's messages on standard error.
#include "kelhub/complain.h"

#include <cstdio>

void VComplain(const char* fmt, va_list ap) {
  std::fputs("kelhub: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}
