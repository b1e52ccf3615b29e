// platform/host/jsontext.cpp - text as a JSON string.
#include "platform/host/jsontext.h"

#include <cstddef>

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (lead byte
// beyond ASCII), or 0 when there is none: no overlong forms, no surrogates,
// nothing past U+10FFFF.
std::size_t Utf8Length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool PutJsonString(std::FILE* out, std::string_view s) {
  bool ok = std::fputc('"', out) != EOF;
  for (std::size_t i = 0; i < s.size() && ok;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8Length(s.substr(i));
      ok = n > 0 ? std::fwrite(s.data() + i, 1, n, out) == n : std::fprintf(out, "\\\\x%02X", c) == 5;
      i += n > 0 ? n : 1;
      continue;
    }
    ++i;
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      default:
        break;
    }
    if (esc)
      ok = std::fputs(esc, out) != EOF;
    else if (c < 0x20 || c == 0x7F)
      ok = std::fprintf(out, "\\u%04x", c) == 6;
    else
      ok = std::fputc(c, out) != EOF;
  }
  return ok && std::fputc('"', out) != EOF;
}
