// kelhub/wait.cpp - kelhub open --wait: finds the ticket of the request it
// filed and reports the outcome recorded for it.
//
// The daemon notes in the journal (journal/journal.h) each request it
// stages or refuses in slot k, with a ticket and the time; the one outcome of
// a ticket is a line recorded under it. The request filed at time T in slot
// k has the first ticket of slot k whose request is it and whose time is T
// or later.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/kelhub.h"
#include "platform/host/codepage.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/runwatch.h"

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

// The wait looks again at once when an outcome or a request's note is
// recorded (a watch on their folders), and at least this often for what no
// record tells (a daemon gone, a helper at work).
constexpr unsigned kPollMs = 50;
// How long a daemon may take to come up after the start script was run.
constexpr std::uint64_t kComeUpNs = 10'000'000'000ull;
// How long the request may be out of its slot with no ticket found before
// the wait gives up: the daemon writes the ticket when it stages or refuses
// the request, at about the time it empties a refused request's slot.
constexpr std::uint64_t kNoTicketNs = 2'000'000'000ull;
// How long a daemon that closed before it took the request may be gone: the
// start script brings a new one up when the old one was just closing.
constexpr std::uint64_t kRestartNs = 3'000'000'000ull;

bool ParseNumber(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

// The earliest ticket of slot with from <= ns < below that has an outcome:
// when the record of slot has moved on to a later request before it was
// seen, the first outcome of the slot from the filing on is ours.
bool EarliestOutcome(int slot, std::uint64_t from, std::uint64_t below, Ticket& out) {
  char key[16];
  std::snprintf(key, sizeof key, "App%d-", slot);
  HostPath lead;
  if (!RunName(kRunOutcomes, key, "", lead)) return false;
  std::string_view leadName = lead.view().substr(lead.view().rfind('/') + 1);
  std::uint64_t best = below;
  EachRunFile(kRunOutcomes, [&](const HostPath& f) {
    std::string_view name = f.view().substr(f.view().rfind('/') + 1);
    std::uint64_t ns = 0;
    if (name.substr(0, leadName.size()) == leadName && ParseNumber(name.substr(leadName.size()), &ns) && ns >= from &&
        ns < best) {
      best = ns;
      out.assign(name);
    }
  });
  return best < below;
}

// Finds the ticket of request, filed in slot at time t.
bool FindTicket(std::string_view request, int slot, std::uint64_t t, Ticket& out) {
  StagedRequest r;
  if (!ReadStaged(static_cast<unsigned>(slot), &r) || r.timeNs < t) return false;
  if (r.request == request) {
    out = r.ticket;
    return true;
  }
  return EarliestOutcome(slot, t, r.timeNs, out);
}

// How long a write-back the daemon issued may take to show its helper at
// work: until then the helper may still record the outcome, also when the
// daemon has closed meanwhile.
constexpr time_t kWriteBackStartSeconds = 30;

// Whether the daemon issued the write-back of ticket (its note under
// run/copies/, SHORT.wb) less than kWriteBackStartSeconds ago and no helper
// has taken it up yet.
bool WriteBackOnItsWay(const Ticket& ticket) {
  if (ticket.empty()) return false;
  bool noted = false;
  time_t now = time(nullptr);
  EachRunFile(kRunCopies, [&](const HostPath& f) {
    std::string_view name = f.view();
    struct stat st;
    Text<4095> note;
    std::string_view noteTicket;
    if (noted || name.size() < 3 || name.substr(name.size() - 3) != ".wb" || stat(f.c_str(), &st) != 0 ||
        now - st.st_mtime >= kWriteBackStartSeconds || !ReadSmallFile(f.c_str(), note))
      return;
    noted = KeyValue(note.view(), "ticket", &noteTicket) && noteTicket == ticket.view();
  });
  return noted;
}

}  // namespace

const char* ShellQuote(std::string_view s, Text<4200>& out) {
  out.assign("'");
  for (char c : s) {
    if (out.size() + 5 >= out.capacity()) break;
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.append(c);
    }
  }
  out.append('\'');
  return out.c_str();
}

