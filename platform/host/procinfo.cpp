// platform/host/procinfo.cpp - what the layer knows of other processes: whether one
// lives, by its process id and start time (so a reused id does not fool it).
#include "platform/host/procinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

