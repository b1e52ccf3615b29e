// platform/win16/internal/profilefile.h - what the parts of the profile calls
// share: the buffer that holds a profile file's bytes, its lines as the
// parser sees them, the host file of a profile name and the kept read of
// the last file. Only the profile files of the layer include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/host/prefix.h"
#include "platform/win16/profile.h"
#include "platform/win16/win16.h"

// The largest profile file handled. Windows 3.1 stopped at 64 KB; the OS/2
// tools' line table holds up to 1000 lines of 1024 characters, so every file
// that they accept fits here with room for what a write adds.
inline constexpr std::size_t kIniFileMax = kProfileFileMax;

// The file's bytes while a call works on them (profileini.cpp).
extern char gIniFile[kIniFileMax];
extern std::size_t gIniLen;

// The parser (profileini.cpp): a line ends at CR LF, at a lone CR or at a
// lone LF; names match without regard to letter case.

bool IsIniLineEnd(char c);

// One line of the buffer: its text [start, end) and where the next begins.
struct IniLine {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// The line that begins at pos (pos < gIniLen).
IniLine IniLineAt(std::size_t pos);

enum class IniKind { Other, Blank, Section, Key };

struct IniParsed {
  IniKind kind = IniKind::Other;
  std::string_view name;   // section or key, blanks dropped
  std::string_view value;  // key lines: blanks and a quote pair dropped
};

IniParsed ParseIniLine(const IniLine& l);

// Where a section and a key of it stand in the buffer.
struct IniPlace {
  bool sectionFound = false;
  std::size_t sectionStart = 0;     // its section line
  std::size_t sectionEnd = 0;       // the next section line, or the end
  std::size_t insertAt = 0;         // behind the section's last non-blank line
  bool insertNeedsLineEnd = false;  // that line is the file's last and has no end
  bool keyFound = false;
  IniLine keyLine;
  std::string_view keyName;  // as spelled in the file
  std::string_view keyValue;
};

// Finds the first section named section and in it the first key named key
// (key nullptr: only the section).
IniPlace LocateIni(std::string_view section, const char* key);

// Replaces gIniFile[at, at + cut) by the pieces; false when the result would
// not fit.
bool SpliceIni(std::size_t at, std::size_t cut, std::initializer_list<std::string_view> pieces);

// The host file for a profile file name (Windows-1252 bytes)
// (profilepath.cpp).
bool ProfileHostPath(const char* file, HostPath& out);

// Reads the whole file at path into gIniFile (gIniLen 0 for anything but
// Readable), never blocking; with useCache an unchanged file already in the
// buffer is not read again (profilecache.cpp).
ProfileFile LoadProfileFile(const HostPath& path, ProfileFileState* st, bool useCache);

// The number of the content that the buffer holds (ProfileFileState::content).
std::uint64_t KeptProfileContent();

// Drops the kept read: the buffer no longer holds what the file holds.
void ForgetKeptProfile();

// LocateIni, answered from where the last lookups in the same kept content
// found their section and key.
IniPlace LocateKept(LPCSTR section, LPCSTR key);
