// platform/host/drives.h - the drive map: DOS paths to host paths and back.
//
// Drive X is the symbolic link prefix/dosdevices/x: (lower-case letter and a
// colon). A DOS path X:\a\b maps to the link's target plus the components,
// each looked up by name (platform/host/names.h) and decoded from the code page
// the path belongs to.
#pragma once

#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/prefix.h"

// The host directory of drive letter (either case). False when not mapped.
bool DriveDir(char letter, HostPath& out);

// Maps a DOS path "X:\a\b" (bytes of code page cp) to a host path. Each
// existing component is found by name lookup; the rest are taken as written.
// Answers 0, or an OS/2 error code: 3 for no such drive or a path that does
// not begin with a drive letter and colon, 206 when too long, 123 for a
// zero byte inside the path.
unsigned DosToHost(std::string_view dosPath, CodePage cp, HostPath& out);

// Maps a host path (UTF-8, absolute, or relative to the current directory) to
// a DOS path in code page cp: the drive whose target is the longest prefix
// of it, the lowest letter among equals. False when no drive holds it or a
// character has no byte in cp.
template <std::size_t N>
bool HostToDos(std::string_view hostPath, CodePage cp, Text<N>& out);

// Whether some drive's target holds the host path (so a failed HostToDos
// was for a character the code page lacks, or for length).
bool HostOnSomeDrive(std::string_view hostPath);

// Byte form used by the template: writes at most cap bytes to buf, *len the
// length. False as above or when cap is too small.
bool HostToDosBytes(std::string_view hostPath, CodePage cp, char* buf, std::size_t cap, std::size_t* len);

template <std::size_t N>
bool HostToDos(std::string_view hostPath, CodePage cp, Text<N>& out) {
  char buf[N];
  std::size_t len = 0;
  if (!HostToDosBytes(hostPath, cp, buf, N, &len)) return false;
  return out.assign(std::string_view(buf, len));
}
