// fuzz/profile_write_fuzz.cpp - WritePrivateProfileString over arbitrary file
// bytes, then GetPrivateProfileString of the same key: a write that the
// reading rules can give back reads back as written; a refused write leaves
// the file as it was.
//
// Input: a section length byte, a key length byte, a text length byte, the
// section, the key, the text, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_prefix.h"
#include "platform/win16/win16.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool BlankAtEnds(std::string_view s) { return !s.empty() && (Blank(s.front()) || Blank(s.back())); }

// Names and texts that come back unchanged through a file: no blanks that
// the reader drops, nothing that makes the line something else.
bool SectionComesBack(std::string_view s) { return !BlankAtEnds(s) && s.find(']') == std::string_view::npos; }
bool KeyComesBack(std::string_view k) {
  return !BlankAtEnds(k) && k.find('=') == std::string_view::npos && (k.empty() || (k[0] != ';' && k[0] != '['));
}
bool TextComesBack(std::string_view t) {
  return !BlankAtEnds(t) && !(t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t sLen = data[0], kLen = data[1], tLen = data[2];
  data += 3;
  size -= 3;
  if (sLen + kLen + tLen > size) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  // The calls take zero-terminated texts: each stops at its first zero.
  std::string section = std::string(p, sLen).c_str();
  std::string key = std::string(p + sLen, kLen).c_str();
  std::string text = std::string(p + sLen + kLen, tLen).c_str();
  size_t off = sLen + kLen + tLen;
  FuzzPutFile("FUZZ.INI", data + off, size - off);

  BOOL ok = WritePrivateProfileString(section.c_str(), key.c_str(), text.c_str(), "FUZZ.INI");
  if (HasLineEnd(section) || HasLineEnd(key) || HasLineEnd(text)) {
    if (ok) abort();
    if (FuzzGetFile("FUZZ.INI") != std::string(reinterpret_cast<const char*>(data + off), size - off)) abort();
    return 0;
  }
  if (!ok) abort();
  static char buf[512];
  int n = GetPrivateProfileString(section.c_str(), key.c_str(), "\x01missing", buf, sizeof buf, "FUZZ.INI");
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf || buf[n] != '\0') abort();
  if (SectionComesBack(section) && KeyComesBack(key) && TextComesBack(text) &&
      std::string_view(buf, static_cast<size_t>(n)) != text)
    abort();
  return 0;
}
