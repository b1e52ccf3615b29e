// platform/host/procinfo.cpp - what the layer knows of other processes: whether one
// lives, by its process id and start time (so a reused id does not fool it).
#include "platform/host/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/host/codepage.h"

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

namespace {

// Reads /proc/PID/NAME (NUL-separated strings) into buf, up to its size less
// one byte.
std::string_view ReadProcList(long pid, const char* name, char* buf, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/%s", pid, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // gone meanwhile, or not ours to read
  // One byte is kept for a NUL after what was read, so that the last entry
  // ends even when the list was cut.
  std::size_t n = 0;
  while (n < size - 1) {
    ssize_t got = read(fd, buf + n, size - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  close(fd);
  buf[n] = '\0';
  return {buf, n};
}

// Calls each(entry) for the NUL-separated entries of list from the index
// first on, until it answers true; answers whether one did.
template <typename Each>
bool AnyEntry(std::string_view list, std::size_t first, Each each) {
  for (std::size_t p = 0, i = 0; p < list.size(); ++i) {
    std::size_t q = list.find('\0', p);
    if (q == std::string_view::npos) q = list.size();
    if (i >= first && each(list.substr(p, q - p))) return true;
    p = q + 1;
  }
  return false;
}

}  // namespace

long ProcessWithArgument(std::string_view argument, std::string_view envName, const char* envValue,
                         double notBeforeSeconds, unsigned long long* start) {
  if (argument.empty()) return 0;
  // Static: the program keeps its state in fixed storage, and the scan is
  // never re-entered.
  static char buf[64 * 1024];
  unsigned long long started = 0;
  long found = FindOtherProcess([&](long pid) {
    // The first argument is the program's own name.
    if (!AnyEntry(ReadProcList(pid, "cmdline", buf, sizeof buf), 1, [&](std::string_view a) { return a == argument; }))
      return false;
    static char value[4096];
    const bool has = ProcessEnvValue(pid, envName, value, sizeof value);
    const bool sameEnv = envValue ? has && std::strcmp(value, envValue) == 0 : !has;
    if (!sameEnv || !LiveStartTime(pid, &started)) return false;
    const double when = StartTimeSeconds(started);
    return when < 0 || when + 1.0 >= notBeforeSeconds;
  });
  if (found && start) *start = started;
  return found;
}

bool ProcessEnvValue(long pid, std::string_view envName, char* out, std::size_t size) {
  static char buf[64 * 1024];
  if (size == 0) return false;
  std::string_view env = ReadProcList(pid, "environ", buf, sizeof buf);
  return AnyEntry(env, 0, [&](std::string_view v) {
    if (v.size() <= envName.size() || !v.starts_with(envName) || v[envName.size()] != '=') return false;
    std::string_view value = v.substr(envName.size() + 1);
    const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return true;
  });
}

namespace {

// Wine's own processes by the last part of their program's path: the server
// (wineserver, wineserver64) is matched by its beginning.
constexpr std::string_view kWineSession[] = {"services.exe", "winedevice.exe", "plugplay.exe",
                                             "explorer.exe", "rpcss.exe",      "svchost.exe",
                                             "wineboot.exe", "conhost.exe",    "winemenubuilder.exe"};

// The last part of a program path, after its last '/' or '\'.
std::string_view LastPart(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool IsWineSessionProcess(std::string_view name) {
  if (name.starts_with("wineserver")) return true;
  for (std::string_view own : kWineSession)
    if (SameIgnoringAsciiCase(name, own)) return true;
  return false;
}

std::size_t MarkedProcesses(std::string_view envName, std::string_view value, MarkedProcess* list, std::size_t max) {
  if (value.empty()) return 0;
  static char buf[64 * 1024];
  static char found[256];
  std::size_t count = 0;
  FindOtherProcess([&](long pid) {
    if (!ProcessEnvValue(pid, envName, found, sizeof found) || value != std::string_view(found)) return false;
    unsigned long long start = 0;
    if (!LiveStartTime(pid, &start)) return false;
    // The name a process runs under: its first argument (a Windows program's
    // Windows path under Wine), else the kernel's name of it.
    std::string_view cmd = ReadProcList(pid, "cmdline", buf, sizeof buf);
    std::string_view name = LastPart(cmd.substr(0, cmd.find('\0')));
    if (name.empty()) {
      std::string_view comm = ReadProcList(pid, "comm", buf, sizeof buf);
      if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
      name = comm;
    }
    if (IsWineSessionProcess(name)) return false;
    if (count < max && list) {
      MarkedProcess& p = list[count];
      p.pid = pid;
      const std::size_t n = name.size() < sizeof p.name - 1 ? name.size() : sizeof p.name - 1;
      std::memcpy(p.name, name.data(), n);
      p.name[n] = '\0';
    }
    ++count;
    return false;  // on to the next
  });
  return count;
}

long ProcessHoldingFile(const char* hostPath, unsigned long long* start) {
  if (!hostPath) return 0;
  const std::string_view host(hostPath);
  struct stat file;
  const bool there = stat(hostPath, &file) == 0;
  // A file renamed over or removed since it was opened still shows its old
  // path, with " (deleted)" behind it.
  static char deleted[8192];
  std::snprintf(deleted, sizeof deleted, "%s (deleted)", hostPath);
  static char target[8192];
  const long holder = FindOtherProcess([&](long pid) {
    char fdDir[64];
    std::snprintf(fdDir, sizeof fdDir, "/proc/%ld/fd", pid);
    DIR* fds = opendir(fdDir);
    if (!fds) return false;  // gone, or not ours to look at
    bool held = false;
    while (!held) {
      struct dirent* f = readdir(fds);
      if (!f) break;
      if (f->d_name[0] == '.') continue;
      struct stat st;
      if (there && fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == file.st_dev &&
          st.st_ino == file.st_ino) {
        held = true;
        break;
      }
      ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      held = t == host || t == std::string_view(deleted);
    }
    closedir(fds);
    return held;
  });
  if (holder != 0 && start && !LiveStartTime(holder, start)) return 0;
  return holder;
}
