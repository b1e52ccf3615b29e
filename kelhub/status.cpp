// kelhub/status.cpp - what kelhub tells of a prefix: the daemon, the drives,
// each request in flight and how far it has come, the files kept for the
// user, what is left over and what to do with it, and what the sweep of run/
// will remove; for people, or (--json) as one JSON object for scripts. Also
// the list of the requests in flight that stop names.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "journal/journal.h"
#include "journal/retention.h"
#include "kelhub/drive.h"
#include "kelhub/kelhub.h"
#include "kelhub/retain.h"
#include "kelhub/wine.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/jsontext.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"

namespace {

// How far a request in flight has come.
enum class Stage {
  Waiting,      // filed; the daemon has not staged it yet
  Copying,      // its short copy is being made
  Copied,       // its short copy is in place; its program is started next
  Running,      // its program runs
  Ended,        // its program ended; the write-back is issued next
  WritingBack,  // the write-back of its copy is under way
};

constexpr const char* kStageNames[] = {"waiting", "copying", "copied", "running", "ended", "writing back"};

// A request in flight: in a slot (filed, staged or served), or out of it
// with its write-back under way.
struct Flight {
  int slot = 0;
  bool noted = false;  // the daemon's note of it (note) was found
  StagedRequest note;
  Text<255> request;  // OEM, as filed
  Stage stage = Stage::Waiting;
  int percent = -1;  // of the copy or the write-back, where its helper tells it
  Text<400> waits;   // Ended: the processes the program started that the daemon waits for
};

// The processes that the program of a request started and the daemon still
// waits for, as it wrote them to run/waits/APPN for this ticket.
void WaitsOf(Flight& f) {
  HostPath path;
  Text<4095> content;
  std::string_view ticket, list;
  if (WaitsName(static_cast<unsigned>(f.slot), false, path) && ReadSmallFile(path.c_str(), content) &&
      KeyValue(content.view(), "ticket", &ticket) && ticket == f.note.ticket.view() &&
      KeyValue(content.view(), "processes", &list))
    f.waits.assignCut(list);
}

// At most one filed and one writing back per slot.
constexpr int kMaxFlights = 18;
Flight gFlights[kMaxFlights];
int gFlightCount = 0;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool OutcomeRecorded(std::string_view ticket) {
  Text<4095> how;
  return !ticket.empty() && ReadOutcome(ticket, how);
}

// The percent of the helper at work on shortDos, from its progress file
// ("phase done total"); -1 when it tells none.
int ProgressPercent(std::string_view shortDos) {
  HostPath path;
  Text<4095> t;
  if (!RunName(kRunCopies, shortDos, ".progress", path) || !ReadSmallFile(path.c_str(), t)) return -1;
  unsigned long long done = 0, total = 0;
  char phase[16];
  if (std::sscanf(t.c_str(), "%15s %llu %llu", phase, &done, &total) != 3 || total == 0 || done > total) return -1;
  return static_cast<int>(done * 100 / total);
}

// How far the staging of a request in state Staged has come: its copy
// record of this ticket, or the helper's mark.
Stage StagingStage(const StagedRequest& note) {
  HostPath rec, mark;
  CopyRecord r;
  if (RunName(kRunCopies, note.shortDos.view(), ".rec", rec) && ReadRecord(rec.c_str(), &r) && r.ticket == note.ticket)
    return r.state == CopyState::Copying ? Stage::Copying : Stage::Copied;
  if (RunName(kRunCopies, note.shortDos.view(), ".k", mark) && Exists(mark.c_str())) return Stage::Copying;
  return Stage::Waiting;
}

Flight* AddFlight(int slot) {
  if (gFlightCount >= kMaxFlights) return nullptr;
  Flight& f = gFlights[gFlightCount++];
  f = Flight{};
  f.slot = slot;
  return &f;
}

// The requests in flight: each slot's request, and each request out of its
// slot whose write-back the daemon issued and whose outcome is not recorded.
void GatherFlights() {
  gFlightCount = 0;
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    SlotValue(n, v);
    StagedRequest note;
    bool noted = ReadStaged(static_cast<unsigned>(n), &note);
    bool ours = noted && !v.empty() && note.request == v.view() && note.state != RequestState::Emptied &&
                note.state != RequestState::Unknown;
    if (!v.empty()) {
      Flight* f = AddFlight(n);
      if (!f) return;
      f->request = v;
      if (ours) {
        f->noted = true;
        f->note = note;
        switch (note.state) {
          case RequestState::Staged:
            f->stage = StagingStage(note);
            break;
          case RequestState::Running:
            f->stage = OwnerAlive(note.program) ? Stage::Running : Stage::Ended;
            if (f->stage == Stage::Ended) WaitsOf(*f);
            break;
          case RequestState::Starting:  // the program is being started
            f->stage = Stage::Copied;
            break;
          default:
            f->stage = Stage::WritingBack;
            break;
        }
      }
    }
    if (!noted || ours || OutcomeRecorded(note.ticket.view())) continue;
    if (note.state != RequestState::WriteBack && note.state != RequestState::Emptied) continue;
    Ticket wb;
    Text<512> wbNote;
    if (!ReadWriteBack(note.shortDos.view(), wb, wbNote) || !(wb == note.ticket)) continue;
    Flight* f = AddFlight(n);
    if (!f) return;
    f->request = note.request;
    f->noted = true;
    f->note = note;
    f->stage = Stage::WritingBack;
  }
  for (int i = 0; i < gFlightCount; ++i) {
    Flight& f = gFlights[i];
    if (f.stage == Stage::Copying || f.stage == Stage::WritingBack) f.percent = ProgressPercent(f.note.shortDos.view());
  }
}

