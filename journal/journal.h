// journal/journal.h - the journal of requests under run/, through which the
// daemon, the slot copy helper and the front end learn what happened to a
// request without sharing memory:
//
//   run/requests/AppK        the request last staged or refused in slot K and
//                            its ticket (written by the daemon)
//   run/requests/TICKET      that note as it was staged, kept under its ticket
//   run/outcomes/TICKET      the one outcome of a request (first writer wins)
//   run/copies/SHORT.rec     what the copy helper did for a short path: the
//                            record that makes a copy ours
//   run/copies/SHORT.k       a staging of SHORT has started (its ticket, owner)
//   run/copies/SHORT.wb      the write-back the daemon issued for SHORT
//   run/wake                 rewritten when a copy is in place or a staging
//                            ended, so a waiting daemon can look at once
//
// SHORT is the short DOS path in the OEM code page, upper-cased, with '\',
// '/', ':' and control characters as '_' and bytes beyond ASCII as %XX, so
// every side names the same file whatever character set it holds the path in.
// Every file is written through a temporary file, flushed and renamed, so a
// reader sees the old content or the new, never a torn one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/host/lockfile.h"
#include "platform/host/prefix.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"

using Ticket = Text<40>;

// --- Names -----------------------------------------------------------------

// The file under run/<sub>/ that stands for the OEM DOS path dos, plus
// suffix; makes run/<sub>. False when it cannot.
bool RunName(const char* sub, std::string_view dos, const char* suffix, HostPath& out);
// From here on RunName makes no folder: for a caller that only looks
// (kelhub status), which must leave run/ as it found it.
void JournalLookOnly();

// A ticket never handed out before on this machine: prefix, '-', the real
// time in ns (and ns stays unique within this process).
void NewTicket(std::string_view prefix, std::uint64_t ns, Ticket& out);
std::uint64_t RealTimeNs();

// --- Who owns a step ---------------------------------------------------------

struct Owner {
  long pid = 0;
  unsigned long long start = 0;  // start time, so a reused id does not count
};
Owner SelfOwner();
bool OwnerAlive(const Owner& owner);

// Whether a daemon of this prefix runs (it holds the flock on the prefix
// folder itself); *pid its process id as for LockHeld.
bool DaemonRuns(pid_t* pid);

// --- Requests staged by the daemon -----------------------------------------

// How far the daemon has taken the request of a note, so a daemon that
// starts after one that was stopped neither serves a request twice nor
// loses one.
enum class RequestState {
  Unknown,    // a note without a state: nothing to take over
  Staged,     // staged (or refused); its program not started
  Running,    // its program was started: the note holds its process id and start time
  WriteBack,  // the write-back was issued; the slot's key is not emptied yet
  Emptied,    // the slot's key was emptied: a value there now is a new filing
  Starting,   // its program is being started: noted before the start, so a daemon
              // stopped in between looks for it instead of starting it twice
};

struct StagedRequest {
  Ticket ticket;
  std::uint64_t timeNs = 0;
  Text<255> request;   // OEM, as read from the slot file
  Text<255> longDos;   // OEM
  Text<255> shortDos;  // OEM
  RequestState state = RequestState::Unknown;
  Owner program;  // Running: the program's process
  HostPath real;  // a file named through a stand-in: the file its link led to when staged; else empty
};

// Gives a new staging (or refusal) of slot its ticket and writes
// run/requests/AppK, in state Staged. The ticket is made even when the file
// cannot be written. With earlier (the note of the same request that a
// stopped daemon left), the request is staged again under that note's ticket
// and time.
bool JournalStaging(unsigned slot, std::string_view request, std::string_view longDos, std::string_view shortDos,
                    Ticket& ticket, const StagedRequest* earlier = nullptr);
bool ReadStaged(unsigned slot, StagedRequest* out);
// The note of ticket as it was staged (run/requests/TICKET, a second name the
// staging gives the slot's note), also once the slot has moved on.
bool ReadRequestNoteOf(std::string_view ticket, StagedRequest* out);
// Notes how far the request of ticket in slot has come (the program's
// process with Running). Only the state changes: ticket, time and paths stay.
// False when the slot's note is of another ticket or cannot be written.
bool NoteRequestState(unsigned slot, std::string_view ticket, RequestState state, const Owner& program = Owner{});

// The processes the request of slot waits for once its program's own
// process has ended (run/waits/APPK, written by the daemon: "ticket=T" and
// "processes=PID NAME, ..."), and the user's word that it is done
// (run/waits/APPK.done: "ticket=T", written by kelhub done). Makes run/waits.
bool WaitsName(unsigned slot, bool done, HostPath& out);

