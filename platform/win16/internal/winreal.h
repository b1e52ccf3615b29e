// platform/win16/internal/winreal.h - the real implementations behind the Windows calls that
// go through the seam of platform/win16/internal/winseam.h. Only the layer includes this.
#pragma once

#include <cstddef>

#include "platform/host/procinfo.h"
#include "platform/host/text.h"
#include "platform/win16/profile.h"
#include "platform/win16/win16.h"

UINT RealWinExec(LPCSTR cmdLine, UINT show);  // winexec.cpp
int RealGetModuleUsage(HINSTANCE instance);   // winexec.cpp
// Reaps the programs started by WinExec that have ended (each by its own
// process id). WinExec and GetModuleUsage do it on every call; a message
// loop that may idle for long calls it too, so no zombie lingers.
void ReapEndedPrograms();  // winexec.cpp
// Whether a program that WinExec started, or one taken over, still runs.
bool ProgramsRunning();  // winexec.cpp
// How instances ended, which process one is, programs taken over, files
// held open (platform/win16/instances.h): winexec.cpp.
bool RealInstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine, bool* neverRan);
bool RealInstanceProcess(HINSTANCE instance, long* pid, unsigned long long* start);
HINSTANCE RealAdoptInstance(long pid, unsigned long long start);
BOOL RealFileHeldOpen(LPCSTR dosPath);
std::size_t RealInstanceProcesses(HINSTANCE instance, MarkedProcess* list, std::size_t max);
HWND RealFindWindow(LPCSTR className, LPCSTR windowName);       // winregistry.cpp
HFILE RealOpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style);  // dosdrive.cpp
int RealGetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size,
                                LPCSTR file);                                              // profile.cpp
BOOL RealWritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file);  // profile.cpp
void RealProfileLastRead(LPCSTR file, ProfileFileState* out);                              // profile.cpp
void RealDosSelectDisk(BYTE drive);                                                        // dosdrive.cpp
UINT RealDosChangeDir(LPCSTR path);                                                        // dosdrive.cpp
