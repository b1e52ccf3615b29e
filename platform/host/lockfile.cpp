// platform/host/lockfile.cpp - lock files taken and asked about.
#include "platform/host/lockfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/host/clock.h"

namespace {

std::uint64_t MonotonicMs() { return RealClock().nowMs(); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process that holds the flock on f, from /proc/locks (lines such as
// "1: FLOCK  ADVISORY  WRITE 4711 fd:01:123456 0 EOF"), or 0.
pid_t LockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return 0;
  pid_t found = 0;
  char line[256];
  while (!found && std::fgets(line, sizeof line, locks)) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) == 7 &&
        std::string_view(kind) == "FLOCK" && ino == st.st_ino && makedev(maj, min) == st.st_dev)
      found = static_cast<pid_t>(pid);
  }
  std::fclose(locks);
  return found;
}

}  // namespace

int TakeLockFile(const char* path, unsigned waitMs) {
  std::uint64_t deadline = MonotonicMs() + waitMs;
  // A new round follows each removal of the file by a sweep, until the time is up.
  for (;;) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      int err = errno;
      if ((err != EWOULDBLOCK && err != EINTR) || MonotonicMs() >= deadline) {
        close(fd);
        errno = err == EINTR ? EWOULDBLOCK : err;
        return -1;
      }
      timespec ts{0, 10 * 1000000L};
      nanosleep(&ts, nullptr);  // an early wake by a signal only shortens one poll
    }
    // The sweep removes a lock file only while it holds it: the file locked
    // here may have been removed (or replaced) while this waited.
    struct stat held, now;
    if (fstat(fd, &held) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    bool named = stat(path, &now) == 0;
    if (named && SameFile(held, now)) return fd;
    int err = errno;
    close(fd);
    if (!named && err != ENOENT) {
      errno = err;
      return -1;
    }
    if (MonotonicMs() >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
}

bool LockHeld(const char* path, pid_t* pid) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (pid) *pid = held ? LockHolder(fd) : 0;
  close(fd);
  return held;
}
