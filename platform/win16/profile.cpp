// platform/win16/profile.cpp - GetPrivateProfileString and WritePrivateProfileString
// as Windows 3.1 has them, over a host file.
//
// The file is read whole into one static buffer and parsed in place:
// - a line ends at CR LF, at a lone CR or at a lone LF;
// - a line whose first non-blank is '[' names a section (up to the first ']',
//   blanks inside dropped); one whose first non-blank is ';' is a comment; any
//   other line with a '=' is a key line (key and value without the blanks
//   around them, a value with the same quote character at both ends without
//   that pair); a line without '=' is no key;
// - names match without regard to letter case (Windows-1252 letter pairs);
//   only the first section of a name counts, and in it the first key of a
//   name; keys before the first section cannot be reached.
//
// A write changes the bytes of one line, or adds the key (and its section),
// or, for a nullptr text or key as in Windows, removes the key's line or the
// whole section; every other byte stays. It holds the slot file lock beside the file for its whole
// load-change-save and replaces the file atomically, so it never undoes an
// OS/2 tool's rewrite (nor a tool one of its writes), and a reader, which
// takes no lock, sees either the old file or the new one.
//
// A read never blocks and never reads what is not a regular file (a FIFO, a
// directory, a device behind a link): such a file, a missing one, one larger
// than kProfileFileMax or one that cannot be read answers the default, and
// ProfileLastRead (platform/win16/profile.h) tells the caller which it was; the
// layer logs none of it, so a caller polling a bad file decides what to say
// and how often. The bytes of the file last read are kept and answer the next
// reads for as long as the file's stat identity (device, inode, size,
// modification and change time) stays the same, with where the keys last
// asked for stand in them; every write reads the file afresh under the lock
// and drops them.
//
// File names are Windows-1252 bytes: a bare name lives in the Windows
// directory of the prefix (looked up without regard to letter case), a DOS
// path ("X:\..." or one with '\') maps through the drives, and a name with
// '/' is a host path taken as it is.
#include "platform/win16/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/host/codepage.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"
#include "platform/host/slotlock.h"
#include "platform/win16/internal/winreal.h"

namespace {

// The largest profile file handled. Windows 3.1 stopped at 64 KB; the OS/2
// tools' line table holds up to 1000 lines of 1024 characters, so every file
// that they accept fits here with room for what a write adds.
constexpr std::size_t kFileMax = kProfileFileMax;

char gFile[kFileMax];   // the file's bytes while a call works on them
std::size_t gLen = 0;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y && UpperByCodePage(CodePage::Cp1252, x) != UpperByCodePage(CodePage::Cp1252, y))
      return false;
  }
  return true;
}

