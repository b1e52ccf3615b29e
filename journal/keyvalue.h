// journal/keyvalue.h - how the journal's files write and read their values:
// key=value lines whose values keep any path on its line. Only the journal's
// own sources include it.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "journal/journal.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"

// Values in key=value files: '%', CR and LF are written as %XX, so any path
// stays on its line.
template <std::size_t N>
bool AppendEscaped(Text<N>& out, std::string_view v) {
  // Escaping '%' itself keeps the coding reversible: a path holding the literal text "%0A" is
  // written as "%250A" and reads back unchanged.
  for (char c : v) {
    bool ok = (c == '%' || c == '\n' || c == '\r') ? out.append(c == '%'    ? "%25"
                                                                : c == '\n' ? "%0A"
                                                                            : "%0D")
                                                   : out.append(c);
    // On a full buffer, out keeps the part already appended, so a caller must discard it on false.
    if (!ok) return false;
  }
  return true;
}

// Accepts just the three escapes AppendEscaped writes; any other, even "%0a", fails and leaves out
// partly filled.
template <std::size_t N>
bool AssignUnescaped(Text<N>& out, std::string_view v) {
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '%') {
      // Both hex digits must be there: "%25" passes with i = 0 and size 3, "%2" fails.
      if (i + 2 >= v.size()) return false;
      std::string_view hex = v.substr(i + 1, 2);
      c = hex == "25" ? '%' : hex == "0A" ? '\n' : hex == "0D" ? '\r' : '\0';
      if (c == '\0') return false;
      // Skips the two digits; the loop's ++i then steps past the '%'.
      i += 2;
    }
    if (!out.append(c)) return false;
  }
  return true;
}

// The key is written unescaped, so it must hold no '=' or line break.
template <std::size_t N>
bool PutLine(Text<N>& out, std::string_view key, std::string_view value) {
  return out.append(key) && out.append('=') && AppendEscaped(out, value) && out.append('\n');
}

inline bool PutNumber(Text<4095>& out, std::string_view key, long long value) {
  char num[32];
  std::snprintf(num, sizeof num, "%lld", value);
  return PutLine(out, key, num);
}

// An empty value is refused up front, since strtoll would stop at its terminator and pass it as 0.
// *value may be overwritten even when the answer is false.
inline bool GetNumber(std::string_view content, std::string_view key, long long* value) {
  std::string_view v;
  Text<31> num;
  if (!KeyValue(content, key, &v) || !num.assign(v) || num.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(num.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// Values from 2^63 up are stored as negative numbers by PutNumber; the cast turns them back, so
// "-1" gives 2^64 - 1.
inline bool GetUnsigned(std::string_view content, std::string_view key, std::uint64_t* value) {
  long long v = 0;
  if (!GetNumber(content, key, &v)) return false;
  *value = static_cast<std::uint64_t>(v);
  return true;
}

template <std::size_t N>
bool GetText(std::string_view content, std::string_view key, Text<N>& out) {
  std::string_view v;
  return KeyValue(content, key, &v) && AssignUnescaped(out, v);
}

inline bool PutStamp(Text<4095>& out, const char* prefix, const FileStamp& s) {
  char line[200];
  std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64, s.dev, s.ino, s.size,
                s.mtimeNs, s.ctimeNs);
  return PutLine(out, prefix, line);
}

// Reads the fields in PutStamp's order; *s changes only when all five parse.
inline bool GetStamp(std::string_view content, const char* key, FileStamp* s) {
  std::string_view v;
  Text<200> line;
  if (!KeyValue(content, key, &v) || !line.assign(v)) return false;
  unsigned long long dev, ino, size;
  long long m, c;
  if (std::sscanf(line.c_str(), "%llu %llu %llu %lld %lld", &dev, &ino, &size, &m, &c) != 5) return false;
  *s = FileStamp{dev, ino, size, m, c};
  return true;
}
