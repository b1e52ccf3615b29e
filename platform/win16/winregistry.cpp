// platform/win16/winregistry.cpp - the registry of top-level windows and FindWindow.
//
// A window of class C owned by process P is the file run/windows/C.P (C
// decoded from Windows-1252 to UTF-8) holding P's start time, the 22nd field
// of /proc/P/stat, as decimal text. The entry counts while P, with that start
// time, has not ended: a zombie counts as ended, and a process that got P's id
// later has another start time. Entries are written to a hidden temporary
// file and renamed into place, so a reader never sees a half-written one.
#include "platform/win16/internal/winregistry.h"
#include "platform/host/prefixnames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/procinfo.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"
#include "platform/win16/internal/winreal.h"

namespace {

using ClassName = Text<255>;  // class name, 1252 bytes
using EntryName = Text<255>;  // a file name in run/windows

// What FindWindow answers for a window that it knows only from the registry:
// the registry does not know the owner's handle numbers, and the callers only
// ask whether a window exists.
constexpr HWND kRegisteredWindow = 0xFFF0;

// This process's classes with the number of windows it has of each, so the
// entry goes only when the last window of its class goes.
struct OwnClass {
  ClassName name;
  unsigned windows = 0;
};
constexpr std::size_t kMaxOwnClasses = 64;
OwnClass gOwn[kMaxOwnClasses];

// Class names match by the Windows code page's letter pairs, as every name
// of the layer's files does.
bool SameClass(std::string_view a, std::string_view b) { return SameIgnoringCase(CodePage::Cp1252, a, b); }

// The path of run/windows; made when make is set (false when it cannot be).
bool WindowsRegistryDir(HostPath& out, bool make) {
  if (!RunDir(out) || !(out.append('/') && out.append(kRunWindows))) return false;
  if (!make) return true;
  if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) {
    LogF("window registry: cannot make %s: errno %d", out.c_str(), errno);
    return false;
  }
  return true;
}

// Splits an entry name "CLASS.PID" into the class (1252) and the pid. False
// for any other name (hidden files, temporaries, a class not in 1252).
bool ParseEntry(const char* name, ClassName& cls, long* pid) {
  std::string_view s(name);
  std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size() || s[0] == '.') return false;
  long v = 0;
  for (std::size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9' || v > 100000000) return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v <= 0) return false;
  cls.clear();
  if (!EncodeFromUtf8(CodePage::Cp1252, s.substr(0, dot), cls)) return false;
  *pid = v;
  return true;
}

// Whether the entry's owner lives with the start time the entry holds.
bool EntryLive(int dirFd, const char* name, long pid) {
  int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  unsigned long long recorded = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) recorded = recorded * 10 + static_cast<unsigned>(buf[i] - '0');
  if (i == 0) return false;
  for (; i < n; ++i) {
    if (buf[i] != '\n' && buf[i] != '\r' && buf[i] != ' ' && buf[i] != '\t') return false;
  }
  unsigned long long actual = 0;
  return LiveStartTime(pid, &actual) && actual == recorded;
}

// Calls fn(dirFd, entryName, class, pid) for each well-formed entry until it
// answers true; answers whether one did.
template <typename Fn>
bool ForEachEntry(Fn fn) {
  HostPath dir;
  if (!WindowsRegistryDir(dir, false)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool hit = false;
  ClassName cls;
  while (!hit) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    long pid = 0;
    if (!ParseEntry(e->d_name, cls, &pid)) continue;
    hit = fn(dirfd(d), e->d_name, cls, pid);
  }
  closedir(d);
  return hit;
}

// The entry name of className for this process. False when the class cannot
// name a file ('/', empty) or the name is too long.
bool OwnEntryName(std::string_view className, EntryName& out) {
  if (className.empty() || className.find('/') != std::string_view::npos) return false;
  out.clear();
  char pid[24];
  int n = std::snprintf(pid, sizeof pid, ".%ld", static_cast<long>(getpid()));
  return DecodeToUtf8(CodePage::Cp1252, className, out) &&
         out.append(std::string_view(pid, static_cast<std::size_t>(n)));
}

OwnClass* FindOwn(std::string_view className) {
  for (OwnClass& c : gOwn) {
    if (c.windows > 0 && SameClass(c.name.view(), className)) return &c;
  }
  return nullptr;
}

bool WriteEntry(std::string_view className) {
  EntryName name;
  if (!OwnEntryName(className, name)) {
    LogF("window registry: class name cannot be entered");
    return false;
  }
  unsigned long long start = 0;
  if (!LiveStartTime(getpid(), &start)) {
    LogLine("window registry: cannot read this process's start time");
    return false;
  }
  HostPath dir;
  if (!WindowsRegistryDir(dir, true)) return false;
  HostPath tmp(dir), final(dir);
  char tmpName[48];
  std::snprintf(tmpName, sizeof tmpName, "/.new.%ld", static_cast<long>(getpid()));
  if (!tmp.append(tmpName) || !final.append("/") || !final.append(name.view())) return false;
  char text[24];
  int len = std::snprintf(text, sizeof text, "%llu", start);
  SmallFileWay way;
  way.durability = Durability::Volatile;  // entries of running processes only
  way.noFollow = true;
  if (!WriteSmallFileVia(tmp.c_str(), final.c_str(), std::string_view(text, static_cast<std::size_t>(len)), way)) {
    LogF("window registry: cannot enter %s: errno %d", final.c_str(), errno);
    return false;
  }
  return true;
}

// Removes this process's entries of className (any spelling of its case).
void RemoveOwnEntries(std::string_view className, bool everyClass) {
  long self = static_cast<long>(getpid());
  ForEachEntry([&](int dirFd, const char* name, const ClassName& cls, long pid) {
    if (pid == self && (everyClass || SameClass(cls.view(), className))) {
      if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
        LogF("window registry: cannot remove %s: errno %d", name, errno);
    }
    return false;
  });
}

}  // namespace

bool RegistryAddWindow(const char* className) {
  if (!className) return false;
  std::string_view cls(className);
  if (OwnClass* own = FindOwn(cls)) {
    ++own->windows;
    return true;
  }
  OwnClass* slot = nullptr;
  for (OwnClass& c : gOwn) {
    if (c.windows == 0) {
      slot = &c;
      break;
    }
  }
  if (!slot || !slot->name.assign(cls)) return false;
  if (!WriteEntry(cls)) return false;
  slot->windows = 1;
  return true;
}

void RegistryRemoveWindow(const char* className) {
  if (!className) return;
  std::string_view cls(className);
  OwnClass* own = FindOwn(cls);
  if (own && --own->windows > 0) return;
  RemoveOwnEntries(cls, false);
}

void RegistryRemoveAllOwn() {
  for (OwnClass& c : gOwn) c.windows = 0;
  RemoveOwnEntries({}, true);
}

bool RegistryHasWindow(const char* className) {
  if (!className) return false;
  std::string_view wanted(className);
  if (wanted.empty()) return false;
  return ForEachEntry([&](int dirFd, const char* name, const ClassName& cls, long pid) {
    return SameClass(cls.view(), wanted) && EntryLive(dirFd, name, pid);
  });
}

// The registry holds no titles, so a window is found by its class alone.
HWND RealFindWindow(LPCSTR className, LPCSTR /*windowName*/) {
  // A class given by atom (a number below 65536 in place of a pointer) is not
  // a name the registry can hold.
  if (reinterpret_cast<std::uintptr_t>(className) < 0x10000) return 0;
  return RegistryHasWindow(className) ? kRegisteredWindow : 0;
}