namespace {

bool ReadOutcomeLine(const Ticket& ticket, Text<4095>& how) {
  if (!ReadOutcome(ticket.view(), how)) return false;
  if (!how.empty() && how.view().back() == '\n') how.truncate(how.size() - 1);
  return true;
}

bool StartsWith(std::string_view s, std::string_view lead, std::string_view* rest) {
  if (s.substr(0, lead.size()) != lead) return false;
  *rest = s.substr(lead.size());
  return true;
}

// "write-back failed: WHY; the edit is kept in PATH": says where the edit is.
int WriteBackFailed(std::string_view how, const char* longHost) {
  std::string_view why, kept;
  Text<4095> w, k;
  if (!KeptEditOf(how, &why, &kept) || !w.assign(why) || !k.assign(kept)) {
    w.assignCut(how.substr(how.find(':') + 2));
    return Fail(kWriteBackFailed, "write-back failed: %s: %s", longHost, w.c_str());
  }
  Text<4200> q;
  return Fail(kWriteBackFailed, "write-back failed: %s: %s; the program's edit is kept in %s", longHost, w.c_str(),
              QuotedPath(k.view(), q));
}

}  // namespace

int ReportOutcome(std::string_view how, const char* longHostGiven) {
  Text<4095> shownFile;  // each byte that is not UTF-8 as \xHH
  AppendShown(longHostGiven, shownFile);
  const char* longHost = shownFile.c_str();
  std::string_view why;
  Text<4095> w;
  if (how == "written back") {
    std::printf("written back: %s\n", longHost);
    return kOk;
  }
  if (StartsWith(how, "written back: ", &why) && w.assign(why)) {
    std::printf("written back: %s (%s)\n", longHost, w.c_str());
    return kWrittenBackNote;
  }
  if (how == "unchanged") {
    std::printf("unchanged: the program did not change %s\n", longHost);
    return kUnchanged;
  }
  if (StartsWith(how, "unchanged: ", &why) && w.assign(why)) {
    std::printf("unchanged: the program did not change %s (%s)\n", longHost, w.c_str());
    return kUnchangedNote;
  }
  if (how == "in place") {
    std::printf("in place: the program worked on %s itself (its name was short already)\n", longHost);
    return kInPlace;
  }
  if (StartsWith(how, "conflict: ", &why) && w.assign(why)) {
    Text<4200> q;
    return Fail(kConflict, "conflict: %s was changed meanwhile; the program's edit is kept in %s", longHost,
                QuotedPath(w.view(), q));
  }
  if (StartsWith(how, "write-back failed: ", &why)) return WriteBackFailed(how, longHost);
  if (StartsWith(how, "refused: ", &why) && w.assign(why)) return Fail(kRefused, "refused: %s", w.c_str());
  if (StartsWith(how, "copy failed: ", &why) && w.assign(why)) return Fail(kCopyFailed, "copy failed: %s", w.c_str());
  if (StartsWith(how, "not started: ", &why) && w.assign(why)) return Fail(kNotStarted, "not started: %s", w.c_str());
  w.assignCut(how);
  return Fail(kOddOutcome, "an outcome of no known kind was recorded: %s", w.c_str());
}

