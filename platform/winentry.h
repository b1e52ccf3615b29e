// platform/winentry.h - what a Windows-side program may tell the layer's
// entry (platform/entry/winmain.cpp), beside its WinMain.
#pragma once

// The usage text that a lone --help prints on standard output (the program
// then ends with 0 and touches nothing). A program that does not define it
// gets a short generic text. Defined weakly by the entry.
const char* WinProgramUsage();
