// kelcopy/writeback.cpp - the write-back (/L): the record and the daemon's
// note decide what is done with the short copy, by DecideWriteBack's rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "journal/journal.h"
#include "journal/retention.h"
#include "kelcopy/decide.h"
#include "kelcopy/job.h"
#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefixnames.h"
#include "platform/host/slotlock.h"

namespace kelcopy {

namespace {

// Ends the request with kind ("unchanged", "written back"), followed by the
// daemon's note of how the program ended when it did not end with 0.
void FinishNoted(const CopyRecord& rec, std::string_view kind, std::string_view note) {
  Text<600> how;
  how.appendCut(kind);
  if (!note.empty()) {
    how.appendCut(": ");
    how.appendCut(note);
  }
  Finish(rec, how.view());
}

// Keeps the edited copy beside the long file, which changed since the copy,
// and ends the request with the conflict.
int KeepConflict(const CopyRecord& rec) {
  HostPath edited;
  bool moved = false;
  if (!KeepBeside(rec, edited, &moved))
    return FailWriteBack(rec, "cannot keep the edited copy beside", rec.longHost.c_str(), errno);
  if (!moved && CurrentFileSeam().unlink(gJob.shortHost.c_str()) != 0)
    Fail("cannot remove", gJob.shortHost.c_str(), errno);
  LogF("%s changed meanwhile; kept the edited copy as %s", rec.longHost.c_str(), edited.c_str());
  Text<4200> how;
  how.appendCut("conflict: ");
  how.appendCut(edited.view());
  Finish(rec, how.view());
  return 0;
}

// A write-back whose edit reached the long file (the rename or the copy's
// rename was done) while the folder could not be flushed after it (err):
// the outcome says "written back", with a note that a crash before the disk
// writes the folder may yet undo it. It never names the long file as a kept
// edit: that file is the user's, not ours to be removed after a look.
int WrittenUnflushed(const CopyRecord& rec, std::string_view note, int err) {
  Fail("wrote back, but cannot flush the folder of", rec.longHost.c_str(), err);
  Text<600> why;
  why.appendCut("its folder could not be flushed (");
  why.appendCut(std::strerror(err));
  why.appendCut("); a crash before the disk writes it may undo the write-back");
  if (!note.empty()) {
    why.appendCut("; ");
    why.appendCut(note);
  }
  LogF("wrote %s back to %s; its folder not flushed", gJob.shortHost.c_str(), rec.longHost.c_str());
  FinishNoted(rec, "written back", why.view());
  return 0;
}

// Whether the long file holds what the short copy holds (size and sum).
bool LongHoldsCopy(const CopyRecord& rec) {
  std::uint64_t copySize = 0, copySum = 0, longSize = 0, longSum = 0;
  return SumFile(gJob.shortHost.c_str(), &copySize, &copySum) && SumFile(rec.longHost.c_str(), &longSize, &longSum) &&
         copySize == longSize && copySum == longSum;
}

// Puts the edited copy in the long file's place (where it was, when it is
// gone). Each step is recorded first, so a step killed half-way is finished
// by the next.
int ReplaceLong(CopyRecord& rec, std::string_view note, bool longThere) {
  rec.state = CopyState::Writing;
  if (!WriteRecord(gJob.record.c_str(), rec))
    return FailWriteBack(rec, "cannot record the write-back in", gJob.record.c_str(), errno);
  StepPoint(Step::Writing);
  // The copy itself takes the long file's place where it can (one rename, so
  // the user waits for no second copy); else, on another file system, it is
  // copied over the long file and then removed. What else stops the rename
  // (no permission, a read-only or full file system, an I/O error) would
  // stop a copy too.
  const char* modeFrom = longThere ? rec.longHost.c_str() : nullptr;
  bool moved = MoveOver(gJob.shortHost.c_str(), rec.longHost.c_str(), modeFrom);
  // Moved, but its folder not flushed: the edit is in the long file.
  if (int err = errno; !moved && !Exists(gJob.shortHost.c_str())) return WrittenUnflushed(rec, note, err);
  if (!moved && errno != EXDEV) return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), errno);
  if (!moved && !CopyFileAtomic(gJob.shortHost.c_str(), rec.longHost.c_str(), modeFrom)) {
    // Copied into place, only its folder not flushed: the edit is there too.
    int err = errno;
    if (LongHoldsCopy(rec)) {
      if (CurrentFileSeam().unlink(gJob.shortHost.c_str()) != 0) Fail("cannot remove", gJob.shortHost.c_str(), errno);
      return WrittenUnflushed(rec, note, err);
    }
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), err);
  }
  StepPoint(Step::Written);
  if (!moved && CurrentFileSeam().unlink(gJob.shortHost.c_str()) != 0)
    Fail("cannot remove", gJob.shortHost.c_str(), errno);
  StepPoint(Step::Removed);
  LogF("wrote %s back to %s", gJob.shortHost.c_str(), rec.longHost.c_str());
  FinishNoted(rec, "written back", note);
  return 0;
}

