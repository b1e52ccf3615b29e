// platform/host/hostlog.cpp - the one log, prefix/log/kelhub.log: each event one
// line, written with a single write() on a descriptor opened O_APPEND so the
// lines of several processes never mix. At 1 MiB the log is renamed to
// kelhub.log.1 (replacing the older copy) and a new one begun.
#include "platform/host/hostlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/host/codepage.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/retry.h"
#include "platform/host/text.h"

namespace {

Text<64> gProgram;
long gPid = 0;  // 0: this process's own id

void DefaultProgram() {
  if (!gProgram.empty()) return;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string_view p = n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : "?";
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  gProgram.assignCut(p);
}

// "2026-12-16T13:55:02+01:00": local time with its offset.
void Timestamp(Text<40>& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[40] = "0000-00-00T00:00:00";
  if (localtime_r(&now, &tm)) {
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    if (n == 24) {  // +hhmm to +hh:mm
      buf[25] = '\0';
      buf[24] = buf[23];
      buf[23] = buf[22];
      buf[22] = ':';
    }
  }
  out.assignCut(buf);
}

bool LogFilePath(const char* name, HostPath& out) { return LogDir(out) && out.append('/') && out.append(name); }

int OpenLog() {
  HostPath path;
  if (!LogFilePath(kLogFile, path)) return -1;
  // The user's alone whatever the umask: it names every file opened.
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The descriptor to write the next line to: fd (open on the log), or, when
// the log has reached kLogRotateBytes, one on a new log. Of the writers that
// find it full, the one that holds the full file's flock and still finds it
// under the log's name renames it to the old copy; the others find another
// file there by then and only open it. A line written to the full file
// after the rename lands in the old copy: none is lost.
int RotateIfFull(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < kLogRotateBytes) return fd;
  HostPath path, old;
  if (!LogFilePath(kLogFile, path) || !LogFilePath(kLogOldFile, old)) return fd;
  if (RetryInterrupted([&] { return flock(fd, LOCK_EX); }) != 0) return fd;
  struct stat now;
  if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    rename(path.c_str(), old.c_str());  // should it fail, the line goes to the full log all the same
  flock(fd, LOCK_UN);
  int fresh = OpenLog();
  if (fresh < 0) return fd;
  close(fd);
  return fresh;
}

}  // namespace

void LogSetProgram(std::string_view name) { gProgram.assignCut(name); }

void LogSetProcess(std::string_view name, long pid) {
  gProgram.assignCut(name);
  gPid = pid;
}

void LogLine(std::string_view message) {
  DefaultProgram();
  static Text<8192> line;
  Text<40> stamp;
  Timestamp(stamp);
  char pid[32];
  std::snprintf(pid, sizeof pid, "[%ld] ", gPid ? gPid : static_cast<long>(getpid()));
  line.clear();
  line.append(stamp.view());
  line.append(' ');
  line.append(gProgram.view());
  line.append(pid);
  // Room is kept for the marker of a cut message and the line end.
  constexpr std::size_t kReserve = 16;
  bool cut = false;
  for (std::size_t pos = 0; pos < message.size();) {
    const std::size_t at = pos;
    char32_t ch = 0;
    char esc[5];
    // A byte that is no part of a UTF-8 character (a host path need not be
    // UTF-8) is shown as a control character is.
    bool whole = Utf8Next(message, &pos, &ch);
    std::string_view piece = message.substr(at, whole ? pos - at : 1);
    if (!whole) pos = at + 1;
    if (!whole || ch < 0x20 || ch == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(message[at]));
      piece = std::string_view(esc, 4);
    }
    if (line.size() + piece.size() > line.capacity() - kReserve) {
      cut = true;
      break;
    }
    line.append(piece);
  }
  if (cut) {
    // Never leave half a UTF-8 character behind.
    std::size_t n = line.size();
    while (n > 0 && (static_cast<unsigned char>(line[n - 1]) & 0xC0) == 0x80) --n;
    if (n > 0 && static_cast<unsigned char>(line[n - 1]) >= 0xC0) --n;
    line.truncate(n);
    line.append(" [cut]");
  }
  line.append('\n');
  int fd = OpenLog();
  if (fd < 0) return;
  fd = RotateIfFull(fd);
  ssize_t w = write(fd, line.c_str(), line.size());
  (void)w;  // nothing to tell a failed log write to
  close(fd);
}

void LogF(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
  LogLine(std::string_view(buf, len));
}

int LogOpenForChild() { return OpenLog(); }