// Whether a copy record belongs to a request in flight, or its helper is
// still at work.
bool RecordInUse(const CopyRecord& rec) {
  for (int i = 0; i < gFlightCount; ++i)
    if (gFlights[i].noted && gFlights[i].note.ticket == rec.ticket) return true;
  return OwnerAlive(rec.owner);
}

// The program and the long file of a request: the program's DOS path and
// the file's host path, both UTF-8 (the DOS path when it maps to no drive).
void RequestParts(const Flight& f, Text<1024>& program, Text<1024>& file, bool sayStandIn = false) {
  std::string_view req = f.request.view();
  std::string_view prog = req.substr(0, req.find(' '));
  DecodeToUtf8(OemCodePage(), prog, program);
  RequestFileShown(req, file, sayStandIn);
}

// Seconds since the epoch now, and the age of a note of timeNs.
long long NowSeconds() { return static_cast<long long>(time(nullptr)); }
long long AgeOf(const Flight& f) {
  return f.noted ? NowSeconds() - static_cast<long long>(f.note.timeNs / 1000000000u) : -1;
}

// When the program of a running request started, in seconds since the epoch; -1 unknown.
long long ProgramStart(const Flight& f) {
  if (f.stage != Stage::Running) return -1;
  double s = StartTimeSeconds(f.note.program.start);
  return s < 0 ? -1 : static_cast<long long>(s);
}

// The local time t (seconds since the epoch) as HH:MM:SS, with the date
// before it when withDate; "?" when it is not known.
void ClockText(long long t, char* out, std::size_t cap, bool withDate) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  if (t < 0 || !localtime_r(&tt, &tmv) ||
      (withDate ? std::strftime(out, cap, "%Y-%m-%d %H:%M:%S", &tmv) : std::strftime(out, cap, "%H:%M:%S", &tmv)) == 0)
    std::snprintf(out, cap, "?");
}

