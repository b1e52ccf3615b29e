// kelhub/complain.h - kelhub's one way of saying what went wrong: every
// message it writes to standard error goes through here.
#pragma once

#include <cstdarg>

// Flushes standard output (so that both streams keep their order on one
// terminal), then prints "kelhub: ", the message (printf-style) and a line
// end to standard error.
void VComplain(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// VComplain's message; answers code.
__attribute__((format(printf, 2, 3))) int Fail(int code, const char* fmt, ...);

// As Fail, without the leading "kelhub: " (a usage line that stands alone).
__attribute__((format(printf, 2, 3))) int FailBare(int code, const char* fmt, ...);
