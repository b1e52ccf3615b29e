// slotfile/linetable.cpp - the line table of the OS/2 tools: loading the slot
// file, finding and changing keys, saving it back, and the text operations.
#include "slotfile/linetable.h"

#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/os2/os2.h"
#include "slotfile/runerror.h"

LineTable lineTable;

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr std::size_t kReadChunk = 4096;

// The file's bytes come in through this buffer, and the new content is built
// in the other before it is written in one go.
char readChunk[kReadChunk];
char saveBuffer[kMaxKept];

bool IsClearMarker(std::string_view value) {
  return value.size() == 2 && value[0] == '/' && upperChar(static_cast<unsigned char>(value[1])) == 'L';
}

// Does wantedUpper occur as an unbroken part of key upper-cased?
bool ContainsUpper(std::string_view key, std::string_view wantedUpper) {
  if (wantedUpper.empty() || wantedUpper.size() > key.size()) return false;
  for (std::size_t at = 0; at + wantedUpper.size() <= key.size(); ++at) {
    std::size_t i = 0;
    while (i < wantedUpper.size() &&
           upperChar(static_cast<unsigned char>(key[at + i])) == static_cast<unsigned char>(wantedUpper[i]))
      ++i;
    if (i == wantedUpper.size()) return true;
  }
  return false;
}

// How loading goes through the file's bytes: the line being read, whether
// the kept part (from the first blank line on) has begun, and the count of
// lines so far, for the capacity checks.
struct Reader {
  LineText line;
  std::size_t lineLen = 0;
  std::size_t lines = 0;
  bool atLineStart = true;
  bool pendingCR = false;  // the last byte was a CR: an LF now belongs to its line end
  bool keeping = false;
};

void KeepByte(char c) {
  // Lines and their lengths are checked before bytes get here, so the kept
  // part never exceeds kMaxLines lines of kMaxLine characters and their ends.
  if (lineTable.keptSize < kMaxKept) lineTable.kept[lineTable.keptSize++] = c;
}

// A whole line of the rows part has been read (endedByCR: its CR was seen).
void EndRowLine(Reader& rd, bool endedByCR) {
  std::string_view line = rd.line.view();
  if (trimText(line).empty()) {
    // The first blank line: this line and all behind it are kept as they are.
    rd.keeping = true;
    for (char c : line) KeepByte(c);
    if (endedByCR) KeepByte('\r');
  } else {
    std::size_t r = lineTable.rowCount;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      lineTable.keys[r].assign(trimText(line));
      lineTable.values[r].clear();
    } else {
      lineTable.keys[r].assign(trimText(line.substr(0, eq)));
      lineTable.values[r].assign(trimText(line.substr(eq + 1)));
    }
    lineTable.rowCount = static_cast<std::uint16_t>(r + 1);
  }
  rd.line.clear();
}

// Takes one byte of the file. False at a Ctrl-Z: the file ends there.
bool ReadByte(Reader& rd, char c) {
  if (c == kCtrlZ) return false;
  if (rd.pendingCR) {
    rd.pendingCR = false;
    if (c == '\n') {
      if (rd.keeping) KeepByte(c);
      return true;
    }
  }
  if (rd.atLineStart) {
    rd.atLineStart = false;
    rd.lineLen = 0;
    if (++rd.lines > kMaxLines) runtimeError(ERROR_BUFFER_OVERFLOW, ErrorSite::LoadCapacity);
  }
  if (c == '\r') {
    if (rd.keeping) {
      KeepByte(c);
    } else {
      EndRowLine(rd, true);
    }
    rd.atLineStart = true;
    rd.pendingCR = true;
    return true;
  }
  if (++rd.lineLen > kMaxLine) runtimeError(ERROR_BUFFER_OVERFLOW, ErrorSite::LoadCapacity);
  if (rd.keeping) {
    KeepByte(c);
  } else {
    rd.line.append(c);  // fits: lineLen <= kMaxLine was checked
  }
  return true;
}

