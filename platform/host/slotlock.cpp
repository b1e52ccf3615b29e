// platform/host/slotlock.cpp - the slot file's lock (an exclusive flock on a lock
// file beside it) and its atomic replace (temporary file, flush, rename).
#include "platform/host/slotlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "platform/host/fileseam.h"
#include "platform/host/lockfile.h"
#include "platform/host/oserr.h"
#include "platform/host/procinfo.h"
#include "platform/host/retry.h"

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a chain of links

// The directory part of path ("." when it has none), with its trailing '/'.
std::string_view DirWithSlash(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

unsigned ErrnoCode() { return Os2ErrorFromErrno(errno); }

// The owner's process id when name is the name of a temporary file that
// ReplaceBegin makes for the file base: "." base "." pid "." count ".tmp",
// both numbers decimal digits only.
bool TempOwner(std::string_view name, std::string_view base, pid_t* pid) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() < base.size() + 2 + kTail.size() || name[0] != '.' || name.substr(1, base.size()) != base ||
      !name.ends_with(kTail))
    return false;
  std::string_view numbers = name.substr(1 + base.size());
  numbers.remove_suffix(kTail.size());  // ".pid.count"
  std::size_t dot = numbers.rfind('.');
  if (numbers.empty() || numbers[0] != '.' || dot == 0 || dot == std::string_view::npos) return false;
  std::string_view pidText = numbers.substr(1, dot - 1);
  std::string_view count = numbers.substr(dot + 1);
  auto digitsOnly = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digitsOnly(pidText) || !digitsOnly(count)) return false;
  long value = 0;
  auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), value);
  if (ec != std::errc() || end != pidText.data() + pidText.size() || value <= 0 || value > INT32_MAX) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// Whether the temporary file name in the directory dirFd belongs to a writer
// that is gone (WriterGone: no process has its id, or the process that has
// it started after the file was last written).
bool OwnerGone(int dirFd, const char* name, pid_t owner) {
  struct stat st {};
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return WriterGone(owner, static_cast<double>(st.st_mtim.tv_sec));
}

// Removes the temporary files that writers of target left when they were
// killed between ReplaceBegin and the rename. The caller holds the slot
// file's lock, under which every such file is made, so no writer is at work
// on one; still only a file whose owner is gone goes (OwnerGone), and when in
// doubt it stays.
void RemoveOrphanTemps(const HostPath& target) {
  std::string_view dirPart = DirWithSlash(target.view());
  HostPath dir;
  if (!dir.assign(dirPart.empty() ? std::string_view(".") : dirPart)) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;  // nothing to tidy where nothing can be listed
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    pid_t owner = 0;
    if (!TempOwner(e->d_name, BaseName(target.view()), &owner) || owner == self) continue;
    if (!OwnerGone(dirfd(d), e->d_name, owner)) continue;
    // A failure (gone already, another writer being quicker, or not ours to
    // remove) leaves nothing more to do here; the next writer tries again.
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

bool ReplaceTarget(const char* hostPath, HostPath& out) {
  if (!out.assign(hostPath)) return false;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;  // a missing file is its own target
    char link[4096];
    ssize_t n = readlink(out.c_str(), link, sizeof link);
    if (n < 0) return true;  // vanished between the two calls: take the path as it stands
    if (static_cast<std::size_t>(n) >= sizeof link) return false;
    std::string_view target(link, static_cast<std::size_t>(n));
    HostPath next;
    if (target.empty() || target[0] != '/') {
      if (!next.assign(DirWithSlash(out.view()))) return false;
    }
    if (!next.append(target)) return false;
    out = next;
  }
  return false;  // a loop of links
}

unsigned SlotLockAcquire(const char* hostPath, SlotLock* lock, unsigned waitMs, bool mustExist) {
  if (lock->fd >= 0) return NO_ERROR;
  HostPath lockPath;
  if (!ReplaceTarget(hostPath, lockPath)) return ERROR_FILENAME_EXCED_RANGE;
  if (mustExist) {
    struct stat st {};
    if (stat(lockPath.c_str(), &st) != 0) {
      int err = errno;
      return Os2ErrorFromErrno(err, true);
    }
  }
  if (!lockPath.append(".lock")) return ERROR_FILENAME_EXCED_RANGE;
  int fd = TakeLockFile(lockPath.c_str(), waitMs);
  if (fd < 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return ERROR_LOCK_VIOLATION;
    return Os2ErrorFromErrno(err, false, err == ENOENT);
  }
  lock->fd = fd;
  return NO_ERROR;
}

void SlotLockRelease(SlotLock* lock) {
  if (lock->fd < 0) return;
  // Closing the only descriptor of the open file lets go of the flock; a
  // failed close leaves nothing for us to do about it.
  close(lock->fd);  // a lock file: closing it only lets go of the flock (past the seam)
  lock->fd = -1;
}

