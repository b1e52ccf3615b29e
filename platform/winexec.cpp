// platform/winexec.cpp - placeholder until the program launch lands.
#include "platform/winreal.h"
UINT RealWinExec(LPCSTR, UINT) { return 0; }
int RealGetModuleUsage(HINSTANCE) { return 0; }
