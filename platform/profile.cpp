// platform/profile.cpp - placeholder until the profile calls land.
#include "platform/winreal.h"
int RealGetPrivateProfileString(LPCSTR, LPCSTR, LPCSTR, LPSTR buffer, int size, LPCSTR) {
  if (buffer && size > 0) buffer[0] = '\0';
  return 0;
}
BOOL RealWritePrivateProfileString(LPCSTR, LPCSTR, LPCSTR, LPCSTR) { return FALSE; }
