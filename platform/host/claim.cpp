// platform/host/claim.cpp - a short copy's claim across prefixes: an
// open-file-description lock on one byte of the prefix's own.
#include "platform/host/claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/prefix.h"

namespace {

// Claims lie far past the end of any real file: the byte at kClaimBase +
// (the prefix's token, 40 bits) never holds data, so a claim never stands in
// the way of a program's own locks on what it reads and writes.
constexpr off_t kClaimBase = static_cast<off_t>(1) << 61;
constexpr std::uint64_t kTokenMask = (static_cast<std::uint64_t>(1) << 40) - 1;

// This prefix's byte; -1 when the prefix cannot be found. Worked out at
// each use: the prefix is one stat away, and tests change it.
off_t OwnByte() {
  HostPath dir;
  struct stat st;
  if (!PrefixDir(dir) || stat(dir.c_str(), &st) != 0) return -1;
  // A 64-bit mix of the folder's device and inode (splitmix64's finaliser):
  // two prefixes on one machine differ in one of the two.
  std::uint64_t x = static_cast<std::uint64_t>(st.st_ino) ^
                    (static_cast<std::uint64_t>(st.st_dev) << 32 | static_cast<std::uint64_t>(st.st_dev) >> 32);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return kClaimBase + static_cast<off_t>(x & kTokenMask);
}

// Whether a description other than fd's holds a lock on [start, start+len)
// (len 0: to the end of all offsets). A query that fails sees none.
bool LockedBetween(int fd, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

bool TakeClaim(int fd) {
  const off_t own = OwnByte();
  if (own < 0) {
    errno = ENOENT;
    return false;
  }
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = own;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

ClaimOf ClaimsOn(int fd) {
  const off_t own = OwnByte();
  if (own < 0) return LockedBetween(fd, kClaimBase, 0) ? ClaimOf::Others : ClaimOf::None;
  // A length of 0 would mean "to the end": the range below a token of 0 is
  // empty, not asked.
  if ((own > kClaimBase && LockedBetween(fd, kClaimBase, own - kClaimBase)) || LockedBetween(fd, own + 1, 0))
    return ClaimOf::Others;
  return LockedBetween(fd, own, 1) ? ClaimOf::Ours : ClaimOf::None;
}

ClaimOf ClaimsAt(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return ClaimOf::None;
  // O_NONBLOCK: a file swapped for a FIFO since the look above never holds
  // the open.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ClaimOf::None;
  ClaimOf c = ClaimOf::None;
  struct stat at;
  if (fstat(fd, &at) == 0 && S_ISREG(at.st_mode)) c = ClaimsOn(fd);
  close(fd);
  return c;
}

int OpenClaimed(const char* path, std::uint64_t dev, std::uint64_t ino) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if ((dev != 0 || ino != 0) &&
           (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino))
    err = ESTALE;
  else if (!TakeClaim(fd))
    err = errno;
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}
