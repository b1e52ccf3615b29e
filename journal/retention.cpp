// journal/retention.cpp - the sweep of run/: temporary files and marks
// whose owner is gone, lock files of ended requests, Wine's output files of
// ended programs, window entries of ended processes, and the outcomes and
// request notes past their keep.
//
// Every decision is made on what a file is named and what its owner is: a
// writer's process id (and, against a reused id, the writer's start time or
// the file's age), a lock nobody holds, a ticket that has its outcome. What
// cannot be looked at stays.
#include "journal/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "journal/journal.h"
#include "journal/newest.h"
#include "journal/standin.h"
#include "platform/host/clock.h"
#include "platform/host/hostlog.h"
#include "platform/host/lockfile.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/retry.h"

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
}

double MtimeSeconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

double CtimeSeconds(const struct stat& st) {
  return static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A process id or counter: decimal digits only, not too large.
bool Digits(std::string_view t, long* value) {
  if (t.empty() || t.size() > 10) return false;
  long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return v > 0 || t == "0";
}

// The temporary files of ours, told by their names, each carrying its
// writer's process id.
enum class TempKind {
  None,
  SmallFile,  // "NAME.PID.N.new": a small file being replaced (WriteSmallFile)
  Copy,       // ".kelhub-PID-N.tmp": a copy being made (TempFor)
  Window,     // ".new.PID": a window entry being written
};

TempKind KindOfTemp(std::string_view name, long* pid) {
  long n = 0;
  if (EndsWith(name, ".new") && name.size() > 4) {
    std::string_view rest = name.substr(0, name.size() - 4);
    std::size_t dot = rest.rfind('.');
    if (dot != std::string_view::npos && Digits(rest.substr(dot + 1), &n)) {
      rest = rest.substr(0, dot);
      std::size_t dot2 = rest.rfind('.');
      if (dot2 != std::string_view::npos && dot2 > 0 && Digits(rest.substr(dot2 + 1), pid) && *pid > 0)
        return TempKind::SmallFile;
    }
  }
  constexpr std::string_view kCopyHead = ".kelhub-", kCopyTail = ".tmp";
  if (name.size() > kCopyHead.size() + kCopyTail.size() && name.substr(0, kCopyHead.size()) == kCopyHead &&
      EndsWith(name, kCopyTail)) {
    std::string_view mid = name.substr(kCopyHead.size(), name.size() - kCopyHead.size() - kCopyTail.size());
    std::size_t dash = mid.find('-');
    if (dash != std::string_view::npos && Digits(mid.substr(0, dash), pid) && *pid > 0 &&
        Digits(mid.substr(dash + 1), &n))
      return TempKind::Copy;
  }
  constexpr std::string_view kWindowHead = ".new.";
  if (name.size() > kWindowHead.size() && name.substr(0, kWindowHead.size()) == kWindowHead &&
      Digits(name.substr(kWindowHead.size()), pid) && *pid > 0)
    return TempKind::Window;
  return TempKind::None;
}

Newest gNewest;

// The tickets that request notes name: their outcomes stay while the note
// does. A sweep that meets more notes than fit keeps every outcome.
constexpr unsigned kMaxNamed = 512;
std::uint64_t gNamed[kMaxNamed];
unsigned gNamedCount = 0;
bool gNamedOverflow = false;

bool Named(std::string_view outcomeName) {
  std::uint64_t h = NameHash(outcomeName);
  return std::find(gNamed, gNamed + gNamedCount, h) != gNamed + gNamedCount;
}

// run/<sub> (run/ itself for nullptr).
bool RunSub(const char* sub, HostPath& out) { return RunDir(out) && (!sub || (out.append('/') && out.append(sub))); }

// Calls fn(dirFd, name, st) for each entry of dir but "." and "..", st from
// lstat. Answers false when the directory cannot be read.
template <typename Fn>
bool EachEntry(const HostPath& dir, Fn fn) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fn(dirfd(d), name, st);
  }
  closedir(d);
  return true;
}

// Whether the file at path names an ended request: a key=value file whose
// ticket has its outcome. *ticket (when given) gets the ticket.
bool TicketEnded(const HostPath& path, Ticket* ticket = nullptr) {
  Text<4095> content, outcome;
  std::string_view t;
  if (!ReadSmallFile(path.c_str(), content) || !KeyValue(content.view(), "ticket", &t) || t.empty()) return false;
  if (ticket) ticket->assignCut(t);
  return ReadOutcome(t, outcome);
}

