// platform/dosdrive.cpp - placeholder until the DOS drive calls land.
#include "platform/winreal.h"
HFILE RealOpenFile(LPCSTR, OFSTRUCT*, UINT) { return HFILE_ERROR; }
void RealDosSelectDisk(BYTE) {}
UINT RealDosChangeDir(LPCSTR) { return 3; }
