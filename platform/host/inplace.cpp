// platform/host/inplace.cpp - the long file's identity kept through a
// write-back.
#include "platform/host/inplace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/smallfile.h"

namespace {

// Room for a file's list of attribute names and for one value (an ACL of a
// few hundred entries fits; a file with more writes in place).
char gNames[16384], gOtherNames[16384], gValue[65536];

// The attribute flags of the file open as fd that a rename would lose
// (immutable, append-only, no-dump, ...): where the file system has none,
// it has none set.
bool HasFlags(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return !(errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL);
  // Flags the file system keeps for itself (extents, inline data, ...) are
  // none of the user's.
  constexpr int kUsers = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOW_FL |
                         FS_SYNC_FL | FS_DIRSYNC_FL | FS_SECRM_FL | FS_UNRM_FL | FS_PROJINHERIT_FL;
  return (flags & kUsers) != 0;
}

bool Listed(const char* names, ssize_t len, const char* name) {
  for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::strcmp(names + at, name) == 0) return true;
  }
  return false;
}

// Carries every attribute of from onto to; false when one cannot be, or to
// has one that from lacks.
bool CarryAttributes(int from, int to) {
  ssize_t len = flistxattr(from, gNames, sizeof gNames);
  if (len < 0) return errno == ENOTSUP ? flistxattr(to, gOtherNames, sizeof gOtherNames) <= 0 : false;
  ssize_t otherLen = flistxattr(to, gOtherNames, sizeof gOtherNames);
  if (otherLen < 0) return false;
  for (ssize_t at = 0; at < otherLen; at += static_cast<ssize_t>(std::strlen(gOtherNames + at)) + 1) {
    if (!Listed(gNames, len, gOtherNames + at)) return false;
  }
  for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(std::strlen(gNames + at)) + 1) {
    const char* name = gNames + at;
    ssize_t n = fgetxattr(from, name, gValue, sizeof gValue);
    if (n < 0) return false;
    if (CurrentFileSeam().fsetxattr(to, name, gValue, static_cast<size_t>(n), 0) != 0) return false;
  }
  return true;
}

// Opens from for reading (a link not followed) and then to with flags;
// false with errno set and neither left open.
bool OpenPair(const char* from, int* in, const char* to, int flags, mode_t mode, int* out) {
  FileSeam& fs = CurrentFileSeam();
  *in = fs.open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (*in < 0) return false;
  *out = fs.open(to, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (*out >= 0) return true;
  int err = errno;
  fs.close(*in);  // only read from
  errno = err;
  return false;
}

}  // namespace

bool CarryIdentity(const char* copy, const char* longPath, const struct stat& longSt) {
  if (!S_ISREG(longSt.st_mode) || longSt.st_nlink != 1) return false;
  FileSeam& fs = CurrentFileSeam();
  int from = -1, to = -1;
  if (!OpenPair(longPath, &from, copy, O_RDONLY | O_NONBLOCK, 0, &to)) return false;
  struct stat fst, tst;
  // The owner first: a change of owner clears the set-id bits that the mode
  // then puts back.
  bool ok = fstat(from, &fst) == 0 && fst.st_ino == longSt.st_ino && fst.st_dev == longSt.st_dev && !HasFlags(from) &&
            fstat(to, &tst) == 0 &&
            ((tst.st_uid == fst.st_uid && tst.st_gid == fst.st_gid) || fs.fchown(to, fst.st_uid, fst.st_gid) == 0) &&
            fs.fchmod(to, fst.st_mode & 07777) == 0 && CarryAttributes(from, to);
  int err = errno;
  fs.close(to);  // only its metadata changed, which the rename's flushes carry
  fs.close(from);
  errno = err;
  return ok;
}

bool WriteInPlace(const char* src, const char* dst, std::uint64_t dev, std::uint64_t ino) {
  FileSeam& fs = CurrentFileSeam();
  int in = -1, out = -1;
  if (!OpenPair(src, &in, dst, O_WRONLY | O_NONBLOCK, 0, &out)) return false;
  struct stat st;
  bool statted = fstat(out, &st) == 0;
  int err = statted ? ESTALE : errno;
  bool same = statted && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == dev &&
              static_cast<std::uint64_t>(st.st_ino) == ino;
  std::uint64_t size = 0, sum = 0;
  bool ok =
      same && CopyFd(in, out, &size, &sum) && fs.ftruncate(out, static_cast<off_t>(size)) == 0 && fs.fsync(out) == 0;
  if (same) err = errno;
  fs.close(in);  // only read from
  if (fs.close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) errno = err;
  return ok;
}

bool KeepContent(const char* src, const char* dst) {
  FileSeam& fs = CurrentFileSeam();
  int in = -1, out = -1;
  if (!OpenPair(src, &in, dst, O_WRONLY | O_CREAT | O_EXCL, 0600, &out)) return false;
  std::uint64_t size = 0, sum = 0;
  bool ok = fs.clone(out, in) == 0;
  if (!ok && (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY || errno == ENOSYS))
    ok = CopyFd(in, out, &size, &sum);
  ok = ok && fs.fsync(out) == 0;
  int err = errno;
  fs.close(in);  // only read from
  errno = err;
  return CloseWritten(out, ok, dst);
}
