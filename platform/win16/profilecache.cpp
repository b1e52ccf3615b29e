// platform/win16/profilecache.cpp - the reading of a profile file into the
// buffer, and the kept read.
//
// A read never blocks and never reads what is not a regular file (a FIFO, a
// directory, a device behind a link): such a file, a missing one, one larger
// than kProfileFileMax or one that cannot be read is told by its state. The
// bytes of the file last read are kept and answer the next reads for as long
// as the file's stat identity (device, inode, size, modification and change
// time) stays the same, with where the keys last asked for stand in them;
// every write reads the file afresh under the lock and drops them.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/host/fileseam.h"
#include "platform/host/retry.h"
#include "platform/win16/internal/profilefile.h"

namespace {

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

// The bytes in gIniFile are those of one file, read whole, while valid. A daemon
// reads the same slot file nine times a tick, so an unchanged file is read
// from the disk once and then answered from here for the cost of one stat.
struct Cache {
  bool valid = false;
  bool racy = false;          // read too soon after a change: read it again
  std::int64_t readAtNs = 0;  // when it was read (monotonic clock)
  HostPath path;
  FileKey key;
  std::size_t len = 0;        // the bytes kept in gIniFile
  std::uint64_t hash = 0;     // of the bytes, to tell a re-read that found the same
  std::uint64_t content = 0;  // the content's number (ProfileFileState::content)
};
Cache gCache;
std::uint64_t gContentCount = 0;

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
  if (sb.st_size > static_cast<off_t>(kIniFileMax)) {
    st->size = sb.st_size;
    return ProfileFile::TooLarge;
  }
  return ProfileFile::Readable;
}

}  // namespace

// Never blocking: a FIFO, a device or a directory is refused by its stat
// before any open, and the open is non-blocking in case one took the file's
// place meanwhile. The reads go through the file seam.
ProfileFile LoadProfileFile(const HostPath& path, ProfileFileState* st, bool useCache) {
  st->err = 0;
  st->type = 0;
  st->size = 0;
  struct stat sb {};
  if (stat(path.c_str(), &sb) != 0) {
    gIniLen = 0;
    return FromErrno(errno, st);
  }
  ProfileFile judged = Judge(sb, st);
  if (judged != ProfileFile::Readable) {
    gIniLen = 0;
    return judged;
  }
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  bool trusted = !gCache.racy || Ns(mono) - gCache.readAtNs < kTogetherNs;
  if (useCache && gCache.valid && trusted && gCache.path == path.view() && gCache.key == KeyOf(sb)) {
    gIniLen = gCache.len;  // a failed read of another state in between set it to 0
    return ProfileFile::Readable;
  }

  gCache.valid = false;
  gIniLen = 0;
  FileSeam& seam = CurrentFileSeam();
  int fd = seam.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno, st);
  ProfileFile result = ProfileFile::Readable;
  // What counts is the file opened, which may have taken the place of the
  // one that stat saw.
  if (fstat(fd, &sb) != 0)
    result = FromErrno(errno, st);
  else
    result = Judge(sb, st);
  while (result == ProfileFile::Readable) {
    ssize_t n = RetryInterrupted([&] { return seam.read(fd, gIniFile + gIniLen, kIniFileMax - gIniLen); });
    if (n < 0) {
      result = FromErrno(errno, st);
      break;
    }
    if (n == 0) break;
    gIniLen += static_cast<std::size_t>(n);
    if (gIniLen == kIniFileMax) {
      // One byte more tells a file that fills the buffer exactly from one
      // that grew past it since its stat.
      char probe;
      n = RetryInterrupted([&] { return seam.read(fd, &probe, 1); });
      if (n > 0) {
        st->size = static_cast<off_t>(kIniFileMax) + 1;
        result = ProfileFile::TooLarge;
      } else if (n < 0) {
        result = FromErrno(errno, st);
      }
      break;
    }
  }
  seam.close(fd);  // read only: nothing was written that a failed close could lose
  if (result != ProfileFile::Readable) {
    gIniLen = 0;
    return result;
  }

  FileKey key = KeyOf(sb);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t hash = Fnv1a(gIniFile, gIniLen);
  bool same = gContentCount != 0 && gCache.path == path.view() && gCache.key == key && gCache.hash == hash;
  if (!same) gCache.content = ++gContentCount;
  gCache.path.assign(path.view());
  gCache.key = key;
  gCache.len = gIniLen;
  gCache.hash = hash;
  gCache.racy = key.mtimeNs > Ns(now) - kRacyNs;
  gCache.readAtNs = Ns(mono);
  gCache.valid = true;
  return ProfileFile::Readable;
}

std::uint64_t KeptProfileContent() { return gCache.content; }

void ForgetKeptProfile() { gCache.valid = false; }

namespace {

// Where the last lookups found their section and key in the kept bytes. A
// daemon asks for the same few keys of the same file tick after tick; with
// these, an unchanged file of any size costs a stat and no parse.
struct Memo {
  Text<64> section;
  Text<64> key;
  bool keyNull = false;
  IniPlace place;
};
constexpr std::size_t kMemos = 16;
Memo gMemo[kMemos];
std::size_t gMemoCount = 0;
std::size_t gMemoNext = 0;       // the entry replaced next once all are used
std::uint64_t gMemoContent = 0;  // the content the entries were found in
std::size_t gMemoLen = 0;        // and its length

}  // namespace

IniPlace LocateKept(LPCSTR section, LPCSTR key) {
  if (gMemoContent != gCache.content || gMemoLen != gIniLen) {
    gMemoContent = gCache.content;
    gMemoLen = gIniLen;
    gMemoCount = 0;
    gMemoNext = 0;
  }
  std::string_view keyText = key ? std::string_view(key) : std::string_view();
  for (std::size_t i = 0; i < gMemoCount; ++i) {
    const Memo& m = gMemo[i];
    if (m.keyNull == (key == nullptr) && m.section == std::string_view(section) && m.key == keyText) return m.place;
  }
  IniPlace pl = LocateIni(section, key);
  Memo m;
  if (m.section.assign(section) && m.key.assign(keyText)) {
    m.keyNull = key == nullptr;
    m.place = pl;
    std::size_t at = gMemoNext;
    if (gMemoCount < kMemos)
      at = gMemoCount++;
    else
      gMemoNext = (gMemoNext + 1) % kMemos;
    gMemo[at] = m;
  }
  return pl;
}