// One line of the buffer: its text [start, end) and where the next begins.
struct Line {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// The line that begins at pos (pos < gLen).
Line LineAt(std::size_t pos) {
  Line l;
  l.start = pos;
  std::size_t i = pos;
  while (i < gLen && !IsLineEnd(gFile[i])) ++i;
  l.end = i;
  if (i < gLen) {
    if (gFile[i] == '\r' && i + 1 < gLen && gFile[i + 1] == '\n') ++i;
    ++i;
  }
  l.next = i;
  return l;
}

enum class Kind { Other, Blank, Section, Key };

struct Parsed {
  Kind kind = Kind::Other;
  std::string_view name;    // section or key, blanks dropped
  std::string_view value;   // key lines: blanks and a quote pair dropped
};

Parsed ParseLine(const Line& l) {
  Parsed p;
  std::string_view s(gFile + l.start, l.end - l.start);
  std::string_view t = TrimBlanks(s);
  if (t.empty()) {
    p.kind = Kind::Blank;
    return p;
  }
  if (t.front() == '[') {
    std::string_view inner = t.substr(1);
    std::size_t close = inner.find(']');
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    p.kind = Kind::Section;
    p.name = TrimBlanks(inner);
    return p;
  }
  if (t.front() == ';') return p;
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  p.kind = Kind::Key;
  p.name = TrimBlanks(t.substr(0, eq));
  std::string_view v = TrimBlanks(t.substr(eq + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  p.value = v;
  return p;
}

// Where a section and a key of it stand in the buffer.
struct Place {
  bool sectionFound = false;
  std::size_t sectionStart = 0;   // its section line
  std::size_t sectionEnd = 0;     // the next section line, or the end
  std::size_t insertAt = 0;       // behind the section's last non-blank line
  bool insertNeedsLineEnd = false;   // that line is the file's last and has no end
  bool keyFound = false;
  Line keyLine;
  std::string_view keyName;      // as spelled in the file
  std::string_view keyValue;
};

// Finds the first section named section and in it the first key named key
// (key nullptr: only the section).
Place Locate(std::string_view section, const char* key) {
  Place pl;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < gLen) {
    Line l = LineAt(pos);
    Parsed p = ParseLine(l);
    if (p.kind == Kind::Section) {
      if (inside) {
        pl.sectionEnd = l.start;
        return pl;
      }
      if (!pl.sectionFound && SameName(p.name, section)) {
        pl.sectionFound = true;
        pl.sectionStart = l.start;
        inside = true;
      }
    }
    if (inside && p.kind != Kind::Blank) {
      pl.insertAt = l.next;
      pl.insertNeedsLineEnd = l.next == l.end;
    }
    if (inside && p.kind == Kind::Key && key && !pl.keyFound && SameName(p.name, key)) {
      pl.keyFound = true;
      pl.keyLine = l;
      pl.keyName = p.name;
      pl.keyValue = p.value;
    }
    pos = l.next;
  }
  if (inside) pl.sectionEnd = gLen;
  return pl;
}

// The host file for a profile file name (Windows-1252 bytes).
bool ProfileHostPath(const char* file, HostPath& out) {
  std::string_view name(file);
  if (name.empty()) return false;
  if (name.find_first_of("\\/:") != std::string_view::npos)
    return ResolveDosName(name, CodePage::Cp1252, out) == 0;
  // The daemon reads nine keys a tick; finding the file walks the drive map
  // and scans the Windows directory, so a name found a moment ago is taken
  // as found (the same window in which reads share one read of the file).
  static Text<255> lastName;
  static HostPath lastPath, lastPrefix;
  static std::uint64_t lastAtMs = 0;
  HostPath prefix;
  if (!PrefixDir(prefix)) return false;
  const std::uint64_t nowMs = RealClock().nowMs();
  if (!lastName.empty() && lastName == name && lastPrefix == prefix.view() && nowMs - lastAtMs < 20) {
    out = lastPath;
    return true;
  }
  Text<1024> utf8;
  if (!DecodeToUtf8(CodePage::Cp1252, name, utf8)) return false;
  if (!WindowsDir(out)) return false;
  bool found = false;
  if (!LookupName(out, utf8.view(), CodePage::Cp1252, &found)) return false;
  if (lastName.assign(name)) {
    lastPath = out;
    lastPrefix = prefix;
    lastAtMs = nowMs;
  }
  return true;
}

// The identity of a file's content as stat tells it: a file whose identity
// is unchanged since it was read need not be read again.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const FileKey&) const = default;
};

std::int64_t Ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileKey KeyOf(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

// A file modified less than this long before it was read may be modified
// again within the same tick of its file system's clock, leaving size and
// times as they were: its identity is not trusted and the next read reads it
// again. (Two seconds cover the coarsest clocks, FAT's.) The change time is
// part of the identity but not of this rule: it moves with every change of
// the content too, and a tool that writes and then sets the modification
// time back (a copy keeping times) changes it to now.
constexpr std::int64_t kRacyNs = 2'000'000'000;
// Reads this close together are answered from the kept bytes even so, so the
// nine reads of one daemon tick read such a file once; a change in between is
// seen by the next read after it.
constexpr std::int64_t kTogetherNs = 20'000'000;

// The bytes in gFile are those of one file, read whole, while valid. A daemon
// reads the same slot file nine times a tick, so an unchanged file is read
// from the disk once and then answered from here for the cost of one stat.
struct Cache {
  bool valid = false;
  bool racy = false;          // read too soon after a change: read it again
  std::int64_t readAtNs = 0;  // when it was read (monotonic clock)
  HostPath path;
  FileKey key;
  std::size_t len = 0;        // the bytes kept in gFile
  std::uint64_t hash = 0;     // of the bytes, to tell a re-read that found the same
  std::uint64_t content = 0;  // the content's number (ProfileFileState::content)
};
Cache gCache;
std::uint64_t gContentCount = 0;

// The last GetPrivateProfileString: the file name as given and what it found.
Text<260> gLastName;
ProfileFileState gLast;

std::uint64_t Fnv1a(const char* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211u;
  }
  return h;
}

ProfileFile FromErrno(int err, ProfileFileState* st) {
  if (err == ENOENT || err == ENOTDIR) return ProfileFile::Missing;
  st->err = err;
  return ProfileFile::Unreadable;
}

// What stat tells against reading the file: NotRegular, TooLarge, or Readable.
ProfileFile Judge(const struct stat& sb, ProfileFileState* st) {
  if (!S_ISREG(sb.st_mode)) {
    st->type = sb.st_mode & S_IFMT;
    return ProfileFile::NotRegular;
  }
  if (sb.st_size > static_cast<off_t>(kFileMax)) {
    st->size = sb.st_size;
    return ProfileFile::TooLarge;
  }
  return ProfileFile::Readable;
}

// Reads the whole file at path into gFile (gLen 0 for anything but Readable),
// never blocking: a FIFO, a device or a directory is refused by its stat
// before any open, and the open is non-blocking in case one took the file's
// place meanwhile. With useCache, an unchanged file already in gFile is not
// read again. The reads go through the file seam.
ProfileFile LoadFile(const HostPath& path, ProfileFileState* st, bool useCache) {
  st->err = 0;
  st->type = 0;
  st->size = 0;
  struct stat sb{};
  if (stat(path.c_str(), &sb) != 0) {
    gLen = 0;
    return FromErrno(errno, st);
  }
  ProfileFile judged = Judge(sb, st);
  if (judged != ProfileFile::Readable) {
    gLen = 0;
    return judged;
  }
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  bool trusted = !gCache.racy || Ns(mono) - gCache.readAtNs < kTogetherNs;
  if (useCache && gCache.valid && trusted && gCache.path == path.view() && gCache.key == KeyOf(sb)) {
    gLen = gCache.len;  // a failed read of another state in between set it to 0
    return ProfileFile::Readable;
  }

  gCache.valid = false;
  gLen = 0;
  FileSeam& seam = CurrentFileSeam();
  int fd = seam.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno, st);
  ProfileFile result = ProfileFile::Readable;
  // What counts is the file opened, which may have taken the place of the
  // one that stat saw.
  if (fstat(fd, &sb) != 0) result = FromErrno(errno, st);
  else result = Judge(sb, st);
  while (result == ProfileFile::Readable) {
    ssize_t n = RetryInterrupted([&] { return seam.read(fd, gFile + gLen, kFileMax - gLen); });
    if (n < 0) {
      result = FromErrno(errno, st);
      break;
    }
    if (n == 0) break;
    gLen += static_cast<std::size_t>(n);
    if (gLen == kFileMax) {
      // One byte more tells a file that fills the buffer exactly from one
      // that grew past it since its stat.
      char probe;
      n = RetryInterrupted([&] { return seam.read(fd, &probe, 1); });
      if (n > 0) {
        st->size = static_cast<off_t>(kFileMax) + 1;
        result = ProfileFile::TooLarge;
      } else if (n < 0) {
        result = FromErrno(errno, st);
      }
      break;
    }
  }
  seam.close(fd);  // read only: nothing was written that a failed close could lose
  if (result != ProfileFile::Readable) {
    gLen = 0;
    return result;
  }