namespace {

// Shows on a terminal how far the copy or the write-back of the request has
// come, once one has taken more than a second: bytes, percent and rate. The
// copy helper publishes it as "phase done total" beside its record.
struct Progress {
  bool shown = false;
  Text<8> phase;
  std::uint64_t phaseSince = 0;
  HostPath path;
};

void ShowProgress(Progress& p, const Ticket& ticket, int slot, std::uint64_t now) {
  if (p.path.empty()) {
    StagedRequest staged;
    if (ticket.empty() || !ReadStaged(static_cast<unsigned>(slot), &staged) || !(staged.ticket == ticket.view()) ||
        !RunName(kRunCopies, staged.shortDos.view(), ".progress", p.path))
      return;
  }
  Text<4095> line;
  char phase[8] = {};
  unsigned long long done = 0, total = 0;
  bool have =
      ReadSmallFile(p.path.c_str(), line) && std::sscanf(line.c_str(), "%7s %llu %llu", phase, &done, &total) == 3;
  if (!have) {
    if (p.shown) std::printf("\r\033[K");
    p.shown = false;
    p.phase.clear();
    std::fflush(stdout);
    return;
  }
  if (!(p.phase == std::string_view(phase))) {
    p.phase.assignCut(phase);
    p.phaseSince = now;
  }
  // The helper reports from a quarter second on; a second in, it is worth showing.
  if (now - p.phaseSince < 750'000'000ull) return;
  double secs = static_cast<double>(now - p.phaseSince) / 1e9 + 0.25;
  double rate = static_cast<double>(done) / secs / 1e6;
  std::printf("\r\033[K%s: %.1f of %.1f MB (%llu %%), %.1f MB/s",
              std::string_view(phase) == "back" ? "writing back" : "copying", static_cast<double>(done) / 1e6,
              static_cast<double>(total) / 1e6, total ? done * 100 / total : 100, rate);
  std::fflush(stdout);
  p.shown = true;
}

// How often a wait tells a terminal that the program still runs, so that a
// long wait is not taken for a hang.
constexpr std::uint64_t kStillRunningNs = 60'000'000'000ull;

// "still running: PROGRAM since HH:MM, process N" while the program of the
// request of ticket (in slot) runs; false, and nothing said, while it does
// not (or no ticket is known yet).
bool TellStillRunning(const Ticket& ticket, int slot, Progress& progress) {
  StagedRequest staged;
  if (ticket.empty() || !ReadStaged(static_cast<unsigned>(slot), &staged) || !(staged.ticket == ticket.view()) ||
      staged.state != RequestState::Running || staged.program.pid <= 0)
    return false;
  Text<1024> program;
  RequestProgram(staged.request.view(), program);
  // The program's start; its staging where that cannot be told.
  double started = StartTimeSeconds(staged.program.start);
  time_t at = started >= 0 ? static_cast<time_t>(started) : static_cast<time_t>(staged.timeNs / 1000000000u);
  struct tm tmv;
  char since[16];
  if (!localtime_r(&at, &tmv) || std::strftime(since, sizeof since, "%H:%M", &tmv) == 0)
    std::snprintf(since, sizeof since, "?");
  if (progress.shown) std::printf("\r\033[K");
  progress.shown = false;
  std::printf("still running: %s since %s, process %ld\n", program.c_str(), since, staged.program.pid);
  std::fflush(stdout);
  return true;
}

// The last look before the wait gives up: the ticket once more, also as
// the earliest outcome of the slot from the filing on (its note may have
// been replaced, or never written), and its outcome. Answers the exit code
// of the outcome reported, or -1 when there is none.
int LastLook(std::string_view request, int slot, std::uint64_t t, Ticket& ticket, const char* longHost) {
  if (ticket.empty() && !FindTicket(request, slot, t, ticket)) EarliestOutcome(slot, t, UINT64_MAX, ticket);
  Text<4095> how;
  if (ticket.empty() || !ReadOutcomeLine(ticket, how)) return -1;
  return ReportOutcome(how.view(), longHost);
}

}  // namespace

const char* ShellWord(std::string_view s, Text<4200>& out) {
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  };
  bool asItStands = !s.empty();
  for (char c : s) asItStands = asItStands && plain(c);
  if (asItStands) {
    out.assignCut(s);
  } else {
    ShellQuote(s, out);
  }
  return out.c_str();
}

void RequestProgram(std::string_view request, Text<1024>& out) {
  std::string_view prog = request.substr(0, request.find(' '));
  std::size_t sep = prog.find_last_of("\\:/");
  if (sep != std::string_view::npos) prog.remove_prefix(sep + 1);
  DecodeToUtf8(OemCodePage(), prog, out);
}

const char* QuotedPath(std::string_view path, Text<4200>& out) {
  out.clear();
  if (path.find(' ') == std::string_view::npos) {
    out.appendCut(path);
  } else {
    out.appendCut("'");
    out.appendCut(path);
    out.appendCut("'");
  }
  return out.c_str();
}

bool KeptEditOf(std::string_view how, std::string_view* why, std::string_view* kept) {
  constexpr std::string_view kLead = "write-back failed: ", kKeptIn = "; the edit is kept in ";
  std::size_t at = how.rfind(kKeptIn);
  if (how.substr(0, kLead.size()) != kLead || at == std::string_view::npos || at < kLead.size()) return false;
  *why = how.substr(kLead.size(), at - kLead.size());
  *kept = how.substr(at + kKeptIn.size());
  return true;
}

bool CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGINT, &sa, nullptr) == 0;
}

bool Interrupted() { return interrupted != 0; }