// What is left over: copy records that no request in flight owns, and the
// files moved aside into run/displaced/. fn(kind, path, advice).
template <typename Fn>
void EachLeftover(Fn fn) {
  EachRunFile(kRunCopies, [&](const HostPath& f) {
    CopyRecord rec;
    if (!EndsWith(f.view(), ".rec") || !ReadRecord(f.c_str(), &rec) || RecordInUse(rec)) return;
    Text<2048> advice;
    if (rec.state == CopyState::Copying) {
      advice.assignCut("a copy of ");
      advice.appendCut(rec.longHost.view());
      advice.appendCut(" that never finished; the long file is untouched: remove the record");
    } else {
      advice.assignCut("the record of a copy of ");
      advice.appendCut(rec.longHost.view());
      advice.appendCut(
          " that was never written back; a later request for that file finishes it, or compare the short copy "
          "with the long file and remove the record");
    }
    fn("copy record", f, advice);
  });
  EachRunFile(kRunDisplaced, [&](const HostPath& f) {
    Text<2048> advice;
    advice.assignCut(
        "a file that stood at a short path and was moved aside: look at it, keep what you need, remove it");
    fn("displaced file", f, advice);
  });
  // Saves into a short copy after its request ended, as the daemon found
  // them, while the file is still there.
  EachRunFile(kRunLate, [&](const HostPath& f) {
    Text<4095> content;
    std::string_view file, longHost;
    HostPath path;
    struct stat st;
    if (!ReadSmallFile(f.c_str(), content) || KeyValue(content.view(), "dismissed", &file) ||
        !KeyValue(content.view(), "file", &file) || !path.assign(file) || lstat(path.c_str(), &st) != 0)
      return;
    if (!KeyValue(content.view(), "long", &longHost)) longHost = {};
    Text<2048> advice;
    advice.assignCut("a save into the short copy of ");
    advice.appendCut(longHost);
    advice.appendCut(
        " made after its request ended: compare it with the long file, keep what you need, then remove it (kelhub "
        "clean dismisses this line; a request of that file is refused while it lies there)");
    fn("late save", path, advice);
  });
}

// --- For people ----------------------------------------------------------

void PrintFlight(const Flight& f) {
  Text<1024> program, file;
  RequestParts(f, program, file, true);
  std::printf("  App%d: %s %s\n", f.slot, program.c_str(), file.c_str());
  std::printf("        ");
  switch (f.stage) {
    case Stage::Waiting:
      std::printf("waiting to be staged");
      break;
    case Stage::Copying:
      std::printf("copying");
      break;
    case Stage::Copied:
      std::printf("copied; the program is started next");
      break;
    case Stage::Running: {
      char since[16];
      long long start = ProgramStart(f);
      ClockText(start, since, sizeof since, false);
      std::printf("program running since %s (for %lld s, process %ld)", since, start < 0 ? 0 : NowSeconds() - start,
                  f.note.program.pid);
      break;
    }
    case Stage::Ended:
      if (f.waits.empty())
        std::printf("the program ended; the write-back is issued next");
      else
        std::printf("the program ended; waiting for the processes it started: %s (kelhub done %s ends the request now)",
                    f.waits.c_str(), f.note.ticket.c_str());
      break;
    case Stage::WritingBack:
      std::printf("writing back");
      break;
  }
  if (f.percent >= 0) std::printf(" %d%%", f.percent);
  long long age = AgeOf(f);
  if (age >= 0) std::printf("; age %lld s; ticket %s", age, f.note.ticket.c_str());
  std::printf("\n");
}

void PrintKept(const KeptFile& k, void*) {
  if (k.ticket.empty())
    std::printf("kept edit: %s\n", k.path.c_str());
  else
    std::printf("request %s: %s\n", k.ticket.c_str(), k.outcome.c_str());
}