[[noreturn]] void FailSave(SlotReplace& rep, unsigned os2Code, ErrorSite site) {
  ReplaceAbandon(&rep);
  runtimeError(os2Code, site);
}

// The length of row r's line as saveTable writes it (without CR LF), or
// nothing (-1) for a row with an empty key.
long RowLineLength(std::size_t r) {
  const LineText& key = lineTable.keys[r];
  if (key.empty()) return -1;
  if (key.view().find('[') != std::string_view::npos) return static_cast<long>(key.size());
  return static_cast<long>(key.size() + 1 + lineTable.values[r].size());
}

// Appends to the new content. The capacity checks of saveTable keep it
// inside the buffer; should they ever miss, the save is refused, not overrun.
void Put(std::size_t& n, std::string_view s) {
  if (s.size() > kMaxKept - n) runtimeError(ERROR_BUFFER_OVERFLOW, ErrorSite::SaveCapacity);
  for (char c : s) saveBuffer[n++] = c;
}

// Empties the rows and the kept lines.
void ClearRows() {
  // Rows behind rowCount are empty already: loading and keyValue fill rows
  // only up to it.
  for (std::size_t r = 0; r < lineTable.rowCount; ++r) {
    lineTable.keys[r].clear();
    lineTable.values[r].clear();
  }
  lineTable.rowCount = 0;
  lineTable.keptSize = 0;
  lineTable.keptLines = 0;
}

}  // namespace

void clearTable() {
  ClearRows();
  lineTable.fileName.clear();
  lineTable.hostPath.clear();
  SlotLockRelease(&lineTable.lock);
}

void loadTable(std::string_view fileName) {
  clearTable();  // a second cycle starts afresh
  if (!lineTable.fileName.assign(fileName)) runtimeError(ERROR_FILENAME_EXCED_RANGE, ErrorSite::LoadName);
  unsigned rc = ResolveDosName(fileName, OemCodePage(), lineTable.hostPath);
  if (rc != NO_ERROR) runtimeError(rc, ErrorSite::LoadName);
  // The lock comes before the open, so what is read is the file as the
  // previous writer left it; it is held until saveTable has replaced it.
  rc = SlotLockAcquire(lineTable.hostPath.c_str(), &lineTable.lock, kSlotLockWaitMs, true);
  if (rc != NO_ERROR) runtimeError(rc, ErrorSite::LoadLock);

  HFILE hf = 0;
  ULONG action = 0;
  rc = DosOpen(lineTable.fileName.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
               OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr);
  if (rc != NO_ERROR) runtimeError(rc, ErrorSite::LoadOpen);

  Reader rd;
  bool more = true;
  while (more) {
    ULONG got = 0;
    rc = DosRead(hf, readChunk, kReadChunk, &got);
    if (rc != NO_ERROR) runtimeError(rc, ErrorSite::LoadRead);
    if (got == 0) break;
    for (ULONG i = 0; i < got && more; ++i) more = ReadByte(rd, readChunk[i]);
  }
  // A last line without its CR is a line all the same.
  if (!rd.atLineStart && !rd.keeping) EndRowLine(rd, false);
  lineTable.keptLines = rd.lines - lineTable.rowCount;

  rc = DosClose(hf);
  if (rc != NO_ERROR) runtimeError(rc, ErrorSite::LoadClose);
}

LineText keyValue(std::string_view key, std::string_view value) {
  LineText wanted = upperText(key);
  bool clear = IsClearMarker(value);
  std::string_view toSet = value.substr(0, kMaxSetValue);
  for (std::size_t r = 0; r < lineTable.rowCount; ++r) {
    if (!ContainsUpper(lineTable.keys[r].view(), wanted.view())) continue;
    if (clear) {
      lineTable.values[r].clear();
    } else if (!value.empty()) {
      lineTable.values[r].assign(toSet);
    }
    return lineTable.values[r];
  }
  if (lineTable.rowCount >= kMaxLines) runtimeError(ERROR_BUFFER_OVERFLOW, ErrorSite::TableFull);
  std::size_t r = lineTable.rowCount++;
  lineTable.keys[r].assignCut(key);
  if (clear) {
    lineTable.values[r].clear();
  } else {
    lineTable.values[r].assign(toSet);
  }
  LineText result;
  result.assign(trimText(lineTable.values[r].view()));
  return result;
}

