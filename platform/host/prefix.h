// platform/host/prefix.h - the prefix: one host directory that stands for the machine.
//
// $KELHUB_PREFIX (made absolute), else ~/.kelhub. Below it: dosdevices/x: drive
// links, drive_c/windows (the Windows directory C:\WINDOWS), run/ and log/.
#pragma once

#include "platform/host/text.h"

using HostPath = Text<4095>;

// The prefix, made absolute. False (and a message on standard error) when it
// cannot be found out: HOME unset with no KELHUB_PREFIX, or too long.
bool PrefixDir(HostPath& out);

// prefix/run and prefix/log, made when missing. False when they cannot be.
bool RunDir(HostPath& out);
bool LogDir(HostPath& out);

// The host directory of the Windows directory C:\WINDOWS, found through the
// drive map and name lookup (so drive_c/windows or drive_c/WINDOWS). False
// when drive C: or its WINDOWS directory does not exist.
bool WindowsDir(HostPath& out);

// Forgets what was worked out about the prefix (tests change KELHUB_PREFIX).
void ResetPrefixCache();
