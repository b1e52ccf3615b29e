// slotfile/linetable.h - the line table: the OS/2 tools' in-memory form of
// the slot file "kelhub.ini".
//
// A tool runs one cycle: loadTable, any number of keyValue calls, saveTable.
// The slot file's lock (platform/host/slotlock.h) is taken by loadTable and let go
// by saveTable (or at the program's end), so no other writer changes the file
// between the load and the save. Every line of the file is held whole: a file
// that the table cannot hold whole (more than kMaxLines lines or a line longer
// than kMaxLine characters) is refused with error 111 and left untouched. The
// lines from the first blank line on are not rows; they are kept as they were
// and written back behind the rows.
//
// No operation answers an error: a failed file operation ends the program
// with the run-time error report (slotfile/runerror.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/host/slotlock.h"
#include "platform/host/text.h"

constexpr std::size_t kMaxLines = 1000;    // lines of a slot file, kept lines included
constexpr std::size_t kMaxLine = 1024;     // characters of one line, without its line end
constexpr std::size_t kMaxSetValue = 255;  // a value handed to keyValue is cut here
constexpr std::size_t kMaxFileName = 255;
// The bytes of the kept lines: each line and its CR LF.
constexpr std::size_t kMaxKept = kMaxLines * (kMaxLine + 2);

using LineText = Text<kMaxLine>;

struct LineTable {
  // Rows 1 to kMaxLines are keys[0] to keys[kMaxLines - 1]. A row with an
  // empty key stands for no line. For a line without "=" the key is the whole
  // trimmed line and the value is empty.
  LineText keys[kMaxLines];
  LineText values[kMaxLines];
  std::uint16_t rowCount = 0;
  Text<kMaxFileName> fileName;
  // The bytes from the start of the first blank line up to the end of the
  // file (or its Ctrl-Z), as they were, and how many lines they hold.
  char kept[kMaxKept];
  std::size_t keptSize = 0;
  std::size_t keptLines = 0;
  // Where the file is on the host, and its lock while a cycle runs.
  HostPath hostPath;
  SlotLock lock;
};

// The one table of the process.
extern LineTable lineTable;

// Empties the table and lets go of its lock (the state at the program's
// start); for tools that run several cycles, such as tests.
void clearTable();

// Loads the file fileName (an OS/2 name, bytes of the OEM code page): takes
// its lock, reads every line, closes it. A missing file ends the program with
// error number 2.
void loadTable(std::string_view fileName);

// Asks for, empties or sets the value of the first row whose key contains key
// (both upper-cased by upperText). value empty: asks; the clear marker "/L"
// in any letter case: empties; anything else: sets (as handed in, not
// trimmed, cut at kMaxSetValue). A key that no row contains is added as a new
// row with the value (empty for "/L"). Answers the key's value after the call.
LineText keyValue(std::string_view key, std::string_view value);

// Writes the table back over the file it was loaded from, atomically, and
// lets go of the lock. Rows in order, each "key=value" (a key holding "[":
// the key alone), every line ending with CR LF, then the kept lines.
void saveTable();

// Removes every character with a code from 0 to 32 from both ends.
std::string_view trimText(std::string_view text);
// Maps each character through upperChar; the length stays.
LineText upperText(std::string_view text);
// a-z to A-Z, and the accented lower-case letters 81h to A7h of the OS/2 code
// pages to their upper-case or unaccented form; every other code as it is.
unsigned char upperChar(unsigned char c);