// Writes the short copy back by the rules: an untouched copy is only
// removed; a long file changed since the copy keeps the edited copy beside
// it; otherwise the long file is replaced atomically, keeping its mode. Each
// step is recorded first, so a step killed half-way is finished by the next.
int WriteBackLocked(CopyRecord& rec, std::string_view note) {
  struct stat ss;
  if (lstat(gJob.shortHost.c_str(), &ss) != 0) return Fail("cannot read", gJob.shortHost.c_str(), errno);
  WriteBackSeen seen;
  seen.strange = StrangeKind(ss) != nullptr;
  FileStamp now, longNow;
  if (!seen.strange && !StampOf(gJob.shortHost.c_str(), &now))
    return FailWriteBack(rec, "cannot read", gJob.shortHost.c_str(), errno);
  seen.quick = rec.quick;
  seen.copyAsMade =
      now.ino == rec.copyStamp.ino && now.size == rec.copyStamp.size && now.mtimeNs == rec.copyStamp.mtimeNs;
  seen.madeSize = rec.size;
  seen.madeSum = rec.sum;
  seen.longThere = StampOf(rec.longHost.c_str(), &longNow);
  seen.longAsCopied = seen.longThere && longNow == rec.longStamp;
  WriteBackDecision decision;
  while ((decision = DecideWriteBack(seen)) == WriteBackDecision::SumCopy || decision == WriteBackDecision::SumLong) {
    if (decision == WriteBackDecision::SumCopy) {
      seen.copySummed = SumFile(gJob.shortHost.c_str(), &seen.copySize, &seen.copySum);
      if (!seen.copySummed) return FailWriteBack(rec, "cannot read", gJob.shortHost.c_str(), errno);
    } else {
      seen.longSummed = SumFile(rec.longHost.c_str(), &seen.longSize, &seen.longSum);
      if (!seen.longSummed) return FailWriteBack(rec, "cannot read", rec.longHost.c_str(), errno);
    }
  }
  switch (decision) {
    case WriteBackDecision::GiveUpStrange:
      return GiveUp(rec, nullptr, StrangeKind(ss));
    case WriteBackDecision::Unchanged:
      // Nothing to put back: the long file holds all there is, whatever of
      // the removal fails (a copy that stays is a stranger to the next one).
      rec.state = CopyState::Removing;
      if (!WriteRecord(gJob.record.c_str(), rec)) Fail("cannot record the write-back in", gJob.record.c_str(), errno);
      StepPoint(Step::Removing);
      if (CurrentFileSeam().unlink(gJob.shortHost.c_str()) != 0)
        Fail("cannot remove the untouched copy", gJob.shortHost.c_str(), errno);
      StepPoint(Step::Removed);
      LogF("%s unchanged; removed the copy %s", rec.longHost.c_str(), gJob.shortHost.c_str());
      FinishNoted(rec, "unchanged", note);
      return 0;
    case WriteBackDecision::AlreadyWritten:
      // An earlier write-back of this very copy got that far before it was
      // stopped.
      if (CurrentFileSeam().unlink(gJob.shortHost.c_str()) != 0) Fail("cannot remove", gJob.shortHost.c_str(), errno);
      LogF("%s already holds the copy %s; removed the copy", rec.longHost.c_str(), gJob.shortHost.c_str());
      FinishNoted(rec, "written back", note);
      return 0;
    case WriteBackDecision::Conflict:
      return KeepConflict(rec);
    case WriteBackDecision::Replace:
    case WriteBackDecision::SumCopy:
    case WriteBackDecision::SumLong:
      break;
  }
  return ReplaceLong(rec, note, seen.longThere);
}

