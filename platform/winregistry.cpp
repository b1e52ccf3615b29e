// platform/winregistry.cpp - placeholder until the window registry lands.
#include "platform/winreal.h"
HWND RealFindWindow(LPCSTR, LPCSTR) { return 0; }
