// platform/win16/instances.h - what the layer knows of programs that WinExec
// started, beyond Windows 3.1's GetModuleUsage: how one ended.
#pragma once

#include "platform/host/text.h"
#include "platform/win16/win16.h"

// How the program of instance ended: true once it has ended and been
// reaped, with *exitCode its exit code (-1 when it was ended by a signal or
// is not known) and *signal the signal that ended it (0: none). False while it
// runs, or for a handle the layer no longer remembers. lastLine (when given)
// receives the last line a Windows program's Wine printed, or empty.
bool InstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine = nullptr);
