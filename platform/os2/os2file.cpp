// platform/os2/os2file.cpp - the OS/2 file calls DosOpen, DosRead, DosWrite,
// DosClose, DosChgFilePtr and DosNewSize over the file seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/codepage.h"
#include "platform/host/fileseam.h"
#include "platform/host/names.h"
#include "platform/host/retry.h"
#include "platform/os2/os2.h"

namespace {

constexpr ULONG kExistsMask = 0x000F;
constexpr ULONG kNewMask = 0x00F0;
constexpr ULONG kAccessMask = 0x0007;

// Whether the directory that would hold path exists (to tell a missing file,
// 2 or 110, from a missing directory on the way, 3).
bool ParentExists(const HostPath& path) {
  std::string_view v = path.view();
  std::size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return true;
  HostPath dir;
  dir.assign(v.substr(0, slash == 0 ? 1 : slash));
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

APIRET FromErrno(int err, const HostPath& path, bool noCreate) {
  bool missingParent = (err == ENOENT) && !ParentExists(path);
  return Os2ErrorFromErrno(err, noCreate, missingParent);
}

int RetryOpen(const char* path, int flags, mode_t mode) {
  return RetryInterrupted([&] { return CurrentFileSeam().open(path, flags, mode); });
}

}  // namespace

APIRET DosOpen(const char* fileName, HFILE* hf, ULONG* action, ULONG fileSize, ULONG /*attribute*/, ULONG openFlags,
               ULONG openMode, void* /*eaop2*/) {
  if (!fileName || !hf) return ERROR_INVALID_PARAMETER;
  ULONG ifExists = openFlags & kExistsMask;
  ULONG ifNew = openFlags & kNewMask;
  if (ifExists > OPEN_ACTION_REPLACE_IF_EXISTS || (ifNew != 0 && ifNew != OPEN_ACTION_CREATE_IF_NEW) ||
      (ifExists == OPEN_ACTION_FAIL_IF_EXISTS && ifNew == OPEN_ACTION_FAIL_IF_NEW)) {
    return ERROR_INVALID_PARAMETER;
  }
  int access;
  switch (openMode & kAccessMask) {
    case OPEN_ACCESS_READONLY:
      access = O_RDONLY;
      break;
    case OPEN_ACCESS_WRITEONLY:
      access = O_WRONLY;
      break;
    case OPEN_ACCESS_READWRITE:
      access = O_RDWR;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  HostPath path;
  if (APIRET rc = ResolveDosName(fileName, OemCodePage(), path); rc != NO_ERROR) return rc;

  // Non-blocking, so a FIFO (or a device) in the file's place cannot hold the
  // open up; on the regular file that is kept it changes nothing.
  const int base = access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const bool create = ifNew == OPEN_ACTION_CREATE_IF_NEW;
  const int existing = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? O_TRUNC : 0;
  int fd = -1;
  ULONG did = FILE_EXISTED;
  if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS) {
    fd = RetryOpen(path.c_str(), base | O_CREAT | O_EXCL, 0666);
    did = FILE_CREATED;
  } else {
    // Open what is there; make it only when it is missing. A file made by
    // someone else between the two steps is then opened as existing.
    for (int tries = 0; fd < 0 && tries < 8; ++tries) {
      fd = RetryOpen(path.c_str(), base | existing, 0666);
      did = FILE_EXISTED;
      if (fd >= 0 || errno != ENOENT || !create) break;
      fd = RetryOpen(path.c_str(), base | O_CREAT | O_EXCL, 0666);
      did = FILE_CREATED;
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  if (fd < 0) return FromErrno(errno, path, !create);

  // OS/2 opens no directory as a file, and the files here are regular files
  // only: a FIFO, socket or device in a file's place is refused as a
  // directory is, judged by what was opened.
  struct stat st {};
  APIRET bad = NO_ERROR;
  if (fstat(fd, &st) != 0) {
    bad = Os2ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    bad = ERROR_ACCESS_DENIED;
  }
  if (bad != NO_ERROR) {
    CurrentFileSeam().close(fd);
    return bad;
  }
  if (did == FILE_EXISTED && existing) did = FILE_TRUNCATED;
  // A new or replaced file starts with the size asked for.
  if (did != FILE_EXISTED && fileSize > 0) {
    if (CurrentFileSeam().ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
      int err = errno;
      CurrentFileSeam().close(fd);
      return Os2ErrorFromErrno(err);
    }
  }
  *hf = static_cast<HFILE>(fd);
  if (action) *action = did;
  return NO_ERROR;
}

APIRET DosRead(HFILE hf, void* buffer, ULONG length, ULONG* bytesRead) {
  if (!buffer && length > 0) return ERROR_INVALID_PARAMETER;
  ULONG done = 0;
  // A file gives what it has: read on until the count or the end.
  while (done < length) {
    ssize_t n = RetryInterrupted(
        [&] { return CurrentFileSeam().read(static_cast<int>(hf), static_cast<char*>(buffer) + done, length - done); });
    if (n < 0) {
      if (bytesRead) *bytesRead = done;
      return Os2ErrorFromErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<ULONG>(n);
  }
  if (bytesRead) *bytesRead = done;
  return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void* buffer, ULONG length, ULONG* bytesWritten) {
  if (!buffer && length > 0) return ERROR_INVALID_PARAMETER;
  ULONG done = 0;
  while (done < length) {
    ssize_t n = RetryInterrupted([&] {
      return CurrentFileSeam().write(static_cast<int>(hf), static_cast<const char*>(buffer) + done, length - done);
    });
    if (n < 0) {
      // A full disk is a short write, which the caller sees in the count.
      if (errno == ENOSPC || errno == EFBIG) break;
      if (bytesWritten) *bytesWritten = done;
      return Os2ErrorFromErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<ULONG>(n);
  }
  if (bytesWritten) *bytesWritten = done;
  return NO_ERROR;
}

APIRET DosClose(HFILE hf) {
  // After an interrupted close the descriptor is gone on Linux: no retry.
  if (CurrentFileSeam().close(static_cast<int>(hf)) != 0 && errno != EINTR) return Os2ErrorFromErrno(errno);
  return NO_ERROR;
}

APIRET DosChgFilePtr(HFILE hf, LONG distance, ULONG method, ULONG* newPosition) {
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  off_t at = CurrentFileSeam().lseek(static_cast<int>(hf), static_cast<off_t>(distance), whence);
  if (at < 0) return Os2ErrorFromErrno(errno);
  if (newPosition) *newPosition = static_cast<ULONG>(at);
  return NO_ERROR;
}

APIRET DosNewSize(HFILE hf, ULONG size) {
  int rc =
      RetryInterrupted([&] { return CurrentFileSeam().ftruncate(static_cast<int>(hf), static_cast<off_t>(size)); });
  return rc == 0 ? NO_ERROR : Os2ErrorFromErrno(errno);
}
