// platform/win16/winseam.cpp - the Windows calls that reach the outside world go
// through one table of functions, so the daemon's tests can record them and
// choose their answers.
#include "platform/win16/internal/winseam.h"

#include "platform/win16/instances.h"
#include "platform/win16/internal/winreal.h"

namespace {

const WinSeam kReal = {
    RealWinExec,         RealGetModuleUsage,          RealFindWindow,
    RealOpenFile,        RealGetPrivateProfileString, RealWritePrivateProfileString,
    RealProfileLastRead, RealDosSelectDisk,           RealDosChangeDir,
    RealInstanceEnded,   RealInstanceProcess,         RealAdoptInstance,
    RealFileHeldOpen,    RealInstanceProcesses,
};

// Defined after kReal because it copies it: within one file, initialization runs in order of
// definition.
WinSeam gCurrent = kReal;

}  // namespace

const WinSeam& RealWinSeam() { return kReal; }

// Null puts the real calls back. The table is copied, so the caller's may go away afterwards.
// Every pointer in it must be set, as the wrappers call them unchecked; to replace one call,
// change a copy of RealWinSeam().
void InstallWinSeam(const WinSeam* seam) { gCurrent = seam ? *seam : kReal; }

// The reference follows later installs; take a copy to restore this table afterwards.
const WinSeam& CurrentWinSeam() { return gCurrent; }

UINT WinExec(LPCSTR cmdLine, UINT show) { return gCurrent.winExec(cmdLine, show); }

int GetModuleUsage(HINSTANCE instance) { return gCurrent.getModuleUsage(instance); }

HWND FindWindow(LPCSTR className, LPCSTR windowName) { return gCurrent.findWindow(className, windowName); }

HFILE OpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style) { return gCurrent.openFile(fileName, of, style); }

int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file) {
  return gCurrent.getProfile(section, key, def, buffer, size, file);
}

BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file) {
  return gCurrent.writeProfile(section, key, text, file);
}

void ProfileLastRead(LPCSTR file, ProfileFileState* out) { gCurrent.profileLastRead(file, out); }

void DosSelectDisk(BYTE drive) { gCurrent.selectDisk(drive); }

UINT DosChangeDir(LPCSTR path) { return gCurrent.changeDir(path); }

bool InstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine, bool* neverRan) {
  return gCurrent.instanceEnded(instance, exitCode, signal, lastLine, neverRan);
}

bool InstanceProcess(HINSTANCE instance, long* pid, unsigned long long* start) {
  return gCurrent.instanceProcess(instance, pid, start);
}

HINSTANCE AdoptInstance(long pid, unsigned long long start) { return gCurrent.adoptInstance(pid, start); }

BOOL FileHeldOpen(LPCSTR dosPath) { return gCurrent.fileHeldOpen(dosPath); }

std::size_t InstanceProcesses(HINSTANCE instance, MarkedProcess* list, std::size_t max) {
  return gCurrent.instanceProcesses(instance, list, max);
}