// Writes the short copy back, holding the long file's lock: two requests of
// one long file (under two short names) must not both find it as they copied
// it and both write over it; the second finds the first's write and keeps its
// edit beside it.
int WriteBack(CopyRecord& rec, std::string_view note) {
  char name[40];
  std::snprintf(name, sizeof name, "LONG-%016" PRIx64, SumText(rec.longHost.view()));
  HostPath lockPath;
  if (!RunName(kRunLocks, name, ".lock", lockPath)) return Fail("cannot use the run directory for", name, errno);
  int lock = LockWait(lockPath.c_str());
  if (lock < 0) return Fail("cannot lock", lockPath.c_str(), errno);
  int rc = WriteBackLocked(rec, note);
  close(lock);  // a lock file: closing it only lets go of the flock (past the seam)
  return rc;
}

// write-back it issued, decide.
int WriteBackStep() {
  Ticket issued;
  Text<512> note;
  bool haveNote = ReadWriteBack(gJob.shortOem.view(), issued, note);
  // What cannot be read now is left as it is for the next run: a copy is
  // never taken for a stranger's file because its record could not be read.
  if (!haveNote && Unreadable(errno)) return Fail("cannot read the write-back note of", gJob.shortHost.c_str(), errno);
  CopyRecord rec;
  bool haveRecord = ReadRecord(gJob.record.c_str(), &rec);
  if (!haveRecord && Unreadable(errno)) return Fail("cannot read", gJob.record.c_str(), errno);
  if (haveNote && haveRecord && !(rec.ticket == issued.view())) {
    // A later staging of this short path finished that request first.
    LogF("the copy at %s was written back before; nothing to do", gJob.shortHost.c_str());
    ForgetWriteBack(gJob.shortOem.view());
    return 0;
  }
  if (!haveRecord) {
    if (!haveNote && Exists(gJob.shortHost.c_str())) {
      // Not a copy of ours: keep it, never write it over a long file.
      HostPath moved;
      if (!Displace(gJob.shortHost.c_str(), false, moved)) return 1;
      LogF("%s was not made by a staging; kept it aside", gJob.shortHost.c_str());
      return 0;
    }
    LogF("no copy at %s to write back", gJob.shortHost.c_str());
    // The request got no copy: its staging was stopped before one was made.
    if (haveNote && !Outcome(issued.view(), "copy failed: the copy was interrupted")) return 1;
    RestoreDisplaced();
    ForgetWriteBack(gJob.shortOem.view());
    return 0;
  }
  int rc = Settle(rec, haveNote ? note.view() : std::string_view());
  if (!Exists(gJob.record.c_str())) ForgetWriteBack(gJob.shortOem.view());  // the request has its outcome
  return rc;
}

}  // namespace

// Brings the short path's recorded work to its end, whatever step it was
// stopped at: an interrupted copy is undone, a copy in place is written
// back, a write-back stopped half-way is finished.
int Settle(CopyRecord& rec, std::string_view note) {
  if (rec.state != CopyState::Same && FinishGivenUp(rec)) return 1;
  bool shortThere = Exists(gJob.shortHost.c_str());
  switch (rec.state) {
    case CopyState::Same:
      LogF("%s was worked on in place", gJob.shortHost.c_str());
      if (!Outcome(rec.ticket.view(), "in place")) return 1;
      CurrentFileSeam().unlink(gJob.record.c_str());
      return 0;
    case CopyState::Copied:
      if (shortThere) return WriteBack(rec, note);
      if (!Exists(rec.tmp.c_str())) {
        LogF("the copy %s of %s was removed before its write-back", gJob.shortHost.c_str(), rec.longHost.c_str());
        FinishNoted(rec, "unchanged", note);
        return 0;
      }
      [[fallthrough]];
    case CopyState::Copying:
      CurrentFileSeam().unlink(rec.tmp.c_str());
      LogF("undid the interrupted copy of %s to %s", rec.longHost.c_str(), gJob.shortHost.c_str());
      Finish(rec, "copy failed: the copy was interrupted");
      return 0;
    case CopyState::Removing:
    case CopyState::Writing:
      if (shortThere) return WriteBack(rec, note);
      if (rec.state == CopyState::Removing) {
        FinishNoted(rec, "unchanged", note);
      } else {
        FinishNoted(rec, "written back", note);
      }
      return 0;
  }
  return 0;
}

int DoWriteBack() {
  int rc = WriteBackStep();
  ResolveLong();  // the temporary files of a write-back lie beside the file the link names
  // After the record had its say: an interrupted copy's file tells it apart.
  SweepTemps(gJob.longHost.c_str());
  ForgetDeadStagingMark(gJob.shortOem.view());
  SweepRun();  // what is done is pruned
  return rc;
}

}  // namespace kelcopy
