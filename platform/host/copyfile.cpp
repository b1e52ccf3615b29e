// platform/host/copyfile.cpp - whole-file copies and sums of the slot copy helper.
//
// A copy reads its source once: XXH3-64 is taken over the bytes as they go
// through the buffer, so recording what was copied costs no second read.
#include "platform/host/copyfile.h"
#include "platform/host/prefixnames.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
// The hash state lives in static storage, which needs its full declaration.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/host/fileseam.h"
#include "platform/host/retry.h"

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// How much of a copy is handed to the disk at a time while copying.
constexpr std::uint64_t kWriteAheadStep = 8u << 20;
char gBuffer[kBufferSize];
XXH3_state_t gHashState;
void (*gProgress)(std::uint64_t, std::uint64_t) = nullptr;

}  // namespace

void DirOf(const char* path, HostPath& out) {
  std::string_view p(path);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) {
    out.assign(".");
  } else {
    out.assignCut(p.substr(0, slash == 0 ? 1 : slash));
  }
}

namespace {

bool SyncDir(const HostPath& dir) {
  FileSeam& fs = CurrentFileSeam();
  int fd = fs.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = fs.fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot
  int err = errno;
  fs.close(fd);  // only read from: its close has nothing to lose
  errno = err;
  return ok;
}

bool SyncDirOf(const char* path) {
  HostPath dir;
  DirOf(path, dir);
  return SyncDir(dir);
}

// Reads the regular file fd through the buffer, as far as the size it had
// when the read began (a file that grows meanwhile never keeps the loop
// going; whoever copies it tells the change by its stamp), handing each piece
// to sink (when given) and summing it. False with errno set (EINVAL: not a
// regular file, which is never read: a device or FIFO has no end).
template <typename Sink>
bool Pump(int fd, std::uint64_t* size, std::uint64_t* sum, Sink sink) {
  XXH3_64bits_reset(&gHashState);
  std::uint64_t total = 0;
  bool first = true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t lastReport = RealClock().nowMs();
  while (total < expected) {
    std::uint64_t left = expected - total;
    std::size_t want = left < kBufferSize ? static_cast<std::size_t>(left) : kBufferSize;
    ssize_t n = RetryInterrupted([&] { return CurrentFileSeam().read(fd, gBuffer, want); });
    if (n < 0) return false;
    if (n == 0) break;
    XXH3_64bits_update(&gHashState, gBuffer, static_cast<std::size_t>(n));
    if (!sink(gBuffer, static_cast<std::size_t>(n))) return false;
    total += static_cast<std::uint64_t>(n);
    if (first) {
      StepPoint(Step::Copying);
      first = false;
    }
    if (gProgress) {
      std::uint64_t now = RealClock().nowMs();
      if (now - lastReport >= 250) {
        gProgress(total, expected);
        lastReport = now;
      }
    }
  }
  *size = total;
  *sum = XXH3_64bits_digest(&gHashState);
  return true;
}

// The process id in a temporary name ".kelhub-PID-N.tmp", or 0.
long PidOfTemp(std::string_view name) {
  constexpr std::string_view head = ".kelhub-", tail = ".tmp";
  if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail)
    return 0;
  long pid = 0;
  for (std::size_t i = head.size(); i < name.size() && name[i] != '-'; ++i) {
    if (name[i] < '0' || name[i] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

}  // namespace

void SetCopyProgress(void (*report)(std::uint64_t done, std::uint64_t total)) { gProgress = report; }

std::uint64_t SumText(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

bool SumFile(const char* path, std::uint64_t* size, std::uint64_t* sum) {
  FileSeam& fs = CurrentFileSeam();
  int fd = fs.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = Pump(fd, size, sum, [](const char*, std::size_t) { return true; });
  int err = errno;
  fs.close(fd);  // only read from: its close has nothing to lose
  errno = err;
  return ok;
}

bool TempFor(const char* dst, HostPath& out) {
  static unsigned counter = 0;
  char tail[64];
  std::snprintf(tail, sizeof tail, "/.kelhub-%d-%u.tmp", static_cast<int>(getpid()), counter++);
  HostPath dir, run;
  DirOf(dst, dir);
  struct stat ds, rs;
  if (RunDir(run) && run.append('/') && run.append(kRunTmp) &&
      (CurrentFileSeam().mkdir(run.c_str(), 0777) == 0 || errno == EEXIST) && stat(dir.c_str(), &ds) == 0 &&
      stat(run.c_str(), &rs) == 0 && ds.st_dev == rs.st_dev) {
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

bool CopyFd(int in, int out, std::uint64_t* size, std::uint64_t* sum) {
  FileSeam& fs = CurrentFileSeam();
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint, past the seam: its failure changes nothing
  // Each piece, once read and summed, is copied by the kernel from the
  // source's cache without passing through this process again (that pass is
  // most of a copy's CPU). Where the kernel cannot (another kind of file
  // system, an old kernel) or stops short (the source shrank meanwhile), the
  // bytes in hand are written: the copy always holds what was summed.
  // The disk starts writing each piece while the next is copied, so the
  // closing flush waits for little more than the last piece: a large copy
  // costs about what the disk takes, not the copy plus the disk.
  std::uint64_t written = 0, started = 0;
  bool hint = true, inKernel = true;
  auto sink = [&](const char* buf, std::size_t n) {
    std::size_t done = 0;
    while (inKernel && done < n) {
      off_t at = static_cast<off_t>(written + done);
      ssize_t got = RetryInterrupted([&] { return fs.copyRange(in, &at, out, n - done); });
      if (got == 0) break;
      if (got > 0) {
        done += static_cast<std::size_t>(got);
      } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        inKernel = false;
      } else {
        return false;
      }
    }
    if (done < n && !WriteAll(out, buf + done, n - done)) return false;
    written += n;
    if (hint && written - started >= kWriteAheadStep) {
      // Only a hint (past the seam): where the file system cannot, the flush
      // does it all.
      hint = sync_file_range(out, static_cast<off_t>(started), static_cast<off_t>(written - started),
                             SYNC_FILE_RANGE_WRITE) == 0;
      started = written;
    }
    return true;
  };
  return Pump(in, size, sum, sink);
}

bool CopyInto(const char* src, const char* tmp, mode_t mode, std::uint64_t* size, std::uint64_t* sum) {
  FileSeam& fs = CurrentFileSeam();
  int in = fs.open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
  if (in < 0) return false;
  struct stat st;
  bool statted = fstat(in, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    int err = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fs.close(in);
    errno = err;
    return false;
  }
  int out = fs.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    fs.close(in);
    errno = err;
    return false;
  }
  bool ok = CopyFd(in, out, size, sum) && fs.fchmod(out, mode & 07777) == 0 && fs.fsync(out) == 0;
  int err = errno;
  fs.close(in);  // only read from: its close has nothing to lose
  errno = err;
  return CloseWritten(out, ok, tmp);
}

bool FlushFile(const char* path) {
  FileSeam& fs = CurrentFileSeam();
  int fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  int synced = fs.fsync(fd);
  int err = errno;
  fs.close(fd);  // only read from: its close has nothing to lose
  errno = err;
  return synced == 0;
}

bool RenameNoReplace(const char* from, const char* to) {
  FileSeam& fs = CurrentFileSeam();
  if (fs.renameNoReplace(from, to) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link never replaces either.
    if (fs.link(from, to) != 0) return false;
    if (fs.unlink(from) != 0) return false;
  }
  return SyncDirOf(to);
}

bool RenameOver(const char* from, const char* to) { return CurrentFileSeam().rename(from, to) == 0 && SyncDirOf(to); }

bool MoveOver(const char* from, const char* to, const char* modeFrom) {
  FileSeam& fs = CurrentFileSeam();
  int fd = fs.open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  auto refuse = [&](int err) {
    fs.close(fd);  // only read from: its close has nothing to lose
    errno = err;
    return false;
  };
  struct stat fst, mst, tst;
  if (fstat(fd, &fst) != 0) return refuse(errno);
  if (!S_ISREG(fst.st_mode)) return refuse(EINVAL);
  if (fst.st_nlink != 1) return refuse(EMLINK);
  // A rename only works within one file system; asked before anything moves.
  HostPath toDir, fromDir;
  DirOf(to, toDir);
  DirOf(from, fromDir);
  if (stat(toDir.c_str(), &tst) != 0) return refuse(errno);
  if (tst.st_dev != fst.st_dev) return refuse(EXDEV);
  if (modeFrom) {
    if (stat(modeFrom, &mst) != 0) return refuse(errno);
    if ((mst.st_mode & 07777) != (fst.st_mode & 07777) && fs.fchmod(fd, mst.st_mode & 07777) != 0) return refuse(errno);
  }
  if (fs.fsync(fd) != 0) return refuse(errno);
  fs.close(fd);  // only read from, and flushed
  if (fs.rename(from, to) != 0) return false;
  // The old name's removal counts as much as the new one.
  return SyncDir(toDir) && (fromDir == toDir.view() || SyncDir(fromDir));
}

bool CopyFileAtomic(const char* src, const char* dst, const char* modeFrom) {
  struct stat ms;
  if (stat(modeFrom ? modeFrom : src, &ms) != 0) return false;
  HostPath tmp;
  std::uint64_t size = 0, sum = 0;
  if (!TempFor(dst, tmp) || !CopyInto(src, tmp.c_str(), ms.st_mode, &size, &sum)) return false;
  if (!RenameOver(tmp.c_str(), dst)) {
    int err = errno;
    CurrentFileSeam().unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool MoveFile(const char* from, const char* to) {
  FileSeam& fs = CurrentFileSeam();
  if (fs.rename(from, to) == 0) return SyncDirOf(to);
  if (errno != EXDEV) return false;
  if (!CopyFileAtomic(from, to, nullptr)) return false;
  return fs.unlink(from) == 0;
}

unsigned SweepDeadTemps(const char* dir, std::uint64_t* freed) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  unsigned removed = 0;
  while (struct dirent* e = readdir(d)) {
    long pid = PidOfTemp(e->d_name);
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    HostPath f;
    struct stat st;
    if (!f.assign(dir) || !f.append("/") || !f.append(e->d_name) || lstat(f.c_str(), &st) != 0) continue;
    if (CurrentFileSeam().unlink(f.c_str()) == 0) {
      ++removed;
      if (freed) *freed += static_cast<std::uint64_t>(st.st_size);
    }
  }
  closedir(d);
  return removed;
}

const char* StepName(Step step) {
  for (const CopyStep& s : kCopySteps) {
    if (s.step == step) return s.name;
  }
  return "";
}

void StepPoint(Step step) {
  const char* plan = std::getenv(kEnvCopyFault);
  if (!plan) return;
  std::string_view p(plan), s(StepName(step));
  if (p.size() <= s.size() || p.substr(0, s.size()) != s || p[s.size()] != ':') return;
  std::string_view action = p.substr(s.size() + 1);
  if (action == "kill") {
    raise(SIGKILL);
  } else if (action.substr(0, 5) == "hold=") {
    HostPath release;
    if (!release.assign(action.substr(5))) return;
    while (access(release.c_str(), F_OK) != 0) usleep(20 * 1000);
  }
}