unsigned ReplaceBegin(const char* hostPath, SlotReplace* r) {
  ReplaceAbandon(r);
  if (!ReplaceTarget(hostPath, r->target)) return ERROR_FILENAME_EXCED_RANGE;

  RemoveOrphanTemps(r->target);

  struct stat old {};
  bool hasOld = stat(r->target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  FileSeam& seam = CurrentFileSeam();
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    HostPath temp;
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(getpid()), counter++);
    if (!temp.assign(DirWithSlash(r->target.view())) || !temp.append(".") || !temp.append(BaseName(r->target.view())) ||
        !temp.append(suffix))
      return ERROR_FILENAME_EXCED_RANGE;
    // A new slot file gets the usual permissions (umask applied); a
    // replaced one keeps its own, set below before anything is written.
    int fd = seam.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, hasOld ? 0600 : 0666);
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) continue;  // a leftover of a crashed writer with our number
      return Os2ErrorFromErrno(err, false, err == ENOENT);
    }
    r->fd = fd;
    r->temp = temp;
    if (hasOld && CurrentFileSeam().fchmod(fd, old.st_mode & 07777) != 0) {
      unsigned code = ErrnoCode();
      ReplaceAbandon(r);
      return code;
    }
    return NO_ERROR;
  }
  return ERROR_FILE_EXISTS;
}

unsigned ReplaceWrite(SlotReplace* r, const void* data, std::size_t n, std::size_t* written) {
  *written = 0;
  if (r->fd < 0) return ERROR_INVALID_HANDLE;
  FileSeam& seam = CurrentFileSeam();
  const char* p = static_cast<const char*>(data);
  while (*written < n) {
    ssize_t got = RetryInterrupted([&] { return seam.write(r->fd, p + *written, n - *written); });
    if (got < 0) {
      if (errno == ENOSPC && *written > 0) return NO_ERROR;  // short: the caller sees the count
      return ErrnoCode();
    }
    if (got == 0) break;
    *written += static_cast<std::size_t>(got);
  }
  return NO_ERROR;
}

unsigned ReplacePosition(SlotReplace* r, std::size_t pos) {
  if (r->fd < 0) return ERROR_INVALID_HANDLE;
  if (CurrentFileSeam().lseek(r->fd, static_cast<off_t>(pos), SEEK_SET) < 0) return ErrnoCode();
  return NO_ERROR;
}

unsigned ReplaceSetSize(SlotReplace* r, std::size_t size) {
  if (r->fd < 0) return ERROR_INVALID_HANDLE;
  if (CurrentFileSeam().ftruncate(r->fd, static_cast<off_t>(size)) != 0) return ErrnoCode();
  return NO_ERROR;
}

unsigned ReplaceCommit(SlotReplace* r, ReplaceStep* failed) {
  ReplaceStep dummy;
  if (!failed) failed = &dummy;
  *failed = ReplaceStep::None;
  if (r->fd < 0) return ERROR_INVALID_HANDLE;
  FileSeam& seam = CurrentFileSeam();
  if (seam.fsync(r->fd) != 0) {
    unsigned code = ErrnoCode();
    *failed = ReplaceStep::Flush;
    ReplaceAbandon(r);
    return code;
  }
  int fd = r->fd;
  r->fd = -1;  // closed below whatever close answers: never close it twice
  if (seam.close(fd) != 0) {
    unsigned code = ErrnoCode();
    *failed = ReplaceStep::Close;
    ReplaceAbandon(r);
    return code;
  }
  if (seam.rename(r->temp.c_str(), r->target.c_str()) != 0) {
    unsigned code = ErrnoCode();
    *failed = ReplaceStep::Rename;
    ReplaceAbandon(r);
    return code;
  }
  r->temp.clear();
  // Make the rename itself durable. The new content is in place by now, so
  // a directory that cannot be flushed is not a failure of the replace.
  HostPath dir;
  std::string_view d = DirWithSlash(r->target.view());
  if (dir.assign(d.empty() ? std::string_view(".") : d)) {
    int dfd = seam.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd >= 0) {
      if (seam.fsync(dfd) != 0) { /* best effort, see above */
      }
      seam.close(dfd);
    }
  }
  return NO_ERROR;
}

void ReplaceAbandon(SlotReplace* r) {
  if (r->fd >= 0) {
    CurrentFileSeam().close(r->fd);  // the file is thrown away: its close result does not matter
    r->fd = -1;
  }
  if (!r->temp.empty()) {
    CurrentFileSeam().unlink(r->temp.c_str());  // nothing more can be done when this fails
    r->temp.clear();
  }
}

unsigned ReplaceFileContent(const char* hostPath, std::string_view content) {
  SlotReplace r;
  unsigned rc = ReplaceBegin(hostPath, &r);
  if (rc != NO_ERROR) return rc;
  std::size_t written = 0;
  rc = ReplaceWrite(&r, content.data(), content.size(), &written);
  if (rc == NO_ERROR && written != content.size()) rc = ERROR_DISK_FULL;
  if (rc != NO_ERROR) {
    ReplaceAbandon(&r);
    return rc;
  }
  return ReplaceCommit(&r);
}