int StatusText(const HostPath& prefix, bool running, pid_t pid, long long daemonSince) {
  std::printf("prefix: %s\n", prefix.c_str());
  if (running) {
    char since[32];
    ClockText(daemonSince, since, sizeof since, true);
    if (pid > 0)
      std::printf("daemon: running (process %d, since %s)\n", static_cast<int>(pid), since);
    else
      std::printf("daemon: running\n");
  } else {
    std::printf("daemon: not running (kelhub start starts it; kelhub open starts it too)\n");
  }
  PrintWineStatus(pid);  // which Wine, and whether the prefix is prepared
  std::printf("drives:\n");
  EachDrive(prefix, [](const Drive& d) {
    std::printf("  %c: %s%s\n", d.letter, d.folder.c_str(), d.missing ? " (missing)" : "");
  });
  if (gFlightCount == 0) {
    std::printf("in flight: none (9 slots free)\n");
  } else {
    std::printf("in flight:\n");
    for (int i = 0; i < gFlightCount; ++i) PrintFlight(gFlights[i]);
  }
  EachKeptFile(PrintKept, nullptr);
  std::uint64_t versionBytes = 0;
  EachVersion(
      [](const HostPath& longHost, std::uint64_t bytes, void* total) {
        *static_cast<std::uint64_t*>(total) += bytes;
        Text<4 * 4095> shown;  // each byte shown as \xHH at most
        AppendShown(longHost.view(), shown);
        std::printf("can be undone: %s (its version from before takes %llu bytes; kelhub undo FILE)\n", shown.c_str(),
                    static_cast<unsigned long long>(bytes));
      },
      &versionBytes);
  if (versionBytes > 0)
    std::printf("versions for undo: %llu bytes in all (kelhub clean --versions drops them)\n",
                static_cast<unsigned long long>(versionBytes));
  EachLeftover([](const char* kind, const HostPath& path, const Text<2048>& advice) {
    std::printf("left over: %s %s: %s\n", kind, path.c_str(), advice.c_str());
  });
  // What the sweep will remove that people may look for: old outcomes and
  // notes, temporary files and their bytes. Lock files, marks, progress
  // and Wine's files are the tools' own bookkeeping (--json counts them).
  SweepCounts all = SweepRun(SweepMode::Count);
  SweepCounts c;
  c.outcomes = all.outcomes;
  c.notes = all.notes;
  c.temps = all.temps;
  c.tempBytes = all.tempBytes;
  if (c.Total() == 0) return kOk;
  Text<400> what;
  DescribeSweep(c, what);
  std::printf("%s will be removed (within a minute while the daemon runs; kelhub clean does it now)\n", what.c_str());
  return kOk;
}

// --- For scripts -------------------------------------------------------------

void Key(const char* name) { std::printf("\"%s\":", name); }
void Str(std::string_view s) { PutJsonString(stdout, s); }
void NumberOrNull(long long v) {
  if (v < 0)
    std::printf("null");
  else
    std::printf("%lld", v);
}

void JsonFlight(const Flight& f) {
  Text<1024> program, file;
  RequestParts(f, program, file);
  std::printf("{\"slot\":%d,", f.slot);
  Key("ticket");
  if (f.noted)
    Str(f.note.ticket.view());
  else
    std::printf("null");
  std::printf(",");
  Key("program");
  Str(program.view());
  std::printf(",");
  Key("file");
  Str(file.view());
  std::printf(",");
  Key("state");
  Str(kStageNames[static_cast<int>(f.stage)]);
  std::printf(",");
  Key("percent");
  NumberOrNull(f.percent);
  std::printf(",");
  Key("pid");
  NumberOrNull(f.stage == Stage::Running ? f.note.program.pid : -1);
  std::printf(",");
  Key("running_since");
  NumberOrNull(ProgramStart(f));
  std::printf(",");
  Key("age_seconds");
  NumberOrNull(AgeOf(f));
  std::printf(",");
  Key("waiting_for");
  if (f.waits.empty())
    std::printf("null");
  else
    Str(f.waits.view());
  std::printf("}");
}

struct JsonList {
  bool first = true;
  bool conflicts = false;  // which of the kept files this list takes
  void comma() {
    if (!first) std::printf(",");
    first = false;
  }
};

void JsonKept(const KeptFile& k, void* ctx) {
  JsonList& list = *static_cast<JsonList*>(ctx);
  if (k.conflict != list.conflicts) return;
  list.comma();
  std::printf("{");
  Key("ticket");
  if (k.ticket.empty())
    std::printf("null");
  else
    Str(k.ticket.view());
  std::printf(",");
  Key("path");
  Str(k.path.view());
  std::printf(",");
  Key("outcome");
  if (k.outcome.empty())
    std::printf("null");
  else
    Str(k.outcome.view());
  std::printf("}");
}