  FileKey key = KeyOf(sb);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t hash = Fnv1a(gFile, gLen);
  bool same = gContentCount != 0 && gCache.path == path.view() && gCache.key == key && gCache.hash == hash;
  if (!same) gCache.content = ++gContentCount;
  gCache.path.assign(path.view());
  gCache.key = key;
  gCache.len = gLen;
  gCache.hash = hash;
  gCache.racy = key.mtimeNs > Ns(now) - kRacyNs;
  gCache.readAtNs = Ns(mono);
  gCache.valid = true;
  return ProfileFile::Readable;
}

// Copies text into buffer, cut to size - 1 bytes and a terminating zero.
int CopyCut(std::string_view text, LPSTR buffer, int size) {
  std::size_t n = text.size();
  auto room = static_cast<std::size_t>(size - 1);
  if (n > room) n = room;
  if (n > 0) std::memmove(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Every key name of the section, each with its zero, and one zero more. When
// they do not all fit, the list is cut to size - 2 bytes and ends in two
// zeros, as Windows does it; the answer is the bytes before the last zero.
int CopyKeyNames(const Place& pl, LPSTR buffer, int size) {
  auto cap = static_cast<std::size_t>(size);
  if (cap < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::size_t used = 0;
  bool cut = false;
  std::size_t pos = pl.sectionStart;
  while (pos < pl.sectionEnd && pos < gLen && !cut) {
    Line l = LineAt(pos);
    Parsed p = ParseLine(l);
    if (p.kind == Kind::Key) {
      if (used + p.name.size() + 2 > cap) {
        std::size_t part = used + 2 <= cap ? cap - 2 - used : 0;
        if (part > 0) std::memmove(buffer + used, p.name.data(), part);
        cut = true;
      } else {
        if (!p.name.empty()) std::memmove(buffer + used, p.name.data(), p.name.size());
        used += p.name.size();
        buffer[used++] = '\0';
      }
    }
    pos = l.next;
  }
  if (cut) {
    buffer[cap - 2] = '\0';
    buffer[cap - 1] = '\0';
    return size - 2;
  }
  buffer[used] = '\0';
  return static_cast<int>(used);
}

bool HoldsLineEnd(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// Replaces gFile[at, at + cut) by the pieces; false when the result would not fit.
bool Splice(std::size_t at, std::size_t cut, std::initializer_list<std::string_view> pieces) {
  std::size_t add = 0;
  for (std::string_view p : pieces) add += p.size();
  if (gLen - cut + add > kFileMax) return false;
  std::size_t tail = gLen - (at + cut);
  if (tail > 0) std::memmove(gFile + at + add, gFile + at + cut, tail);
  std::size_t pos = at;
  for (std::string_view p : pieces) {
    if (!p.empty()) std::memcpy(gFile + pos, p.data(), p.size());
    pos += p.size();
  }
  gLen = gLen - cut + add;
  return true;
}

// What a write changes in the loaded file. Nothing to change (a key or section
// to delete that is not there, a line that already reads so) answers true with
// *changed false.
bool ApplyWrite(LPCSTR section, LPCSTR key, LPCSTR text, bool* changed) {
  *changed = false;
  Place pl = Locate(section, key);
  constexpr std::string_view kCrLf = "\r\n";
  if (!key) {   // delete the section with every line up to the next section
    if (!pl.sectionFound) return true;
    *changed = true;
    return Splice(pl.sectionStart, pl.sectionEnd - pl.sectionStart, {});
  }
  if (!text) {   // delete the key's line
    if (!pl.keyFound) return true;
    *changed = true;
    return Splice(pl.keyLine.start, pl.keyLine.next - pl.keyLine.start, {});
  }
  if (pl.keyFound) {
    // The key stays as spelled in the file: the bytes behind it become "=",
    // the text and CR LF, and the blanks before it go.
    const Line& l = pl.keyLine;
    auto keyStart = static_cast<std::size_t>(pl.keyName.data() - gFile);
    std::size_t keyEnd = keyStart + pl.keyName.size();
    std::string_view t(text);
    std::string_view behind(gFile + keyEnd, l.next - keyEnd);
    if (keyStart == l.start && behind.size() == t.size() + 3 && behind.front() == '=' &&
        behind.substr(1, t.size()) == t && behind.substr(t.size() + 1) == kCrLf)
      return true;
    *changed = true;
    return Splice(keyEnd, l.next - keyEnd, {"=", t, kCrLf}) && Splice(l.start, keyStart - l.start, {});
  }
  *changed = true;
  if (pl.sectionFound)
    return Splice(pl.insertAt, 0, {pl.insertNeedsLineEnd ? kCrLf : "", key, "=", text, kCrLf});
  bool lastOpen = gLen > 0 && !IsLineEnd(gFile[gLen - 1]);
  return Splice(gLen, 0, {lastOpen ? kCrLf : "", "[", section, "]", kCrLf, key, "=", text, kCrLf});
}

// Where the last lookups found their section and key in the kept bytes. A
// daemon asks for the same few keys of the same file tick after tick; with
// these, an unchanged file of any size costs a stat and no parse.
struct Memo {
  Text<64> section;
  Text<64> key;
  bool keyNull = false;
  Place place;
};
constexpr std::size_t kMemos = 16;
Memo gMemo[kMemos];
std::size_t gMemoCount = 0;
std::size_t gMemoNext = 0;       // the entry replaced next once all are used
std::uint64_t gMemoContent = 0;  // the content the entries were found in
std::size_t gMemoLen = 0;        // and its length

Place LocateKept(LPCSTR section, LPCSTR key) {
  if (gMemoContent != gCache.content || gMemoLen != gLen) {
    gMemoContent = gCache.content;
    gMemoLen = gLen;
    gMemoCount = 0;
    gMemoNext = 0;
  }
  std::string_view keyText = key ? std::string_view(key) : std::string_view();
  for (std::size_t i = 0; i < gMemoCount; ++i) {
    const Memo& m = gMemo[i];
    if (m.keyNull == (key == nullptr) && m.section == std::string_view(section) && m.key == keyText) return m.place;
  }
  Place pl = Locate(section, key);
  Memo m;
  if (m.section.assign(section) && m.key.assign(keyText)) {
    m.keyNull = key == nullptr;
    m.place = pl;
    std::size_t at = gMemoNext;
    if (gMemoCount < kMemos) at = gMemoCount++;
    else gMemoNext = (gMemoNext + 1) % kMemos;
    gMemo[at] = m;
  }
  return pl;
}

}  // namespace

int RealGetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size,
                                LPCSTR file) {
  if (!buffer || size <= 0) return 0;
  std::string_view fallback = def ? def : "";
  if (!section || !file) return CopyCut(fallback, buffer, size);
  if (!gLastName.assign(file)) gLastName.clear();  // a name this long is never asked about
  gLast = ProfileFileState{};
  HostPath path;
  if (!ProfileHostPath(file, path)) {
    gLast.status = ProfileFile::BadName;
    return CopyCut(fallback, buffer, size);
  }
  gLast.path = path;
  gLast.status = LoadFile(path, &gLast, true);
  if (gLast.status != ProfileFile::Readable) return CopyCut(fallback, buffer, size);
  gLast.content = gCache.content;
  Place pl = LocateKept(section, key);
  gLast.sectionFound = pl.sectionFound;
  if (!pl.sectionFound) return CopyCut(fallback, buffer, size);
  if (!key) return CopyKeyNames(pl, buffer, size);
  if (!pl.keyFound) return CopyCut(fallback, buffer, size);
  return CopyCut(pl.keyValue, buffer, size);
}

void RealProfileLastRead(LPCSTR file, ProfileFileState* out) {
  if (file && !gLastName.empty() && gLastName == std::string_view(file)) *out = gLast;
  else *out = ProfileFileState{};
}

void DescribeProfileFile(const ProfileFileState& st, Text<160>& out) {
  out.clear();
  switch (st.status) {
    case ProfileFile::NotRead:
    case ProfileFile::Readable:
      return;
    case ProfileFile::Missing:
      out.assign("missing");
      return;
    case ProfileFile::NotRegular: {
      const char* kind = S_ISFIFO(st.type)  ? "a FIFO"
                         : S_ISDIR(st.type) ? "a directory"
                         : S_ISCHR(st.type) ? "a character device"
                         : S_ISBLK(st.type) ? "a block device"
                         : S_ISSOCK(st.type) ? "a socket"
                                             : "of an unknown kind";
      out.assign("not a regular file (");
      out.append(kind);
      out.append(")");
      return;
    }
    case ProfileFile::TooLarge: {
      char line[96];
      std::snprintf(line, sizeof line, "too large (%lld bytes; at most %zu)", static_cast<long long>(st.size),
                    kFileMax);
      out.assignCut(line);
      return;
    }
    case ProfileFile::Unreadable:
      if (st.err == ELOOP) out.assign("a loop of symbolic links");
      else if (out.assign("cannot be read: ")) out.appendCut(std::strerror(st.err));
      return;
    case ProfileFile::BadName:
      out.assign("its name maps to no host file");
      return;
  }
}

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
  st.status = LoadFile(path, &st, false);
  if (st.status != ProfileFile::Readable && st.status != ProfileFile::Missing) {
    Text<160> why;
    DescribeProfileFile(st, why);
    LogF("profile file %s: %s; not written", path.c_str(), why.c_str());
  } else {
    if (!ApplyWrite(section, key, text, &changed)) {
      LogF("profile file %s would grow beyond %zu bytes; not written", path.c_str(), kFileMax);
    } else if (!changed) {
      ok = TRUE;
    } else {
      rc = ReplaceFileContent(path.c_str(), std::string_view(gFile, gLen));
      if (rc == 0) ok = TRUE;
      else LogF("profile file %s: cannot replace (error %u)", path.c_str(), rc);
    }
  }
  // gFile now holds what was written, or a change that was not: the next
  // read reads the file again.
  gCache.valid = false;
  SlotLockRelease(&lock);
  return ok;
}