int WaitForOutcome(std::string_view request, int slot, std::uint64_t t, const char* longHost, bool daemonSeen,
                   const Ticket* known) {
  std::printf("waiting for its outcome\n");
  std::fflush(stdout);
  HostPath log;
  LogDir(log);
  std::uint64_t started = MonoNs(), outOfSlotSince = 0, goneSince = 0, toldRunning = started;
  Ticket ticket;
  if (known) ticket = *known;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  Progress progress;
  bool toldFull = false;
  // Started before the first look, so a record made after it wakes the
  // wait; without it (no inotify) the wait looks every kPollMs alone.
  RunWatchStart({kRunOutcomes, kRunRequests});
  for (;;) {
    // Whether anyone still works on it is asked before the records are
    // read, so an outcome written just before a daemon ended is seen.
    bool daemon = DaemonRuns(nullptr);
    bool helper = CopyHelperAtWork();
    if (ticket.empty()) FindTicket(request, slot, t, ticket);
    // A ticket tells that a daemon took the request, however briefly it ran.
    daemonSeen = daemonSeen || daemon || !ticket.empty();
    // A write-back issued just before the daemon closed is on its way to its
    // helper, which records the outcome.
    bool working = daemon || (daemonSeen && (helper || WriteBackOnItsWay(ticket)));
    Text<4095> how;
    if (!ticket.empty() && ReadOutcomeLine(ticket, how)) {
      if (progress.shown) std::printf("\r\033[K");
      return ReportOutcome(how.view(), longHost);
    }
    std::uint64_t now = MonoNs();
    if (terminal) ShowProgress(progress, ticket, slot, now);
    if (terminal && now - toldRunning >= kStillRunningNs && TellStillRunning(ticket, slot, progress)) toldRunning = now;
    // A full disk keeps the outcome from being recorded: the daemon keeps
    // the request and runs its write-back again; the wait goes on, and says
    // why once.
    HostPath full;
    if (!toldFull && working && OutcomesBlocked(full)) {
      if (progress.shown) std::printf("\r\033[K");
      progress.shown = false;
      std::printf(
          "the outcome cannot be recorded yet: the disk that holds %s is full; still waiting (free some "
          "space there)\n",
          full.c_str());
      std::fflush(stdout);
      toldFull = true;
    }
    int gaveUp = 0;
    if (ticket.empty()) {
      Text<255> v;
      SlotValue(slot, v);
      if (v == request) {
        outOfSlotSince = 0;
      } else if (outOfSlotSince == 0) {
        outOfSlotSince = now;
      } else if (now - outOfSlotSince >= kNoTicketNs) {
        gaveUp = kNoOutcome;
      }
    }
    if (working) {
      goneSince = 0;
    } else if (gaveUp == 0) {
      if (goneSince == 0) goneSince = now;
      // Once it has taken the request, a daemon gone is said at once.
      if ((daemonSeen && (!ticket.empty() || now - goneSince >= kRestartNs)) ||
          (!daemonSeen && now - started >= kComeUpNs))
        gaveUp = kDaemonGone;
    }
    if (gaveUp != 0) {
      if (progress.shown) std::printf("\r\033[K");
      if (int rc = LastLook(request, slot, t, ticket, longHost); rc >= 0) return rc;
    }
    if (Interrupted()) {
      if (progress.shown) std::printf("\r\033[K");
      Text<4200> quoted;
      ShellQuote(longHost, quoted);
      return Fail(kInterrupted,
                  "stopped waiting; the request goes on (slot App%d). Follow it with kelhub status, or wait for "
                  "its outcome with: kelhub wait %s",
                  slot, quoted.c_str());
    }
    if (gaveUp == kNoOutcome)
      return Fail(kNoOutcome,
                  "the request left slot App%d and no outcome was recorded for it (the slot was emptied by "
                  "hand, or the daemon records no outcomes); see %s/kelhub.log",
                  slot, log.c_str());
    if (gaveUp == kDaemonGone && daemonSeen)
      return Fail(kDaemonGone,
                  "the daemon went away before the request of slot App%d was finished; kelhub start starts one "
                  "that finishes it (see %s/kelhub.log)",
                  slot, log.c_str());
    if (gaveUp == kDaemonGone)
      return Fail(kDaemonGone, "no daemon came up to serve the request of slot App%d; see %s/kelhub.log", slot,
                  log.c_str());
    RunWatchWait(kPollMs);
  }
}
