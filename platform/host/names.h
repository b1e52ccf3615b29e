// platform/host/names.h - finding files by DOS names and finding programs.
//
// DOS and OS/2 ignore letter case; Linux does not. A lookup by a DOS name
// takes an exact match first; else an entry whose name equals the wanted one
// when both are upper-cased by the code page's letter pairs; where several
// match, the first in byte order. A name that matches nothing stays as written
// (so a file can be created under it).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/prefix.h"

// Looks up one name (UTF-8) in host directory dir and appends "/" and the name
// found (or as written) to out, which holds dir. *found tells whether an
// entry matched. False when the result does not fit.
bool LookupName(HostPath& dirAndOut, std::string_view utf8Name, CodePage cp, bool* found);

// Appends the components of a DOS path's rest ("a\b", a backslash or / between
// components; bytes of cp) to base, an existing host directory: each one found
// by LookupName, "." skipped, ".." going up but never above the first
// floorLen bytes of base (a drive's root). Answers 0, 206 when too long, or
// 123 for a component holding a zero byte.
unsigned AppendDosComponents(HostPath& base, std::size_t floorLen, std::string_view rest, CodePage cp);

// Maps a DOS or OS/2 file name (bytes of cp) to a host path: "X:\..." through
// the drive map, a name with '\' relative to the current directory component
// by component ("\a" from the root of the current drive), a bare name in the
// current directory; a name with '/' that does not begin with a drive is a
// host path taken as written. Answers 0 or an OS/2 error code (2 for an empty
// name, 3 path not found / no drive, 206 too long, 123 a zero byte inside).
unsigned ResolveDosName(std::string_view name, CodePage cp, HostPath& out);

// Where a bare program name is looked for.
enum class SearchOrder {
  WinExec,  // current dir, Windows dir, running program's dirs, PATH
  ExecPgm,  // current dir, PATH, running program's dirs (DosExecPgm, cmd)
};

// Finds a program. A name with '/' is a host path taken as it is; a DOS path
// ("X:\..." or one with '\') maps through the drives; a bare name is looked
// up in the order given: in each directory the name as given first, then the
// name without its DOS suffix (.EXE .COM .CMD .BAT); only regular files that
// may be executed count. name is bytes of cp. Answers 0, 2 (not found) or 3
// (path not found).
unsigned FindProgram(std::string_view name, CodePage cp, SearchOrder order, HostPath& out);

// Looks for fileName (bytes of cp) in exactly the directories of dirList
// (host text, split at ':'; one that does not exist is passed over), with the
// same per-directory rule as FindProgram. Answers 0 or 2.
unsigned SearchPathList(std::string_view dirList, std::string_view fileName, CodePage cp, HostPath& out);

// The directory of the running program (from /proc/self/exe).
bool SelfDir(HostPath& out);

// Where an installed tree keeps the programs users do not run themselves,
// relative to the installation's root (bin/ holds the others).
constexpr std::string_view kProgramsLibexec = "libexec/kelhub";

// Looks for a program of ours (UTF-8 name, by the per-directory rule of
// FindProgram) in the folders of the running program: its own, its
// ../libexec/kelhub, and, for a program that lies in libexec/kelhub, the
// bin/ beside that libexec. False when none holds it.
bool ProgramInOwnDirs(std::string_view utf8Name, CodePage cp, HostPath& out);
