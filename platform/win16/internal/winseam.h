// platform/win16/internal/winseam.h - seams below the Windows calls that reach the outside
// world, for the daemon's tests: a test installs functions that record the
// calls and answer what the test chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/host/procinfo.h"
#include "platform/host/text.h"
#include "platform/win16/profile.h"
#include "platform/win16/win16.h"

struct WinSeam {
  UINT (*winExec)(LPCSTR cmdLine, UINT show);
  int (*getModuleUsage)(HINSTANCE instance);
  HWND (*findWindow)(LPCSTR className, LPCSTR windowName);
  HFILE (*openFile)(LPCSTR fileName, OFSTRUCT* of, UINT style);
  int (*getProfile)(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file);
  BOOL (*writeProfile)(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file);
  void (*profileLastRead)(LPCSTR file, ProfileFileState* out);
  void (*selectDisk)(BYTE drive);
  UINT (*changeDir)(LPCSTR path);
  bool (*instanceEnded)(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine, bool* neverRan);
  bool (*instanceProcess)(HINSTANCE instance, long* pid, unsigned long long* start);
  HINSTANCE (*adoptInstance)(long pid, unsigned long long start);
  BOOL (*fileHeldOpen)(LPCSTR dosPath);
  std::size_t (*instanceProcesses)(HINSTANCE instance, MarkedProcess* list, std::size_t max);
};

// The real implementations.
const WinSeam& RealWinSeam();
// Installs seam (every member must be set; copy RealWinSeam() and replace
// some); nullptr restores the real one.
void InstallWinSeam(const WinSeam* seam);
// The seam in use; the public calls go through it.
const WinSeam& CurrentWinSeam();