// Whether run/locks/<stem>.lock is held by a helper at work.
bool ShortPathLocked(std::string_view stem) {
  HostPath lock;
  return RunSub(kRunLocks, lock) && lock.append('/') && lock.append(stem) && lock.append(".lock") &&
         LockHeld(lock.c_str(), nullptr);
}

class Sweep {
 public:
  Sweep(const RetentionRules& rules, SweepMode mode) : rules_(rules), mode_(mode) {}

  SweepCounts run() {
    HostPath run;
    if (!RunDir(run)) return counts_;
    tempsOnly(nullptr);
    tempsOnly(kRunTmp);
    // Marks go by their request's outcome, and lock files once their short
    // path has no mark left: both before any outcome goes.
    copies();
    locks();
    requestNotes();
    outcomes();
    wine();
    windows();
    counts_.standIns = SweepStandIns(mode_ == SweepMode::Remove);
    return counts_;
  }

 private:
  std::int64_t age(const struct stat& st) const { return rules_.nowNs - MtimeNs(st); }

  // Removes dir/name, counting it (and its bytes) when it went, or, when the
  // sweep only counts, when it would. st is the file as it was judged: one
  // that has been replaced since (a note or mark written anew) stays.
  void drop(int dirFd, std::string_view name, const struct stat& st, unsigned& counter, bool isTemp = false) {
    Text<255> n;
    struct stat now;
    if (!n.assign(name) || fstatat(dirFd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) return;
    // Past the file seam (relative to the folder it reads): a removal that
    // fails only leaves the file to the next sweep.
    if (mode_ == SweepMode::Remove && unlinkat(dirFd, n.c_str(), 0) != 0) return;
    ++counter;
    if (isTemp) counts_.tempBytes += static_cast<std::uint64_t>(st.st_size);
  }

  // A temporary file whose writer is gone: by process id, start time and,
  // for a small file's (written in a moment), age.
  bool staleTemp(TempKind kind, long pid, const struct stat& st) const {
    if (kind == TempKind::None) return false;
    if (kind != TempKind::Copy && age(st) > rules_.staleTempNs) return true;
    // A copy carries the long file's modification time from the moment its
    // bytes are in, long before its helper renames it into place; when it
    // last changed at all (its status change time, which nobody can set
    // back) tells whether the process with that id can have written it.
    return WriterGone(pid, kind == TempKind::Copy ? CtimeSeconds(st) : MtimeSeconds(st));
  }

  // Handles the entry when it is a temporary file; answers whether it was one.
  bool temp(int dirFd, std::string_view name, const struct stat& st) {
    long pid = 0;
    TempKind kind = KindOfTemp(name, &pid);
    if (kind == TempKind::None) return false;
    if (S_ISREG(st.st_mode) && staleTemp(kind, pid, st)) drop(dirFd, name, st, counts_.temps, true);
    return true;
  }

  void tempsOnly(const char* sub) {
    HostPath dir;
    if (RunSub(sub, dir))
      EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) { temp(fd, name, st); });
  }

  // Whether a note or outcome may go by its age and rank.
  bool pastKeep(std::string_view name, const struct stat& st) const {
    if (age(st) < rules_.youngNs) return false;
    return age(st) > rules_.keepNs || gNewest.Beyond(RankKey{MtimeNs(st), NameHash(name)});
  }

  // Ranks the entries of dir that are neither temporary nor hidden.
  void rank(const HostPath& dir) {
    gNewest.Reset(rules_.keepCount);
    EachEntry(dir, [&](int, std::string_view name, const struct stat& st) {
      long pid = 0;
      if (name[0] != '.' && KindOfTemp(name, &pid) == TempKind::None && S_ISREG(st.st_mode))
        gNewest.Add(RankKey{MtimeNs(st), NameHash(name)});
    });
  }

  // run/requests: a note goes once its request has ended and it is past its
  // keep. Every note's ticket is noted, so its outcome stays meanwhile.
  void requestNotes() {
    gNamedCount = 0;
    gNamedOverflow = false;
    HostPath dir;
    if (!RunSub(kRunRequests, dir)) return;
    rank(dir);
    EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) {
      if (temp(fd, name, st) || name[0] == '.' || !S_ISREG(st.st_mode)) return;
      HostPath path = dir;
      Ticket ticket;
      if (!path.append('/') || !path.append(name)) return;
      bool ended = TicketEnded(path, &ticket);
      HostPath outcome;
      if (!ticket.empty() && RunName(kRunOutcomes, ticket.view(), "", outcome)) {
        // Outcomes are named as RunName spells the ticket.
        std::string_view file = outcome.view().substr(outcome.view().rfind('/') + 1);
        if (gNamedCount < kMaxNamed)
          gNamed[gNamedCount++] = NameHash(file);
        else
          gNamedOverflow = true;
      }
      if (ended && pastKeep(name, st)) drop(fd, name, st, counts_.notes);
    });
  }

  // run/outcomes: an outcome goes past its keep, unless a note still names
  // its ticket or it names a kept edit that is still there.
  void outcomes() {
    HostPath dir;
    if (!RunSub(kRunOutcomes, dir)) return;
    rank(dir);
    EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) {
      if (temp(fd, name, st) || name[0] == '.' || !S_ISREG(st.st_mode)) return;
      if (gNamedOverflow || Named(name) || !pastKeep(name, st)) return;
      HostPath path = dir;
      Text<4095> how;
      std::string_view kept;
      if (!path.append('/') || !path.append(name)) return;
      if (ReadSmallFile(path.c_str(), how) && KeptEditPath(how.view(), &kept)) {
        HostPath keptPath;
        struct stat ks;
        if (!keptPath.assign(kept) || lstat(keptPath.c_str(), &ks) == 0) return;
      }
      drop(fd, name, st, counts_.outcomes);
    });
  }

  // run/copies: progress files of helpers that are gone (the helper holds
  // its short path's lock while it writes them), and the staging marks and
  // write-back notes of ended requests. Records and displaced notes stay.
  void copies() {
    HostPath dir;
    if (!RunSub(kRunCopies, dir)) return;
    EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) {
      if (temp(fd, name, st) || !S_ISREG(st.st_mode)) return;
      for (std::string_view tail : {".progress", ".progress.tmp"}) {
        if (EndsWith(name, tail) && !ShortPathLocked(name.substr(0, name.size() - tail.size())))
          return drop(fd, name, st, counts_.progress);
      }
      if (markEnded(dir, name, st)) drop(fd, name, st, counts_.marks);
    });
  }

  // Whether name in run/copies (dir) is a staging mark or a write-back note
  // of an ended request that no helper works on any more.
  bool markEnded(const HostPath& dir, std::string_view name, const struct stat& st) const {
    for (std::string_view tail : {".k", ".wb"}) {
      if (!EndsWith(name, tail) || age(st) < rules_.youngNs) continue;
      HostPath path = dir;
      return path.append('/') && path.append(name) && TicketEnded(path) &&
             !ShortPathLocked(name.substr(0, name.size() - tail.size()));
    }
    return false;
  }

  // Whether run/copies still holds something of the short path stem that
  // stays: its lock goes with the last of them.
  bool shortPathBusy(const HostPath& copies, std::string_view stem) const {
    for (const char* tail : {".rec", ".displaced", ".k", ".wb"}) {
      HostPath path = copies;
      struct stat st;
      if (!path.append('/') || !path.append(stem) || !path.append(tail)) return true;
      if (lstat(path.c_str(), &st) != 0) continue;
      std::string_view name = path.view().substr(copies.size() + 1);
      if (!markEnded(copies, name, st)) return true;
    }
    return false;
  }

  // run/locks: a lock file nobody holds whose short path has nothing left
  // in run/copies goes, removed while this sweep holds its flock (so a
  // helper that opened it meanwhile finds it gone and opens a new one).
  void locks() {
    HostPath dir, copies;
    if (!RunSub(kRunLocks, dir) || !RunSub(kRunCopies, copies)) return;
    EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) {
      if (temp(fd, name, st) || !EndsWith(name, ".lock") || !S_ISREG(st.st_mode)) return;
      if (shortPathBusy(copies, name.substr(0, name.size() - 5))) return;
      Text<255> n;
      if (!n.assign(name)) return;
      // A lock file, past the file seam as every lock is (lockfile.h).
      int lock = openat(fd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (lock < 0) return;
      struct stat held;
      if (RetryInterrupted([&] { return flock(lock, LOCK_EX | LOCK_NB); }) == 0 && fstat(lock, &held) == 0 &&
          SameFile(held, st))
        drop(fd, name, st, counts_.locks);
      close(lock);  // lets go of the flock
    });
  }

  // run/wine: "PID" (the last line a Wine start printed) and "PID.new" go
  // once that process has ended and the last line is a while old (the
  // daemon reads it when it sees the end).
  void wine() {
    HostPath dir;
    if (!RunSub(kRunWine, dir)) return;
    EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) {
      long pid = 0;
      std::string_view id = EndsWith(name, ".new") ? name.substr(0, name.size() - 4) : name;
      if (!S_ISREG(st.st_mode) || !Digits(id, &pid) || pid <= 0) return;
      if (age(st) > rules_.wineGraceNs && WriterGone(pid, MtimeSeconds(st))) drop(fd, name, st, counts_.wine);
    });
  }

  // run/windows: "CLASS.PID" holding the owner's start time goes once no
  // process with that id and start time lives.
  void windows() {
    HostPath dir;
    if (!RunSub(kRunWindows, dir)) return;
    EachEntry(dir, [&](int fd, std::string_view name, const struct stat& st) {
      if (temp(fd, name, st) || name[0] == '.' || !S_ISREG(st.st_mode)) return;
      std::size_t dot = name.rfind('.');
      long pid = 0;
      if (dot == std::string_view::npos || !Digits(name.substr(dot + 1), &pid) || pid <= 0) return;
      HostPath path = dir;
      Text<4095> content;
      if (!path.append('/') || !path.append(name)) return;
      // An entry that cannot be read counts as no window, as for FindWindow.
      std::string_view recorded;
      if (ReadSmallFile(path.c_str(), content)) recorded = content.view();
      while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\r' || recorded.back() == ' '))
        recorded.remove_suffix(1);
      unsigned long long start = 0;
      char now[32];
      if (LiveStartTime(pid, &start)) {
        int n = std::snprintf(now, sizeof now, "%llu", start);
        if (recorded == std::string_view(now, static_cast<std::size_t>(n))) return;
      }
      drop(fd, name, st, counts_.windows);
    });
  }

  RetentionRules rules_;
  SweepMode mode_;
  SweepCounts counts_;
};

