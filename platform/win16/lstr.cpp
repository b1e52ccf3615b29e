// platform/win16/lstr.cpp - the Windows text calls lstrcmp, lstrcpy and lstrlen.
//
// Texts are single bytes; comparison is by byte value, case-sensitive. A null
// pointer counts as the empty text, as Windows 3.1 tolerates it.
#include <cstring>

#include "platform/win16/win16.h"

int lstrcmp(LPCSTR a, LPCSTR b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

// The caller guarantees room, as with the Windows call; there is no size to
// check against.
LPSTR lstrcpy(LPSTR dst, LPCSTR src) {
  if (dst == nullptr) return nullptr;
  const char* s = src ? src : "";
  std::memmove(dst, s, std::strlen(s) + 1);
  return dst;
}

int lstrlen(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
