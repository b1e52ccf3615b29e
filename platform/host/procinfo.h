// platform/host/procinfo.h - whether a process lives, told apart from a later
// process that got the same id by its start time (field 22 of
// /proc/PID/stat, in clock ticks since boot).
#pragma once

// Reads the start time of process pid. False when the process does not exist
// or has ended (zombie or dead), or its stat file cannot be read.
bool LiveStartTime(long pid, unsigned long long* start);