std::uint64_t MonotonicMs() { return RealClock().nowMs(); }

}  // namespace

RetentionRules DefaultRetention() {
  RetentionRules rules;
  rules.nowNs = static_cast<std::int64_t>(RealTimeNs());
  return rules;
}

SweepCounts SweepRun(const RetentionRules& rules, SweepMode mode) {
  SweepCounts c = Sweep(rules, mode).run();
  if (mode == SweepMode::Remove && c.Total() > 0) {
    Text<400> what;
    DescribeSweep(c, what);
    LogF("swept run/: removed %s", what.c_str());
  }
  return c;
}

SweepCounts SweepRun(SweepMode mode) { return SweepRun(DefaultRetention(), mode); }

void SweepRunPeriodically() {
  constexpr std::uint64_t kPeriodMs = 60000;
  static bool swept = false;
  static std::uint64_t last = 0;
  std::uint64_t now = MonotonicMs();
  if (swept && now - last < kPeriodMs) return;
  swept = true;
  last = now;
  SweepRun();
}

void DescribeSweep(const SweepCounts& c, Text<400>& out) {
  struct Kind {
    unsigned n;
    const char* one;
    const char* many;
    std::uint64_t bytes = 0;
  };
  const Kind kinds[] = {
      {c.outcomes, "old outcome", "old outcomes"},
      {c.notes, "old request note", "old request notes"},
      {c.temps, "stale temporary file", "stale temporary files", c.tempBytes},
      {c.progress, "progress file of a helper that is gone", "progress files of helpers that are gone"},
      {c.marks, "mark of an ended request", "marks of ended requests"},
      {c.locks, "lock file of an ended request", "lock files of ended requests"},
      {c.wine, "Wine output file of an ended program", "Wine output files of ended programs"},
      {c.windows, "window entry of an ended process", "window entries of ended processes"},
      {c.standIns, "stand-in of an ended request", "stand-ins of ended requests"},
  };
  out.clear();
  for (const Kind& k : kinds) {
    if (k.n == 0) continue;
    char part[96];
    std::snprintf(part, sizeof part, "%s%u %s", out.empty() ? "" : ", ", k.n, k.n == 1 ? k.one : k.many);
    out.appendCut(part);
    if (k.bytes > 0) {
      std::snprintf(part, sizeof part, " (%llu bytes)", static_cast<unsigned long long>(k.bytes));
      out.appendCut(part);
    }
  }
  if (out.empty()) out.assign("nothing");
}

bool KeptEditPath(std::string_view outcome, std::string_view* path) {
  constexpr std::string_view kHead = "write-back failed: ", kKept = "; the edit is kept in ";
  if (outcome.substr(0, kHead.size()) != kHead) return false;
  std::size_t at = outcome.find(kKept);
  if (at == std::string_view::npos) return false;
  std::string_view p = outcome.substr(at + kKept.size());
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.remove_suffix(1);
  if (p.empty()) return false;
  *path = p;
  return true;
}