int StatusJson(const HostPath& prefix, bool running, pid_t pid, long long daemonSince) {
  std::printf("{");
  Key("prefix");
  Str(prefix.view());
  std::printf(",\"daemon\":{\"running\":%s,\"pid\":", running ? "true" : "false");
  NumberOrNull(pid > 0 ? pid : -1);
  std::printf(",\"since\":");
  NumberOrNull(daemonSince);
  std::printf("},\"drives\":[");
  JsonList drives;
  EachDrive(prefix, [&](const Drive& d) {
    drives.comma();
    std::printf("{\"letter\":\"%c:\",\"folder\":", d.letter);
    Str(d.folder.view());
    std::printf(",\"missing\":%s}", d.missing ? "true" : "false");
  });
  std::printf("],\"requests\":[");
  for (int i = 0; i < gFlightCount; ++i) {
    if (i > 0) std::printf(",");
    JsonFlight(gFlights[i]);
  }
  std::printf("],\"kept_edits\":[");
  JsonList kept;
  EachKeptFile(JsonKept, &kept);
  std::printf("],\"conflicts\":[");
  JsonList conflicts;
  conflicts.conflicts = true;
  EachKeptFile(JsonKept, &conflicts);
  std::printf("],\"leftovers\":[");
  JsonList left;
  EachLeftover([&](const char* kind, const HostPath& path, const Text<2048>& advice) {
    left.comma();
    std::printf("{\"kind\":");
    Str(kind);
    std::printf(",\"path\":");
    Str(path.view());
    std::printf(",\"advice\":");
    Str(advice.view());
    std::printf("}");
  });
  SweepCounts c = SweepRun(SweepMode::Count);
  std::printf(
      "],\"sweep\":{\"outcomes\":%u,\"notes\":%u,\"temps\":%u,\"progress\":%u,\"marks\":%u,\"locks\":%u,"
      "\"wine\":%u,\"windows\":%u}}\n",
      c.outcomes, c.notes, c.temps, c.progress, c.marks, c.locks, c.wine, c.windows);
  return kOk;
}

}  // namespace

int StatusCommand(bool json) {
  JournalLookOnly();  // status only reads: it makes no folder under run/
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  // With the prefix there, a slot file missing or unreadable is told apart:
  // without it nothing of the requests can be told.
  if (SlotFileProblem() != 0) return kSlotFileUnreadable;
  pid_t pid = 0;
  long long since = -1;
  bool running = DaemonRuns(&pid);
  unsigned long long start = 0;
  if (running && pid > 0 && LiveStartTime(pid, &start)) {
    double s = StartTimeSeconds(start);
    since = s < 0 ? -1 : static_cast<long long>(s);
  }
  GatherFlights();
  return json ? StatusJson(prefix, running, pid, since) : StatusText(prefix, running, pid, since);
}

int ListInFlight(const char* lead) {
  GatherFlights();
  for (int i = 0; i < gFlightCount; ++i) {
    const Flight& f = gFlights[i];
    Text<1024> request;
    DecodeToUtf8(OemCodePage(), f.request.view(), request);
    std::printf("%sslot App%d: %s (%s)\n", lead, f.slot, request.c_str(), kStageNames[static_cast<int>(f.stage)]);
  }
  int count = gFlightCount;
  // A write-back the daemon noted that no request note tells of (the note
  // could not be written): in flight until its outcome is recorded.
  EachRunFile(kRunCopies, [&](const HostPath& f) {
    Text<4095> t;
    std::string_view ticket;
    if (!EndsWith(f.view(), ".wb") || !ReadSmallFile(f.c_str(), t) || !KeyValue(t.view(), "ticket", &ticket) ||
        OutcomeRecorded(ticket))
      return;
    for (int i = 0; i < gFlightCount; ++i)
      if (gFlights[i].noted && gFlights[i].note.ticket == ticket) return;
    std::printf("%swrite-back noted in %s\n", lead, f.c_str());
    ++count;
  });
  return count;
}