namespace {

bool HoldsLineEnd(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void saveTable() {
  SlotReplace rep;
  // Every line written must load again whole: check before anything is done.
  std::size_t lines = lineTable.keptLines;
  for (std::size_t r = 0; r < lineTable.rowCount; ++r) {
    long len = RowLineLength(r);
    if (len < 0) continue;
    if (static_cast<std::size_t>(len) > kMaxLine || ++lines > kMaxLines)
      runtimeError(ERROR_BUFFER_OVERFLOW, ErrorSite::SaveCapacity);
    // A line end inside a key or value would write lines (keys) that no one
    // set: the file is left as it was.
    if (HoldsLineEnd(lineTable.keys[r].view()) || HoldsLineEnd(lineTable.values[r].view()))
      runtimeError(ERROR_INVALID_PARAMETER, ErrorSite::SaveLineEnd);
  }

  std::size_t n = 0;
  for (std::size_t r = 0; r < lineTable.rowCount; ++r) {
    long len = RowLineLength(r);
    if (len < 0) continue;
    Put(n, lineTable.keys[r].view());
    if (lineTable.keys[r].view().find('[') == std::string_view::npos) {
      Put(n, "=");
      Put(n, lineTable.values[r].view());
    }
    Put(n, "\r\n");
  }
  Put(n, std::string_view(lineTable.kept, lineTable.keptSize));

  // The new content goes into a temporary file that then replaces the old
  // one, so a failure at any step leaves the old file whole.
  unsigned rc = ReplaceBegin(lineTable.hostPath.c_str(), &rep);
  if (rc != NO_ERROR) FailSave(rep, rc, ErrorSite::SaveOpen);
  std::size_t written = 0;
  rc = ReplaceWrite(&rep, saveBuffer, n, &written);
  if (rc != NO_ERROR) FailSave(rep, rc, ErrorSite::SaveWrite);
  if (written != n) {
    ReplaceAbandon(&rep);
    runtimeErrorExit(kShortWriteError, ErrorSite::SaveShortWrite);
  }
  rc = ReplacePosition(&rep, n);
  if (rc != NO_ERROR) FailSave(rep, rc, ErrorSite::SavePosition);
  rc = ReplaceSetSize(&rep, n);
  if (rc != NO_ERROR) FailSave(rep, rc, ErrorSite::SaveSize);
  ReplaceStep step = ReplaceStep::None;
  rc = ReplaceCommit(&rep, &step);
  if (rc != NO_ERROR) {
    ErrorSite site = step == ReplaceStep::Flush   ? ErrorSite::SaveFlush
                     : step == ReplaceStep::Close ? ErrorSite::SaveClose
                                                  : ErrorSite::SaveRename;
    runtimeError(rc, site);
  }
  SlotLockRelease(&lineTable.lock);
}

std::string_view trimText(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  return text;
}

LineText upperText(std::string_view text) {
  LineText out;
  for (char c : text.substr(0, kMaxLine)) out.append(static_cast<char>(upperChar(static_cast<unsigned char>(c))));
  return out;
}

unsigned char upperChar(unsigned char c) {
  // 81h to A7h: the letters of code pages 850 and 437 (which agree on every
  // code that changes); codes that are no lower-case letter map to themselves.
  static constexpr unsigned char kHigh[0xA7 - 0x81 + 1] = {
      0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45,  // 81-8A
      0x49, 0x49, 0x49, 0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99,  // 8B-94
      0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,  // 95-9E
      0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,        // 9F-A7
  };
  if (c < 0x80) return static_cast<unsigned char>(AsciiUpper(static_cast<char>(c)));
  if (c >= 0x81 && c <= 0xA7) return kHigh[c - 0x81];
  return c;
}
