// platform/host/hostlog.h - the one log: prefix/log/kelhub.log, appended to.
//
// One line an event: ISO 8601 time, program[pid], the message. Lines are
// written with one write() on a file opened O_APPEND, so lines of several
// processes never mix. The writer that finds the log at or over
// kLogRotateBytes renames it to kelhub.log.1 (one old copy is kept) and
// begins a new one.
#pragma once

#include <string_view>

// The size at which the log is rotated: 1 MiB.
inline constexpr long long kLogRotateBytes = 1 << 20;

// Sets the program name shown in log lines (default: the name of /proc/self/exe).
void LogSetProgram(std::string_view name);

// Shows later lines as another process's: program name and process id (a
// relay writing a child's output under the child's own name and id).
void LogSetProcess(std::string_view name, long pid);

// Appends one line; the message is UTF-8 (callers convert OEM/ANSI text
// first). Control characters in the message are shown as \xHH so a line stays
// one line, as is each byte that is no part of a UTF-8 character (a host
// path need not be UTF-8). Failures to log are ignored (nothing to tell them to).
void LogLine(std::string_view message);

// printf-style form of LogLine.
void LogF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// An open descriptor on the log for a child's standard output and error
// (O_APPEND, close-on-exec cleared by the caller's spawn), or -1. A child
// keeps writing to the file it was given: after a rotation, to the old copy.
int LogOpenForChild();
