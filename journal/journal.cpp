// journal/journal.cpp - the request journal under run/: tickets, outcomes,
// copy records and the marks through which the daemon and the slot copy
// helper tell each other how far a request has come.
#include "journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "journal/keyvalue.h"
#include "journal/standin.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/fileseam.h"
#include "platform/host/lockfile.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/retry.h"

namespace {

constexpr const char* kStateNames[] = {"copying", "copied", "same", "removing", "writing"};

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The host path of a DOS path in the OEM code page.
bool HostOf(std::string_view dos, HostPath& out) { return DosToHost(dos, OemCodePage(), out) == 0; }

}  // namespace

// --- Names -------------------------------------------------------------------

namespace {
bool gLookOnly = false;
}  // namespace

void JournalLookOnly() { gLookOnly = true; }

bool WaitsName(unsigned slot, bool done, HostPath& out) {
  char key[8];
  std::snprintf(key, sizeof key, "APP%u", slot);
  return slot >= 1 && slot <= 9 && RunName(kRunWaits, key, done ? ".done" : "", out);
}

bool RunName(const char* sub, std::string_view dos, const char* suffix, HostPath& out) {
  if (!RunDir(out) || !out.append("/") || !out.append(sub)) return false;
  if (!gLookOnly && CurrentFileSeam().mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) return false;
  if (!out.append("/")) return false;
  for (char c : dos) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      if (!out.append(hex)) return false;
      continue;
    }
    char m = (c == '/' || c == '\\' || c == ':' || u < 32) ? '_' : c;
    if (m >= 'a' && m <= 'z') m = static_cast<char>(m - 'a' + 'A');
    if (!out.append(m)) return false;
  }
  return out.append(suffix);
}

std::uint64_t RealTimeNs() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void NewTicket(std::string_view prefix, std::uint64_t ns, Ticket& out) {
  static std::uint64_t last = 0;
  if (ns <= last) ns = last + 1;
  last = ns;
  char num[32];
  std::snprintf(num, sizeof num, "-%" PRIu64, ns);
  out.clear();
  out.appendCut(prefix.substr(0, 16));
  out.appendCut(num);
}

// --- Owners ----------------------------------------------------------------------

Owner SelfOwner() {
  Owner o;
  o.pid = static_cast<long>(getpid());
  LiveStartTime(o.pid, &o.start);
  return o;
}

bool OwnerAlive(const Owner& owner) {
  unsigned long long start = 0;
  return owner.pid > 0 && LiveStartTime(owner.pid, &start) && start == owner.start;
}

bool DaemonRuns(pid_t* pid) {
  HostPath prefix;
  if (pid) *pid = 0;
  return PrefixDir(prefix) && LockHeld(prefix.c_str(), pid);
}

// --- Requests ----------------------------------------------------------------------

namespace {

constexpr const char* kRequestStateNames[] = {"", "staged", "running", "write-back", "emptied", "starting"};

bool RequestNotePath(unsigned slot, HostPath& path) {
  char key[8];
  std::snprintf(key, sizeof key, "App%u", slot);
  return RunName(kRunRequests, key, "", path);
}

// A long path on the stand-in drive K: is a link that kelhub made to the
// real file: real receives that file (empty when longDos is none, or the
// link cannot be followed).
void NoteRealFile(std::string_view longDos, HostPath& real) {
  real.clear();
  HostPath link;
  char path[PATH_MAX];
  if (!OnStandInDrive(longDos) || DosToHost(longDos, OemCodePage(), link) != 0 || !realpath(link.c_str(), path) ||
      !real.assign(path))
    real.clear();
}

// Writes a request note whole. Read only by those who work on the request
// while the daemon runs (a waiting front end, the copy helper, the next
// daemon); after a crash of the machine the slot file, which is flushed, has
// the request staged anew. Not flushing it keeps the daemon's cycle off the
// disk while copies are being written.
bool WriteRequestNote(unsigned slot, const StagedRequest& note) {
  HostPath path;
  if (!RequestNotePath(slot, path)) return false;
  Text<4095> t;
  char num[32];
  std::snprintf(num, sizeof num, "%" PRIu64, note.timeNs);
  if (!PutLine(t, "ticket", note.ticket.view()) || !PutLine(t, "time", num) ||
      !PutLine(t, "request", note.request.view()) || !PutLine(t, "long", note.longDos.view()) ||
      !PutLine(t, "short", note.shortDos.view()) ||
      !PutLine(t, "state", kRequestStateNames[static_cast<int>(note.state)]))
    return false;
  if (note.state == RequestState::Running &&
      (!PutNumber(t, "pid", note.program.pid) || !PutNumber(t, "start", static_cast<long long>(note.program.start))))
    return false;
  // The real file of a stand-in, where it fits: without it only the
  // stand-in's link, gone with the request, names the file.
  if (!note.real.empty()) {
    const std::size_t before = t.size();
    if (!PutLine(t, "real", note.real.view())) t.truncate(before);
  }
  return WriteSmallFile(path.c_str(), t.view(), Durability::Volatile);
}

}  // namespace

