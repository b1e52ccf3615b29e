// platform/win16/profilewrite.cpp - WritePrivateProfileString as Windows 3.1
// has it, over a host file.
//
// A write changes the bytes of one line, or adds the key (and its section),
// or, for a nullptr text or key as in Windows, removes the key's line or the
// whole section; every other byte stays. It holds the slot file lock beside
// the file for its whole load-change-save and replaces the file atomically,
// so it never undoes an OS/2 tool's rewrite (nor a tool one of its writes),
// and a reader, which takes no lock, sees either the old file or the new one.
// Its file calls (the lock, the load, the replace) are all in
// RealWritePrivateProfileString.
#include <cstring>
#include <string_view>

#include "platform/host/hostlog.h"
#include "platform/host/slotlock.h"
#include "platform/win16/internal/profilefile.h"
#include "platform/win16/internal/winreal.h"

namespace {

bool HoldsLineEnd(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// What a write changes in the loaded file. Nothing to change (a key or section
// to delete that is not there, a line that already reads so) answers true with
// *changed false.
bool ApplyWrite(LPCSTR section, LPCSTR key, LPCSTR text, bool* changed) {
  *changed = false;
  IniPlace pl = LocateIni(section, key);
  constexpr std::string_view kCrLf = "\r\n";
  if (!key) {  // delete the section with every line up to the next section
    if (!pl.sectionFound) return true;
    *changed = true;
    return SpliceIni(pl.sectionStart, pl.sectionEnd - pl.sectionStart, {});
  }
  if (!text) {  // delete the key's line
    if (!pl.keyFound) return true;
    *changed = true;
    return SpliceIni(pl.keyLine.start, pl.keyLine.next - pl.keyLine.start, {});
  }
  if (pl.keyFound) {
    // The key stays as spelled in the file: the bytes behind it become "=",
    // the text and CR LF, and the blanks before it go.
    const IniLine& l = pl.keyLine;
    auto keyStart = static_cast<std::size_t>(pl.keyName.data() - gIniFile);
    std::size_t keyEnd = keyStart + pl.keyName.size();
    std::string_view t(text);
    std::string_view behind(gIniFile + keyEnd, l.next - keyEnd);
    if (keyStart == l.start && behind.size() == t.size() + 3 && behind.front() == '=' &&
        behind.substr(1, t.size()) == t && behind.substr(t.size() + 1) == kCrLf)
      return true;
    *changed = true;
    return SpliceIni(keyEnd, l.next - keyEnd, {"=", t, kCrLf}) && SpliceIni(l.start, keyStart - l.start, {});
  }
  *changed = true;
  if (pl.sectionFound) return SpliceIni(pl.insertAt, 0, {pl.insertNeedsLineEnd ? kCrLf : "", key, "=", text, kCrLf});
  bool lastOpen = gIniLen > 0 && !IsIniLineEnd(gIniFile[gIniLen - 1]);
  return SpliceIni(gIniLen, 0, {lastOpen ? kCrLf : "", "[", section, "]", kCrLf, key, "=", text, kCrLf});
}

}  // namespace

BOOL RealWritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file) {
  if (!file) return FALSE;
  // Windows flushes its cache for all three nullptr; every write here goes
  // through to the file at once, so there is nothing to do.
  if (!section) return key == nullptr && text == nullptr ? TRUE : FALSE;
  // A line end inside a name or the text would make lines that the caller
  // never wrote (a request could plant keys); such a write is refused.
  if (HoldsLineEnd(section) || HoldsLineEnd(key) || HoldsLineEnd(text)) {
    LogLine("profile write refused: a line end inside the section, key or text");
    return FALSE;
  }
  HostPath path;
  if (!ProfileHostPath(file, path)) return FALSE;
  SlotLock lock;
  unsigned rc = SlotLockAcquire(path.c_str(), &lock);
  if (rc != 0) {
    LogF("profile file %s: lock not had (error %u); not written", path.c_str(), rc);
    return FALSE;
  }
  BOOL ok = FALSE;
  bool changed = false;
  ProfileFileState st;
  st.status = LoadProfileFile(path, &st, false);
  if (st.status != ProfileFile::Readable && st.status != ProfileFile::Missing) {
    Text<160> why;
    DescribeProfileFile(st, why);
    LogF("profile file %s: %s; not written", path.c_str(), why.c_str());
  } else {
    if (!ApplyWrite(section, key, text, &changed)) {
      LogF("profile file %s would grow beyond %zu bytes; not written", path.c_str(), kIniFileMax);
    } else if (!changed) {
      ok = TRUE;
    } else {
      rc = ReplaceFileContent(path.c_str(), std::string_view(gIniFile, gIniLen));
      if (rc == 0)
        ok = TRUE;
      else
        LogF("profile file %s: cannot replace (error %u)", path.c_str(), rc);
    }
  }
  // gIniFile now holds what was written, or a change that was not: the next
  // read reads the file again.
  ForgetKeptProfile();
  SlotLockRelease(&lock);
  return ok;
}
