// platform/os2/dossession.h - what a program file's DOS part needs when it is
// started in the DOS session of WIN-OS/2: telling that it is there, reading
// its command tail, and having OS/2 start the file's OS/2 part in a session
// of its own.
//
// On Linux a program started by WinExec carries the mark KELHUB_SESSION=dos
// in its environment, and WinExec handed it its command tail as UTF-8 decoded
// from Windows-1252.
#pragma once

#include "platform/host/cmdline.h"

// True when this process runs in the DOS session (the mark is "dos").
bool InDosSession();

// The DOS command tail's arguments as the bytes the starter wrote (each
// argument encoded back with Windows-1252), appended to out. False when an
// argument holds a character that 1252 lacks (it cannot have come through
// WinExec) or out is too small; *bad (when given) then gets the code point
// (0 for bad UTF-8 or no room).
bool DosCommandTail(int argc, const char* const* argv, ArgList& out, char32_t* bad = nullptr);

// Has OS/2 start the OS/2 part of this very program file (on Linux the file
// itself, /proc/self/exe) as a session of its own: a new process session,
// standard input from /dev/null, output appended to the log, this process's
// environment less the mark, and args (OS/2 text, bytes of the OEM code page)
// as its arguments. Does not wait. True when the start was accepted; false
// when it was refused (the reason goes to the log).
bool DosStartOs2Session(const ArgList& args);
