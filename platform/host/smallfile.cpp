// platform/host/smallfile.cpp - small files written whole, through the file seam.
#include "platform/host/smallfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/host/fileseam.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"

bool WriteAll(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = RetryInterrupted([&] { return CurrentFileSeam().write(fd, buf, n); });
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;  // no progress and no reason: the next try would do the same
      return false;
    }
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool CloseWritten(int fd, bool written, const char* path) {
  FileSeam& fs = CurrentFileSeam();
  // Saved before the close can overwrite it: when the writing failed, this is the error the caller
  // has to see. A close failure replaces it only if the writing had gone well.
  int err = errno;
  if (fs.close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    fs.unlink(path);
    errno = err;
  }
  return written;
}

bool WriteSmallFileVia(const char* tmp, const char* path, std::string_view content, const SmallFileWay& way) {
  FileSeam& fs = CurrentFileSeam();
  int fd = fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (way.noFollow ? O_NOFOLLOW : 0), way.mode);
  if (fd < 0) return false;
  // The flush comes before the rename; otherwise a crash could leave path naming a file whose
  // content never reached the disk. Volatile skips the flush.
  bool ok =
      WriteAll(fd, content.data(), content.size()) && (way.durability == Durability::Volatile || fs.fsync(fd) == 0);
  if (!CloseWritten(fd, ok, tmp)) return false;
  if (fs.rename(tmp, path) != 0) {
    int err = errno;
    fs.unlink(tmp);
    errno = err;
    return false;
  }
  return true;
}

namespace {

// A temporary name beside path: "PATH.PID.N.new".
bool TempBeside(const char* path, HostPath& tmp) {
  // The process id keeps processes apart, the counter the calls within one: the first two calls
  // for run/x in process 812 give run/x.812.0.new and run/x.812.1.new.
  static unsigned counter = 0;
  char tail[48];
  std::snprintf(tail, sizeof tail, ".%ld.%u.new", static_cast<long>(getpid()), counter++);
  if (!tmp.assign(path) || !tmp.append(tail)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace

bool WriteSmallFile(const char* path, std::string_view content, Durability durability) {
  HostPath tmp;
  if (!TempBeside(path, tmp)) return false;
  SmallFileWay way;
  way.durability = durability;
  return WriteSmallFileVia(tmp.c_str(), path, content, way);
}

bool WriteSmallFileOnce(const char* path, std::string_view content) {
  HostPath tmp;
  if (!TempBeside(path, tmp)) return false;
  FileSeam& fs = CurrentFileSeam();
  int fd = fs.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!CloseWritten(fd, WriteAll(fd, content.data(), content.size()) && fs.fsync(fd) == 0, tmp.c_str())) return false;
  // link() never replaces: the first file made stands.
  bool ok = fs.link(tmp.c_str(), path) == 0;
  // Keeps link's error, EEXIST when path was already there, from being overwritten by the unlink.
  // After a successful link the unlink drops only the temporary name; the content stays under
  // path.
  int err = errno;
  fs.unlink(tmp.c_str());  // a leftover is swept with the other temporaries
  errno = err;
  return ok;
}

bool ReadSmallFile(const char* path, Text<4095>& out) {
  FileSeam& fs = CurrentFileSeam();
  // O_NONBLOCK keeps the open from hanging when path names a FIFO without a writer.
  int fd = fs.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  // One byte more than out holds: after 4095 bytes there is still room for the read that finds the
  // end, while a 4096th byte fills the buffer and means EFBIG.
  char buf[4096];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = RetryInterrupted([&] { return fs.read(fd, buf + got, sizeof buf - got); });
    if (n <= 0) {
      int err = errno;
      fs.close(fd);  // only read from: its close has nothing to lose
      errno = err;
      if (n < 0) return false;
      break;
    }
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) {
      fs.close(fd);
      errno = EFBIG;
      return false;
    }
  }
  return out.assign(std::string_view(buf, got));
}

// The value is a view into content, so it lasts only as long as content's bytes; without a match
// *value is left alone.
bool KeyValue(std::string_view content, std::string_view key, std::string_view* value) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    // The '=' must follow the key directly: key "a" skips "ab=1" and takes "b=c" from "a=b=c". The
    // size test keeps line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      *value = line.substr(key.size() + 1);
      return true;
    }
    pos = end + 1;
  }
  return false;
}
