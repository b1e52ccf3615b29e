// daemon/record.h - what the daemon's parts share about the slot records
// beside daemon.h: the slot file's names, and bounded access to the records'
// fixed text fields (char arrays that must never be overrun).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/host/prefixnames.h"

// The slot number a key names: 1 to 9 for exactly "App1" to "App9" (letter
// case counts), else 0.
inline unsigned SlotOfKey(const char* key) {
  if (!key) return 0;
  for (unsigned k = 1; k <= 9; ++k) {
    if (std::strcmp(key, kSlotKey[k]) == 0) return k;
  }
  return 0;
}

// The text of a field, up to its terminator, never read past its width.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// The short path a slot's record holds, without the blank that the stored
// text begins with.
inline std::string_view ShortPathOf(const char (&shortPath)[64]) {
  std::string_view p = FieldText(shortPath);
  if (!p.empty() && p[0] == ' ') p.remove_prefix(1);
  return p;
}

// Puts s into a field with its terminator. False, and the field left as it
// was, when s does not fit (N - 1 characters at most).
template <std::size_t N>
bool SetField(char (&field)[N], std::string_view s) {
  if (s.size() >= N) return false;
  if (!s.empty()) std::memmove(field, s.data(), s.size());
  field[s.size()] = '\0';
  return true;
}
