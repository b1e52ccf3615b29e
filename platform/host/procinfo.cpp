// platform/host/procinfo.cpp - what the layer knows of other processes: whether one
// lives, by its process id and start time (so a reused id does not fool it).
#include "platform/host/procinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool LiveStartTime(long pid, unsigned long long* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold anything, so
  // the fields are counted from the last ')'.
  char* p = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buf[i] == ')') {
      p = buf + i + 1;
      break;
    }
  }
  if (!p) return false;
  int field = 2;
  while (*p && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 3 && (*p == 'Z' || *p == 'X' || *p == 'x')) return false;
    if (field == 22) break;
    while (*p && *p != ' ') ++p;
  }
  if (field != 22) return false;
  unsigned long long v = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    digits = true;
  }
  if (!digits) return false;
  *start = v;
  return true;
}

double StartTimeSeconds(unsigned long long start) {
  // The boot time does not change while the machine runs: read once.
  static unsigned long long bootSeconds = 0;
  if (bootSeconds == 0) {
    static char all[65536];
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t len = 0;
    for (;;) {
      ssize_t n = read(fd, all + len, sizeof all - 1 - len);
      if (n <= 0) break;
      len += static_cast<std::size_t>(n);
      if (len == sizeof all - 1) break;
    }
    close(fd);
    all[len] = '\0';
    const char* btime = std::strstr(all, "\nbtime ");
    if (!btime || std::sscanf(btime, " btime %llu", &bootSeconds) != 1) bootSeconds = 0;
    if (bootSeconds == 0) return -1;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  return static_cast<double>(bootSeconds) + static_cast<double>(start) / static_cast<double>(ticks);
}

// A live process under the writer's id that started this much after the
// file was last written cannot be its writer: the id was given again.
constexpr double kReusedIdMarginSeconds = 2.0;

bool WriterGone(long pid, double mtimeSeconds) {
  unsigned long long start = 0;
  if (pid <= 0 || !LiveStartTime(pid, &start)) return true;
  double started = StartTimeSeconds(start);
  return started >= 0 && started > mtimeSeconds + kReusedIdMarginSeconds;
}
