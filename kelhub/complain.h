// kelhub/complain.h - kelhub's messages on standard error.
#pragma once

#include <cstdarg>

// Prints "kelhub: " and the message (printf-style) and a line end to
// standard error.
void VComplain(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
