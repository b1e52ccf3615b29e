// platform/win16/internal/winregistry.h - the registry of top-level windows, so FindWindow
// works across processes.
//
// A window of class C owned by process P is the file run/windows/C.P holding
// P's start time (field 22 of /proc/P/stat, decimal). It exists while that
// file exists and P, with that start time, has not ended (an ended process
// counts as gone even before it is reaped). Class names compare without
// regard to letter case.
#pragma once

// Enters a window of className owned by this process. False when the entry
// cannot be written.
bool RegistryAddWindow(const char* className);
// Removes this process's entry for className (nothing when there is none).
void RegistryRemoveWindow(const char* className);
// Removes every entry of this process (at its end).
void RegistryRemoveAllOwn();
// Whether a live window of className exists (any process, this one included).
bool RegistryHasWindow(const char* className);