bool JournalStaging(unsigned slot, std::string_view request, std::string_view longDos, std::string_view shortDos,
                    Ticket& ticket, const StagedRequest* earlier) {
  StagedRequest note;
  if (earlier) {
    note.ticket = earlier->ticket;
    note.timeNs = earlier->timeNs;
  } else {
    char key[8];
    std::snprintf(key, sizeof key, "App%u", slot);
    note.timeNs = RealTimeNs();
    NewTicket(key, note.timeNs, note.ticket);
  }
  ticket = note.ticket;
  note.state = RequestState::Staged;
  if (!note.request.assign(request) || !note.longDos.assign(longDos) || !note.shortDos.assign(shortDos)) return false;
  NoteRealFile(longDos, note.real);
  if (!WriteRequestNote(slot, note)) return false;
  // The note stays findable by its ticket once the slot serves a later
  // request: a second name for it (the slot's own name is replaced by the
  // next note, this one is not), through which kelhub wait FILE finds the
  // outcome of a file's last request. A restaging under the same ticket has
  // it already.
  HostPath slotNote, byTicket;
  if (RequestNotePath(slot, slotNote) && RunName(kRunRequests, note.ticket.view(), "", byTicket))
    CurrentFileSeam().link(slotNote.c_str(), byTicket.c_str());  // without it only the slot's note tells
  return true;
}

namespace {

bool ParseRequestNote(std::string_view t, StagedRequest* out) {
  *out = StagedRequest{};
  GetText(t, "long", out->longDos);
  GetText(t, "short", out->shortDos);
  GetText(t, "real", out->real);
  Text<16> state;
  if (GetText(t, "state", state)) {
    for (int i = 1; i < static_cast<int>(std::size(kRequestStateNames)); ++i) {
      if (state == kRequestStateNames[i]) out->state = static_cast<RequestState>(i);
    }
  }
  long long pid = 0, start = 0;
  if (out->state == RequestState::Running && GetNumber(t, "pid", &pid) && GetNumber(t, "start", &start)) {
    out->program.pid = static_cast<long>(pid);
    out->program.start = static_cast<unsigned long long>(start);
  }
  return GetText(t, "ticket", out->ticket) && GetUnsigned(t, "time", &out->timeNs) &&
         GetText(t, "request", out->request);
}

}  // namespace

bool ReadStaged(unsigned slot, StagedRequest* out) {
  HostPath path;
  Text<4095> t;
  return RequestNotePath(slot, path) && ReadSmallFile(path.c_str(), t) && ParseRequestNote(t.view(), out);
}

bool ReadRequestNoteOf(std::string_view ticket, StagedRequest* out) {
  HostPath path;
  Text<4095> t;
  return !ticket.empty() && RunName(kRunRequests, ticket, "", path) && ReadSmallFile(path.c_str(), t) &&
         ParseRequestNote(t.view(), out);
}

bool NoteRequestState(unsigned slot, std::string_view ticket, RequestState state, const Owner& program) {
  StagedRequest note;
  if (ticket.empty() || !ReadStaged(slot, &note) || !(note.ticket == ticket)) return false;
  note.state = state;
  note.program = program;
  return WriteRequestNote(slot, note);
}

