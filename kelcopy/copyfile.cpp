// kelcopy/copyfile.cpp - whole-file copies, sums and records of the slot copy
// helper.
#include "kelcopy/copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

// Writes all of buf, retrying short writes.
bool writeAll(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The directory part of path ("." when there is none).
void dirOf(const char* path, HostPath& out) {
  std::string_view p(path);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) {
    out.assign(".");
  } else {
    out.assignCut(p.substr(0, slash == 0 ? 1 : slash));
  }
}

// A temporary name on dst's file system: run/tmp when that is on the same
// device, else beside dst with a name of ours.
bool tempFor(const char* dst, HostPath& out) {
  static unsigned counter = 0;
  char tail[64];
  std::snprintf(tail, sizeof tail, "/.kelhub-%d-%u.tmp", static_cast<int>(getpid()), counter++);
  HostPath dir, run;
  dirOf(dst, dir);
  struct stat ds, rs;
  if (RunDir(run) && run.append("/tmp") && (mkdir(run.c_str(), 0777) == 0 || errno == EEXIST) &&
      stat(dir.c_str(), &ds) == 0 && stat(run.c_str(), &rs) == 0 && ds.st_dev == rs.st_dev) {
    out = run;
  } else {
    out = dir;
  }
  if (!out.append(tail)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Ends the writing of a temporary file: when everything went well (ok) it
// is flushed, closed and renamed over dst; otherwise, or when one of those
// fails, it is removed. errno tells the first failure.
bool commitTemp(int fd, bool ok, const char* tmp, const char* dst) {
  ok = ok && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp, dst) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp);
    errno = err;
  }
  return ok;
}

}  // namespace

bool RunName(const char* sub, std::string_view dos, const char* suffix, HostPath& out) {
  if (!RunDir(out) || !out.append("/") || !out.append(sub)) return false;
  if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) return false;
  if (!out.append("/")) return false;
  for (char c : dos) {
    unsigned char u = static_cast<unsigned char>(c);
    char m = (c == '/' || c == '\\' || c == ':' || u < 32) ? '_' : c;
    if (m >= 'a' && m <= 'z') m = static_cast<char>(m - 'a' + 'A');
    if (!out.append(m)) return false;
  }
  return out.append(suffix);
}

bool SumFile(const char* path, FileSum* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint64_t h = 14695981039346656037ull, size = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ull;
    }
    size += static_cast<std::uint64_t>(n);
  }
  close(fd);
  out->size = size;
  out->sum = h;
  return true;
}

bool CopyFileAtomic(const char* src, const char* dst, const char* modeFrom) {
  struct stat ms;
  if (stat(modeFrom ? modeFrom : src, &ms) != 0) return false;
  HostPath tmp;
  if (!tempFor(dst, tmp)) return false;
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    errno = err;
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!writeAll(out, buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  close(in);
  return commitTemp(out, ok && fchmod(out, ms.st_mode & 07777) == 0, tmp.c_str(), dst);
}

bool MoveFile(const char* from, const char* to) {
  if (rename(from, to) == 0) return true;
  if (errno != EXDEV) return false;
  if (!CopyFileAtomic(from, to, nullptr)) return false;
  return unlink(from) == 0;
}

bool WriteSmallFile(const char* path, std::string_view content) {
  HostPath tmp;
  if (!tmp.assign(path) || !tmp.append(".new")) {
    errno = ENAMETOOLONG;
    return false;
  }
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  return commitTemp(fd, writeAll(fd, content.data(), content.size()), tmp.c_str(), path);
}

bool ReadSmallFile(const char* path, Text<4095>& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0 || n > 4095) return false;
  return out.assign(std::string_view(buf, static_cast<std::size_t>(n)));
}

// A record is three lines: the size, the sum in hex, the long host path.
bool WriteRecord(const char* path, const CopyRecord& rec) {
  Text<4095> t;
  char head[64];
  std::snprintf(head, sizeof head, "%" PRIu64 "\n%016" PRIx64 "\n", rec.copied.size, rec.copied.sum);
  if (!t.append(head) || !t.append(rec.longHost.view()) || !t.append('\n')) {
    errno = ENAMETOOLONG;
    return false;
  }
  return WriteSmallFile(path, t.view());
}

bool ReadRecord(const char* path, CopyRecord* rec) {
  Text<4095> t;
  if (!ReadSmallFile(path, t)) return false;
  std::string_view v = t.view();
  std::size_t a = v.find('\n');
  if (a == std::string_view::npos) return false;
  std::size_t b = v.find('\n', a + 1);
  if (b == std::string_view::npos || v.size() < b + 2 || v.back() != '\n') return false;
  char* end = nullptr;
  Text<40> num;
  if (!num.assign(v.substr(0, a))) return false;
  rec->copied.size = std::strtoull(num.c_str(), &end, 10);
  if (end == num.c_str() || *end) return false;
  if (!num.assign(v.substr(a + 1, b - a - 1))) return false;
  rec->copied.sum = std::strtoull(num.c_str(), &end, 16);
  if (end == num.c_str() || *end) return false;
  return rec->longHost.assign(v.substr(b + 1, v.size() - b - 2));
}

void WriteOutcome(std::string_view shortDos, std::string_view text) {
  HostPath path;
  if (!RunName("outcomes", shortDos, ".txt", path)) return;
  Text<4095> line;
  line.appendCut(text);
  line.appendCut("\n");
  WriteSmallFile(path.c_str(), line.view());
}
