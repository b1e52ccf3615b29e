// kelhub/retain.h - what kelhub tells of the sweep of run/ and of kept edits:
// status's lines, and the clean command.
#pragma once

// Prints, for status, the edits kept where a write-back failed (each with
// its request's outcome, until the user removes it) and what the next sweep
// will remove.
void PrintRetention();

// kelhub clean: sweeps run/ now and says what went. An exit code.
int CleanCommand();