// --- Outcomes ----------------------------------------------------------------

// Records the outcome of ticket unless one is recorded already (the first
// word stands). True when this call recorded it.
bool RecordOutcome(std::string_view ticket, std::string_view text);
bool ReadOutcome(std::string_view ticket, Text<4095>& out);
// Whether no outcome can be recorded now because the file system of the
// prefix's run/ is full (no block or no inode left); where names run/.
bool OutcomesBlocked(HostPath& where);

// --- Copy records --------------------------------------------------------------

// How far the work on a short path has come.
enum class CopyState {
  Copying,   // the copy is being written to tmp
  Copied,    // tmp is whole and flushed; renamed to the short path next
  Same,      // the long file is itself the file at the short path
  Removing,  // write-back: the copy was unchanged and is being removed
  Writing,   // write-back: the copy is being put over the long file
};

// What a file was when it was copied, for the quick check that tells without
// reading it whether it changed.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
bool StampOf(const char* path, FileStamp* out);  // stat (follows links)
FileStamp StampFromStat(const struct stat& st);

struct CopyRecord {
  Ticket ticket;
  CopyState state = CopyState::Copying;
  HostPath longHost;
  HostPath tmp;            // Copying and Copied: the temporary file
  Owner owner;             // the helper that wrote the record
  std::uint64_t size = 0;  // of the copy as made
  std::uint64_t sum = 0;   // XXH3-64 of the copy as made
  FileStamp longStamp;     // the long file when it was copied
  FileStamp copyStamp;     // the copy as made (inode, size, modification time)
  bool quick = false;      // copyStamp's time tells a touched copy from ours
  // Writing: the edit goes into the long file itself (the same inode); keep
  // holds the long file's content from before, to put back.
  bool inPlace = false;
  HostPath keep;
};
bool WriteRecord(const char* path, const CopyRecord& rec);
// False with errno ENOENT when there is no record, EINVAL when the file holds
// none (torn, or not ours), else the error that kept it from being read.
bool ReadRecord(const char* path, CopyRecord* rec);

// --- Marks of the daemon and the helper ------------------------------------

// The daemon notes the write-back it issues for shortDos: ticket and a note on
// how the program ended (empty: normally).
bool NoteWriteBack(std::string_view ticket, std::string_view shortDos, std::string_view note);
// False with errno as ReadRecord sets it.
bool ReadWriteBack(std::string_view shortDos, Ticket& ticket, Text<512>& note);
void ForgetWriteBack(std::string_view shortDos);

// The helper marks that the staging of ticket has started for shortDos.
bool MarkStagingStarted(std::string_view ticket, std::string_view shortDos);
void ForgetStagingMark(std::string_view shortDos);
// Removes the staging mark of shortDos when the helper that wrote it is gone
// (killed before it could remove it): once its staging is decided, or a
// write-back of the short path is done, nothing else would.
void ForgetDeadStagingMark(std::string_view shortDos);

// Rewrites run/wake.
void WakeDaemon();

// --- What the daemon asks ----------------------------------------------------

enum class StagingState {
  Pending,  // under way (or not begun yet): wait
  Ready,    // the copy is in place, whole and recorded, or the file is its own short path
  Ended,    // the staging failed; its outcome is recorded
};

// Where the staging of ticket for shortDos (OEM) stands. msSinceStaged bounds
// the wait for a helper that never starts; a helper that died before its copy
// was in place ends the staging. Records the outcome of an ended staging when
// nobody has. The daemon asks QueryStaging, through the journal's seam.
StagingState RealQueryStaging(std::string_view ticket, std::string_view shortDos, std::uint64_t msSinceStaged);

// The journal's seam: the questions the daemon asks of the journal go
// through it, so the daemon's tests can answer them instead.
struct JournalSeam {
  StagingState (*queryStaging)(std::string_view ticket, std::string_view shortDos, std::uint64_t msSinceStaged);
};
// The real answers (RealQueryStaging).
const JournalSeam& RealJournalSeam();
// Installs seam; nullptr restores the real one.
void InstallJournalSeam(const JournalSeam* seam);
// Where the staging stands, as the seam in use answers.
StagingState QueryStaging(std::string_view ticket, std::string_view shortDos, std::uint64_t msSinceStaged);

// The question the staging query asks of a helper it found (OwnerAlive
// unless a test installs another, to move the helper on between the query's
// reads and that question); nullptr restores OwnerAlive.
using OwnerCheck = bool (*)(const Owner& owner);
void InstallStagingOwnerCheck(OwnerCheck check);

// How long a staging may take to show any sign of its helper.
inline constexpr std::uint64_t kStagingStartMs = 30000;