// --- Outcomes ----------------------------------------------------------------------

bool OutcomesBlocked(HostPath& where) {
  struct statvfs fs;
  return RunDir(where) && statvfs(where.c_str(), &fs) == 0 && (fs.f_bavail == 0 || (fs.f_files && fs.f_favail == 0));
}

bool RecordOutcome(std::string_view ticket, std::string_view text) {
  HostPath path;
  if (ticket.empty() || !RunName(kRunOutcomes, ticket, "", path)) return false;
  Text<4095> line;
  line.appendCut(text.substr(0, 4000));
  line.append('\n');
  return WriteSmallFileOnce(path.c_str(), line.view());
}

bool ReadOutcome(std::string_view ticket, Text<4095>& out) {
  HostPath path;
  return !ticket.empty() && RunName(kRunOutcomes, ticket, "", path) && ReadSmallFile(path.c_str(), out);
}

// --- Copy records ---------------------------------------------------------------------

FileStamp StampFromStat(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

bool StampOf(const char* path, FileStamp* out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *out = StampFromStat(st);
  return true;
}

bool WriteRecord(const char* path, const CopyRecord& rec) {
  Text<4095> t;
  char sum[24];
  std::snprintf(sum, sizeof sum, "%016" PRIx64, rec.sum);
  bool ok = PutLine(t, "ticket", rec.ticket.view()) && PutLine(t, "state", kStateNames[static_cast<int>(rec.state)]) &&
            PutLine(t, "long", rec.longHost.view()) && PutLine(t, "tmp", rec.tmp.view()) &&
            PutNumber(t, "pid", rec.owner.pid) && PutNumber(t, "start", static_cast<long long>(rec.owner.start)) &&
            PutNumber(t, "size", static_cast<long long>(rec.size)) && PutLine(t, "sum", sum) &&
            PutStamp(t, "longstamp", rec.longStamp) && PutStamp(t, "copystamp", rec.copyStamp) &&
            PutNumber(t, "quick", rec.quick ? 1 : 0) &&
            (!rec.inPlace || (PutNumber(t, "inplace", 1) && PutLine(t, "keep", rec.keep.view())));
  if (!ok) {
    errno = ENAMETOOLONG;
    return false;
  }
  // A copy under way has nothing at the short path yet, and its temporary
  // file is swept once its owner is gone; only the later states must outlast
  // a crash of the machine.
  return WriteSmallFile(path, t.view(), rec.state == CopyState::Copying ? Durability::Volatile : Durability::Flushed);
}

namespace {

// A file that is there but holds no record (torn, or not one of ours).
bool NotARecord() {
  errno = EINVAL;
  return false;
}

}  // namespace

bool ReadRecord(const char* path, CopyRecord* rec) {
  Text<4095> t;
  if (!ReadSmallFile(path, t)) return false;
  std::string_view v = t.view();
  *rec = CopyRecord{};
  Text<16> state;
  long long pid = 0, start = 0, quick = 0;
  std::string_view sum;
  if (!GetText(v, "ticket", rec->ticket) || !GetText(v, "state", state) || !GetText(v, "long", rec->longHost) ||
      !GetText(v, "tmp", rec->tmp) || !GetNumber(v, "pid", &pid) || !GetNumber(v, "start", &start) ||
      !GetUnsigned(v, "size", &rec->size) || !KeyValue(v, "sum", &sum) || !GetStamp(v, "longstamp", &rec->longStamp) ||
      !GetStamp(v, "copystamp", &rec->copyStamp) || !GetNumber(v, "quick", &quick))
    return NotARecord();
  bool known = false;
  for (int i = 0; i < 5; ++i) {
    if (state == kStateNames[i]) {
      rec->state = static_cast<CopyState>(i);
      known = true;
    }
  }
  Text<20> sumText;
  if (!known || !sumText.assign(sum)) return NotARecord();
  char* end = nullptr;
  rec->sum = std::strtoull(sumText.c_str(), &end, 16);
  if (end == sumText.c_str() || *end) return NotARecord();
  rec->owner.pid = static_cast<long>(pid);
  rec->owner.start = static_cast<unsigned long long>(start);
  rec->quick = quick != 0;
  long long inPlace = 0;
  if (GetNumber(v, "inplace", &inPlace) && inPlace != 0) {
    rec->inPlace = true;
    if (!GetText(v, "keep", rec->keep)) return NotARecord();
  }
  return true;
}

// --- Marks ----------------------------------------------------------------------------

bool NoteWriteBack(std::string_view ticket, std::string_view shortDos, std::string_view note) {
  HostPath path;
  Text<4095> t;
  if (!RunName(kRunCopies, shortDos, ".wb", path) || !PutLine(t, "ticket", ticket) || !PutLine(t, "note", note))
    return false;
  // The copy's own record (flushed) has the write-back done after a crash of
  // the machine in any case; this note only adds how the program ended.
  return WriteSmallFile(path.c_str(), t.view(), Durability::Volatile);
}

bool ReadWriteBack(std::string_view shortDos, Ticket& ticket, Text<512>& note) {
  HostPath path;
  Text<4095> t;
  if (!RunName(kRunCopies, shortDos, ".wb", path) || !ReadSmallFile(path.c_str(), t)) return false;
  note.clear();
  GetText(t.view(), "note", note);
  return GetText(t.view(), "ticket", ticket) || NotARecord();
}

void ForgetWriteBack(std::string_view shortDos) {
  HostPath path;
  if (RunName(kRunCopies, shortDos, ".wb", path)) CurrentFileSeam().unlink(path.c_str());
}

bool MarkStagingStarted(std::string_view ticket, std::string_view shortDos) {
  HostPath path;
  Text<4095> t;
  Owner me = SelfOwner();
  if (!RunName(kRunCopies, shortDos, ".k", path) || !PutLine(t, "ticket", ticket) || !PutNumber(t, "pid", me.pid) ||
      !PutNumber(t, "start", static_cast<long long>(me.start)))
    return false;
  // Only a running daemon reads the mark, so it need not outlast a crash.
  return WriteSmallFile(path.c_str(), t.view(), Durability::Volatile);
}

void ForgetStagingMark(std::string_view shortDos) {
  HostPath path;
  if (RunName(kRunCopies, shortDos, ".k", path)) CurrentFileSeam().unlink(path.c_str());
}

void WakeDaemon() {
  HostPath path;
  if (RunDir(path) && path.append('/') && path.append(kWakeFile))
    WriteSmallFile(path.c_str(), "wake\n", Durability::Volatile);  // a nudge, not a record
}

// --- The daemon's question -----------------------------------------------------------

namespace {

OwnerCheck gOwnerCheck = OwnerAlive;

// What the query sees of a staging in one look: its outcome, its record, the
// short path, the record's temporary file and the helper's mark.
struct StagingLook {
  bool outcome = false;
  bool record = false;  // a record of this ticket
  CopyRecord rec;
  bool placed = false;  // something stands at the short path
  bool mark = false;    // a mark of this ticket
  Owner markOwner;
};

void LookAtStaging(std::string_view ticket, std::string_view shortDos, StagingLook& look) {
  look = StagingLook{};
  Text<4095> text;
  look.outcome = ReadOutcome(ticket, text);
  HostPath path;
  look.record =
      RunName(kRunCopies, shortDos, ".rec", path) && ReadRecord(path.c_str(), &look.rec) && look.rec.ticket == ticket;
  look.placed = HostOf(shortDos, path) && Exists(path.c_str());
  long long pid = 0, start = 0;
  std::string_view markTicket;
  look.mark = RunName(kRunCopies, shortDos, ".k", path) && ReadSmallFile(path.c_str(), text) &&
              KeyValue(text.view(), "ticket", &markTicket) && markTicket == ticket &&
              GetNumber(text.view(), "pid", &pid) && GetNumber(text.view(), "start", &start);
  look.markOwner = Owner{static_cast<long>(pid), static_cast<unsigned long long>(start)};
}

// How a look stands. HelperGone and NeverStarted are failures, decided only
// on a look taken after the helper was seen gone.
enum class Verdict { Pending, Ready, Ended, HelperGone, NeverStarted };

// Judges a look; *owner the helper whose end a failure rests on.
Verdict JudgeStaging(const StagingLook& look, std::uint64_t msSinceStaged, Owner* owner) {
  *owner = Owner{};
  if (look.outcome) return Verdict::Ended;
  if (look.record) {
    switch (look.rec.state) {
      case CopyState::Same:
        return Verdict::Ready;
      case CopyState::Copied:
        if (look.placed) return Verdict::Ready;
        break;
      case CopyState::Copying:
        break;
      case CopyState::Removing:
      case CopyState::Writing:
        // Only a write-back of this very request gets here; its program ran.
        return Verdict::Ready;
    }
    *owner = look.rec.owner;
    return gOwnerCheck(*owner) ? Verdict::Pending : Verdict::HelperGone;
  }
  if (look.mark) {
    *owner = look.markOwner;
    return gOwnerCheck(*owner) ? Verdict::Pending : Verdict::HelperGone;
  }
  return msSinceStaged < kStagingStartMs ? Verdict::Pending : Verdict::NeverStarted;
}

}  // namespace

void InstallStagingOwnerCheck(OwnerCheck check) { gOwnerCheck = check ? check : OwnerAlive; }

void ForgetDeadStagingMark(std::string_view shortDos) {
  HostPath path;
  Text<4095> text;
  long long pid = 0, start = 0;
  if (!RunName(kRunCopies, shortDos, ".k", path) || !ReadSmallFile(path.c_str(), text) ||
      !GetNumber(text.view(), "pid", &pid) || !GetNumber(text.view(), "start", &start))
    return;
  if (gOwnerCheck(Owner{static_cast<long>(pid), static_cast<unsigned long long>(start)})) return;
  // Only the mark judged goes: one written anew meanwhile is another's.
  Text<4095> again;
  if (ReadSmallFile(path.c_str(), again) && again == text.view()) CurrentFileSeam().unlink(path.c_str());
}

StagingState RealQueryStaging(std::string_view ticket, std::string_view shortDos, std::uint64_t msSinceStaged) {
  // The helper may have moved on between the reads of a look and the
  // question whether it lives: the outcome recorded, the copy renamed into
  // place. A helper seen gone moves no more, so a failure is decided only
  // when a look taken after that still shows it, resting on the same helper.
  StagingLook look;
  Owner gone, owner;
  Verdict verdict = Verdict::Pending;
  for (int round = 0; round < 4; ++round) {
    LookAtStaging(ticket, shortDos, look);
    verdict = JudgeStaging(look, msSinceStaged, &owner);
    if (verdict == Verdict::Pending) return StagingState::Pending;
    if (verdict == Verdict::Ready || verdict == Verdict::Ended) {
      ForgetDeadStagingMark(shortDos);
      return verdict == Verdict::Ready ? StagingState::Ready : StagingState::Ended;
    }
    if (round > 0 && owner.pid == gone.pid && owner.start == gone.start) break;
    gone = owner;
  }
  RecordOutcome(ticket, verdict == Verdict::NeverStarted
                            ? "copy failed: the staging command did not start the copy helper within 30 seconds"
                            : "copy failed: the copy helper ended before its copy was in place");
  // Whoever recorded first, the outcome now stands.
  ForgetDeadStagingMark(shortDos);
  return StagingState::Ended;
}

namespace {

const JournalSeam kRealJournal = {RealQueryStaging};
JournalSeam gJournal = kRealJournal;

}  // namespace

const JournalSeam& RealJournalSeam() { return kRealJournal; }

void InstallJournalSeam(const JournalSeam* seam) { gJournal = seam ? *seam : kRealJournal; }

StagingState QueryStaging(std::string_view ticket, std::string_view shortDos, std::uint64_t msSinceStaged) {
  return gJournal.queryStaging(ticket, shortDos, msSinceStaged);
}
