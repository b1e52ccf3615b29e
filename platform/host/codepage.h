// platform/host/codepage.h - the single-byte code pages and their crossings to UTF-8.
//
// Inside the programs every text is single bytes: OEM (code page 850, or 437
// when KELHUB_OEMCP=437) on the OS/2 side, Windows-1252 on the Windows side.
// Linux speaks UTF-8. These functions convert at each crossing.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/text.h"

enum class CodePage { Cp850, Cp437, Cp1252 };

// The OEM code page of this process: 437 when KELHUB_OEMCP is "437", else 850.
CodePage OemCodePage();

// The Unicode code point of byte b in code page cp. Every byte has one; for
// 1252 the five undefined bytes (81, 8D, 8F, 90, 9D) decode to the control
// characters of the same number, so 1252 decoding keeps every byte.
char32_t CodePointOf(CodePage cp, unsigned char b);

// Decodes single bytes to UTF-8, appended to out. False when out is too small
// (out then holds what fitted, never a partial character).
template <std::size_t N>
bool DecodeToUtf8(CodePage cp, std::string_view bytes, Text<N>& out);

// Encodes UTF-8 to single bytes of cp, appended to out. False when the input
// is not valid UTF-8, holds a character that cp lacks, or out is too small;
// *bad (when given) then gets the offending code point (0 for bad UTF-8 or no
// room).
template <std::size_t N>
bool EncodeFromUtf8(CodePage cp, std::string_view utf8, Text<N>& out, char32_t* bad = nullptr);

// The Windows-1252 byte for OEM byte b (the table's mapping; a "fit" row gives
// its stand-in byte). *exact (when given) is false for a fit row.
unsigned char OemToAnsiByte(CodePage oem, unsigned char b, bool* exact = nullptr);

// Upper case by the code page's letter pairs (a-z, and pairs such as ä/Ä, é/É
// where both letters exist in the page); used to match names without regard
// to letter case. Other bytes stay.
unsigned char UpperByCodePage(CodePage cp, unsigned char b);

// Whether a and b are the same text when both are upper-cased by cp's letter
// pairs (UpperByCodePage): how the names of a code page's text match where
// letter case does not count (file names, profile sections and keys, window
// classes across processes).
bool SameIgnoringCase(CodePage cp, std::string_view a, std::string_view b);

// a to z as A to Z (and back); every other byte as it is. For what only ever
// folds ASCII letters: drive letters, command switches, names that Windows
// matches by ASCII letters alone (atoms and resource names), locale names.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are the same text when a to z count as A to Z; every other
// byte must be equal.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);

// Whether s is well-formed UTF-8 throughout.
bool Utf8Valid(std::string_view s);

// Appends s to out with each byte that is no part of a well-formed UTF-8
// character (a host path need not be UTF-8), and each control character
// but the line end, written as \xHH, for people to read; false when out had
// no room for all of it (what fitted stays).
template <std::size_t N>
bool AppendShown(std::string_view s, Text<N>& out);

// --- byte-level forms used by the templates above -------------------------
// Writes the UTF-8 form of c into buf (4 bytes of room); returns its length.
std::size_t Utf8Encode(char32_t c, char* buf);
// Reads one UTF-8 character at s[*pos]; advances *pos. False on bad input.
bool Utf8Next(std::string_view s, std::size_t* pos, char32_t* c);
// The byte of cp for code point c; false when cp lacks it.
bool ByteOf(CodePage cp, char32_t c, unsigned char* b);

template <std::size_t N>
bool DecodeToUtf8(CodePage cp, std::string_view bytes, Text<N>& out) {
  for (unsigned char b : bytes) {
    char buf[4];
    std::size_t n = Utf8Encode(CodePointOf(cp, b), buf);
    if (!out.append(std::string_view(buf, n))) return false;
  }
  return true;
}

template <std::size_t N>
bool EncodeFromUtf8(CodePage cp, std::string_view utf8, Text<N>& out, char32_t* bad) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = 0;
    if (!Utf8Next(utf8, &pos, &c)) {
      if (bad) *bad = 0;
      return false;
    }
    unsigned char b = 0;
    if (!ByteOf(cp, c, &b)) {
      if (bad) *bad = c;
      return false;
    }
    if (!out.append(static_cast<char>(b))) {
      if (bad) *bad = 0;
      return false;
    }
  }
  return true;
}

template <std::size_t N>
bool AppendShown(std::string_view s, Text<N>& out) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t c = 0;
    // A control character other than the line end (a carriage return, an
    // escape in a file's name) would move the terminal's cursor or change
    // what it shows: it is written as \xHH too, as the log writes it.
    if (Utf8Next(s, &pos, &c) && ((c >= 0x20 && c != 0x7F) || c == '\n')) {
      if (!out.append(s.substr(at, pos - at))) return false;
      continue;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    unsigned char b = static_cast<unsigned char>(s[at]);
    char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    if (!out.append(std::string_view(esc, 4))) return false;
    pos = at + 1;
  }
  return true;
}
