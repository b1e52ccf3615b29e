// platform/win16/winwatch.cpp - the file watch behind the wake-ups: one inotify
// descriptor with a watch on the Windows directory (for one file in it) and
// one on the prefix's run folder (for its "wake" file).
//
// Only a finished write counts: a file closed after writing, or a file
// renamed into place (how the tools replace the slot file). Reads, lock files
// beside the file and other names are passed over, so an idle daemon's own
// reads never wake it.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"
#include "platform/host/text.h"
#include "platform/win16/internal/winloop.h"

namespace {

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr std::string_view kWakeName = "wake";

int gNotify = -1;
int gWindowsWatch = -1;
int gRunWatch = -1;
Text<1024> gFileName;  // the watched file's name in the Windows directory, UTF-8

// Adds a watch on dir; -1 (logged) when it cannot be had.
int Watch(const HostPath& dir) {
  int wd = inotify_add_watch(gNotify, dir.c_str(), kEvents | IN_ONLYDIR);
  if (wd < 0) LogF("wake-ups: cannot watch %s: %s", dir.c_str(), std::strerror(errno));
  return wd;
}

bool Names(const inotify_event& ev) {
  if (ev.len == 0) return false;
  std::string_view name(ev.name, strnlen(ev.name, ev.len));
  if (ev.wd == gWindowsWatch) return SameIgnoringAsciiCase(name, gFileName.view());
  if (ev.wd == gRunWatch) return name == kWakeName;
  return false;
}

}  // namespace

bool WatchStart(LPCSTR file) {
  WatchStop();
  gNotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (gNotify < 0) {
    LogF("wake-ups: no file watch: %s", std::strerror(errno));
    return false;
  }
  bool all = true;
  HostPath dir;
  std::string_view name(file ? file : "");
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos ||
      !DecodeToUtf8(CodePage::Cp1252, name, gFileName)) {
    LogLine("wake-ups: the file to watch is no bare name of the Windows directory");
    all = false;
  } else if (!WindowsDir(dir)) {
    LogLine("wake-ups: no Windows directory to watch");
    all = false;
  } else {
    gWindowsWatch = Watch(dir);
    all = gWindowsWatch >= 0;
  }
  if (!RunDir(dir)) {
    LogLine("wake-ups: no run folder to watch");
    all = false;
  } else {
    gRunWatch = Watch(dir);
    all = all && gRunWatch >= 0;
  }
  return all;
}

int WatchDescriptor() { return gNotify; }

bool WatchSawChange() {
  if (gNotify < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = RetryInterrupted([&] { return read(gNotify, buf, sizeof buf); });
    if (n < 0) {
      if (errno != EAGAIN) LogF("wake-ups: cannot read the file watch: %s", std::strerror(errno));
      return changed;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      // The kernel pads each event so the next one is aligned as the first.
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Events were lost: one of them may have been ours.
      if ((ev->mask & IN_Q_OVERFLOW) != 0)
        changed = true;
      else if ((ev->mask & kEvents) != 0 && Names(*ev))
        changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

void WatchStop() {
  if (gNotify >= 0 && close(gNotify) != 0) LogF("wake-ups: cannot close the file watch: %s", std::strerror(errno));
  gNotify = -1;
  gWindowsWatch = -1;
  gRunWatch = -1;
  gFileName.clear();
}
