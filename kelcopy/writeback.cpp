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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "journal/journal.h"
#include "journal/retention.h"
#include "journal/versions.h"
#include "kelcopy/decide.h"
#include "kelcopy/job.h"
#include "platform/host/claim.h"
#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/inplace.h"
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

// Whether the record at the short path is still the one of rec's request:
// asked before each step that changes a file, so a write-back never acts on
// the next request of the same short name.
bool StillOurs(const CopyRecord& rec) {
  CopyRecord now;
  if (ReadRecord(gJob.record.c_str(), &now) && now.ticket == rec.ticket.view()) return true;
  LogF("the record of %s is no longer request %s's; its write-back stops here", gJob.shortHost.c_str(),
       rec.ticket.c_str());
  return false;
}

// Removes the copy once the long file holds all there is. Where it cannot
// (a drive made read-only meanwhile) it stays, and left receives the words
// that tell the user so.
void RemoveCopy(Text<600>& left) {
  left.clear();
  if (CurrentFileSeam().unlink(gJob.shortHost.c_str()) == 0 || errno == ENOENT) return;
  int err = errno;
  Fail("cannot remove the copy", gJob.shortHost.c_str(), err);
  left.appendCut("the copy ");
  left.appendCut(gJob.shortDos.view());
  left.appendCut(" could not be removed (");
  left.appendCut(std::strerror(err));
  left.appendCut("); remove it yourself");
}

// Logs what became of the copy once the long file holds all there is
// (what: "unchanged", ...): removed, or left there (left: why).
void LogRemoval(const CopyRecord& rec, const char* what, const Text<600>& left) {
  LogF("%s %s; %s %s%s", rec.longHost.c_str(), what, left.empty() ? "removed the copy" : "the copy",
       gJob.shortHost.c_str(), left.empty() ? "" : " is left there");
}

// Joins the daemon's note on how the program ended and the words on a copy
// left behind.
void JoinNotes(std::string_view note, const Text<600>& left, Text<600>& out) {
  out.assignCut(note);
  if (!left.empty() && !out.empty()) out.appendCut("; ");
  out.appendCut(left.view());
}

// Whether the regular file at the short path (seen as ss) was born before
// the copy was made: a file moved over the copy, not a save of the
// program's, which is made after the copy. In a drive root without the
// sticky bit anyone who may write it can move a file there, one of yours
// from the same folder too. False where the file system tells no birth time.
bool BornBeforeTheCopy(const CopyRecord& rec, const struct stat& ss) {
  if (!S_ISREG(ss.st_mode) || static_cast<std::uint64_t>(ss.st_ino) == rec.copyStamp.ino) return false;
  struct statx sx;
  if (statx(AT_FDCWD, gJob.shortHost.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0 || sx.stx_ino != static_cast<std::uint64_t>(ss.st_ino))
    return false;
  const std::int64_t born = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  return born < rec.copyStamp.ctimeNs;
}

// Ends the request with how, leaving the file at the short path (what it
// is, for the log) where it stands: it is not the request's copy. Always 1.
int LeaveAtShortPath(const CopyRecord& rec, std::string_view what, std::string_view how) {
  LogF("%s is %.*s, not the copy made for request %s; left as it is", gJob.shortHost.c_str(),
       static_cast<int>(what.size()), what.data(), rec.ticket.c_str());
  std::fprintf(stderr, "kelcopy: %.*s\n", static_cast<int>(how.size()), how.data());
  Finish(rec, how);
  return 1;
}

// What the write-back takes must be the request's own copy or the program's
// save: a file that another user put at the short path, one that was there
// before the copy was made, or the copy of another request, moved over it,
// is never written back, moved or removed. The request ends saying so, the
// long file as it was. 0 when the short path is ours to take, else the
// write-back's exit code.
int CheckTaken(const CopyRecord& rec, const struct stat& ss) {
  Text<160> who;
  Text<4200> what;
  CopyRecord other;
  if (OwnedByAnother(ss, who)) {
    what.appendCut("a file of ");
    what.appendCut(who.view());
    what.appendCut(", not yours");
  } else if (BornBeforeTheCopy(rec, ss)) {
    what.appendCut("a file that was there before the copy was made (moved over it, not saved by the program)");
  } else if (S_ISREG(ss.st_mode) && static_cast<std::uint64_t>(ss.st_ino) != rec.copyStamp.ino &&
             AnyOtherRecord(
                 [&](const CopyRecord& r) {
                   return r.copyStamp.ino == static_cast<std::uint64_t>(ss.st_ino) &&
                          r.copyStamp.dev == static_cast<std::uint64_t>(ss.st_dev);
                 },
                 &other)) {
    what.appendCut("the copy of another request (of ");
    what.appendCut(other.longHost.view());
    what.appendCut("), moved over it");
  } else {
    return 0;
  }
  Text<4095> how;
  how.appendCut("write-back failed: ");
  how.appendCut(gJob.shortDos.view());
  how.appendCut(" was replaced by ");
  how.appendCut(what.view());
  how.appendCut("; it is not written back and is left where it is, and ");
  how.appendCut(rec.longHost.view());
  how.appendCut(" is as it was (the program's edit, if it made one, is lost with your copy)");
  return LeaveAtShortPath(rec, what.view(), how.view());
}

// What the write-back takes must be this prefix's: a file at the short path
// that a request of another prefix serving the same folder claims is that
// request's copy, never written back, moved or removed here. 0 when no
// other prefix claims it, else the write-back's exit code.
int CheckClaimed(const CopyRecord& rec) {
  if (ClaimsAt(gJob.shortHost.c_str()) != ClaimOf::Others) return 0;
  Text<4095> how;
  how.appendCut("write-back failed: ");
  how.appendCut(gJob.shortDos.view());
  how.appendCut(
      " now holds the copy of a request of another Kel-Hub prefix that serves this folder; it is not written back and "
      "is left where it is, and ");
  how.appendCut(rec.longHost.view());
  how.appendCut(" is as it was (the program's edit, if it made one, was in your copy, which is gone)");
  return LeaveAtShortPath(rec, "the copy of another prefix's request", how.view());
}

// Keeps the edited copy beside the long file, which changed since the copy,
// and ends the request with the conflict.
int KeepConflict(const CopyRecord& rec) {
  if (!StillOurs(rec)) return 1;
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

// Where the version from before costs least when run/ lies on another file
// system than the long file: a folder of ours at the top of the long file's
// own file system, TOP/.kelhub-UID (made 0700, as the desktop's trash does),
// where the replaced file is kept by a second name (or a clone) instead of a
// copy. False (run/versions/ serves) when the two share a file system, or
// the user may not make that folder, or one there is not the user's own
// folder closed to others.
bool VersionFolderFor(const char* longHost, HostPath& out) {
  HostPath run, dir;
  struct stat rs, ds;
  if (!RunDir(run) || stat(run.c_str(), &rs) != 0) return false;
  DirOf(longHost, dir);
  if (stat(dir.c_str(), &ds) != 0 || ds.st_dev == rs.st_dev) return false;
  // Up to the last folder on the same file system.
  while (dir.size() > 1) {
    HostPath up;
    DirOf(dir.c_str(), up);
    struct stat us;
    if (stat(up.c_str(), &us) != 0 || us.st_dev != ds.st_dev) break;
    dir = up;
  }
  char name[32];
  std::snprintf(name, sizeof name, ".kelhub-%lu", static_cast<unsigned long>(geteuid()));
  if (!out.assign(dir.view()) || (out.view().back() != '/' && !out.append('/')) || !out.append(name)) return false;
  if (CurrentFileSeam().mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat os;
  return lstat(out.c_str(), &os) == 0 && S_ISDIR(os.st_mode) && os.st_uid == geteuid() && (os.st_mode & 077) == 0 &&
         os.st_dev == ds.st_dev;
}

// The name that keeps the long file's content from before the write-back of
// rec's request: in the folder VersionFolderFor gives, else in run/versions/.
bool KeepName(const CopyRecord& rec, HostPath& out) {
  if (!VersionFolderFor(rec.longHost.c_str(), out)) {
    if (!RunDir(out) || !out.append('/') || !out.append(kRunVersions)) return false;
    if (CurrentFileSeam().mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return out.append('/') && out.append(rec.ticket.view()) && out.append(".old");
}

// Why the version from before a write-back is not kept, for its outcome.
constexpr char kTooLarge[] = "the version from before is larger than 1 GiB and not kept; it cannot be undone";
constexpr char kNoRoom[] = "there is no room to keep the version from before; it cannot be undone";
constexpr char kNotKept[] = "the version from before could not be kept; it cannot be undone";

// Keeps a copy of the long file's content (a clone where the file system
// shares blocks) under run/versions/: made under a temporary name (swept
// when this run dies half-way), then renamed over what an earlier run left.
bool KeepCopy(const CopyRecord& rec, HostPath& keep) {
  HostPath tmp;
  if (!KeepName(rec, keep) || !TempFor(keep.c_str(), tmp) || !KeepContent(rec.longHost.c_str(), tmp.c_str()))
    return false;
  if (RenameOver(tmp.c_str(), keep.c_str())) return true;
  int err = errno;
  CurrentFileSeam().unlink(tmp.c_str());
  errno = err;
  return false;
}

// Notes that data holds what the long file held before this write-back,
// for kelhub undo. A note that cannot be written only loses the undo.
void RecordVersion(const CopyRecord& rec, const HostPath& data) {
  Version v;
  v.ticket = rec.ticket;
  v.longHost = rec.longHost;
  v.data = data;
  if (!StampOf(rec.longHost.c_str(), &v.after) || !WriteVersion(v)) {
    Fail("cannot note the version from before of", rec.longHost.c_str(), errno);
    CurrentFileSeam().unlink(data.c_str());
  }
}

// Ends a write-back done with "written back", the daemon's note and why no
// version was kept (nullptr: one was).
void FinishWritten(const CopyRecord& rec, std::string_view note, const char* noVersion) {
  Text<600> both;
  both.appendCut(note);
  if (noVersion) {
    if (!both.empty()) both.appendCut("; ");
    both.appendCut(noVersion);
  }
  FinishNoted(rec, "written back", both.view());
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

// Writes the edited copy into the long file itself (the same inode, so its
// other names, owner, attributes and flags stay): its content from before is
// kept first in run/versions/, the record says so, and a write that fails
// half-way puts that content back. A run stopped half-way is finished by the
// next, which writes the copy in again.
int WriteLongInPlace(CopyRecord& rec, std::string_view note) {
  struct stat ls;
  if (lstat(rec.longHost.c_str(), &ls) != 0)
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), errno);
  if (!S_ISREG(ls.st_mode)) return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), EINVAL);
  const char* noVersion = nullptr;
  if (!rec.inPlace) {
    HostPath keep;
    int err = 0;
    if (static_cast<std::uint64_t>(ls.st_size) > kVersionMaxBytes) {
      noVersion = kTooLarge;
    } else if (!KeepCopy(rec, keep)) {
      err = errno;
      if (err != ENOSPC && err != EDQUOT)
        return FailWriteBack(rec, "cannot keep the content of", rec.longHost.c_str(), err);
      noVersion = kNoRoom;
      keep.clear();
    }
    rec.inPlace = true;
    rec.keep = keep;
  }

  rec.state = CopyState::Writing;
  if (!WriteRecord(gJob.record.c_str(), rec))
    return FailWriteBack(rec, "cannot record the write-back in", gJob.record.c_str(), errno);
  StepPoint(Step::Writing);
  const auto dev = static_cast<std::uint64_t>(ls.st_dev), ino = static_cast<std::uint64_t>(ls.st_ino);
  if (!WriteInPlace(gJob.shortHost.c_str(), rec.longHost.c_str(), dev, ino)) {
    int err = errno;
    if (rec.keep.empty() || !WriteInPlace(rec.keep.c_str(), rec.longHost.c_str(), dev, ino)) {
      // Neither the edit nor the old content whole: the record stays, and
      // the next run writes the edit in again.
      Fail("cannot write back to", rec.longHost.c_str(), err);
      return rec.keep.empty() ? 1 : Fail("cannot put back the content of", rec.longHost.c_str(), errno);
    }
    CurrentFileSeam().unlink(rec.keep.c_str());
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), err);
  }
  StepPoint(Step::Written);
  // The edit is in the long file; a copy that cannot be removed is named in
  // the outcome, so nothing is left in the drive root unreported.
  Text<600> left, notes;
  RemoveCopy(left);
  StepPoint(Step::Removed);
  LogF("wrote %s back into %s", gJob.shortHost.c_str(), rec.longHost.c_str());
  if (!rec.keep.empty()) RecordVersion(rec, rec.keep);
  JoinNotes(note, left, notes);
  FinishWritten(rec, notes.view(), rec.keep.empty() && !noVersion ? kNoRoom : noVersion);
  return 0;
}

// Puts the edited copy in the long file's place by a rename where nothing
// the user relies on tells the result from the file they had (one name; the
// owner, group, mode and attributes carried over; no attribute flags; a
// folder the rename may change); else writes it into the long file itself.
// The file it replaces stays as the version from before (a second name of
// it, so keeping it costs nothing). Each step is recorded first, so a step
// killed half-way is finished by the next.
int ReplaceLong(CopyRecord& rec, std::string_view note) {
  if (!StillOurs(rec)) return 1;
  struct stat ls;
  if (rec.inPlace || lstat(rec.longHost.c_str(), &ls) != 0 ||
      !CarryIdentity(gJob.shortHost.c_str(), rec.longHost.c_str(), ls))
    return WriteLongInPlace(rec, note);
  HostPath keep;
  const char* noVersion = nullptr;
  if (static_cast<std::uint64_t>(ls.st_size) > kVersionMaxBytes) {
    noVersion = kTooLarge;
  } else if (!KeepName(rec, keep) ||
             ((CurrentFileSeam().unlink(keep.c_str()) == 0 || errno == ENOENT) &&
              CurrentFileSeam().link(rec.longHost.c_str(), keep.c_str()) != 0 && !KeepCopy(rec, keep))) {
    noVersion = errno == ENOSPC || errno == EDQUOT ? kNoRoom : kNotKept;
    keep.clear();
  }
  rec.state = CopyState::Writing;
  if (!WriteRecord(gJob.record.c_str(), rec))
    return FailWriteBack(rec, "cannot record the write-back in", gJob.record.c_str(), errno);
  StepPoint(Step::Writing);
  // One rename, so the user waits for no second copy.
  bool moved = MoveOver(gJob.shortHost.c_str(), rec.longHost.c_str(), nullptr);
  if (int err = errno; !moved && !Exists(gJob.shortHost.c_str())) return WrittenUnflushed(rec, note, err);
  // Across file systems, or in a folder the user may not change, the edit
  // goes into the file itself. What else stops the rename (a read-only or
  // full file system, an I/O error) would stop that too.
  if (!moved && (errno == EXDEV || errno == EACCES || errno == EPERM)) return WriteLongInPlace(rec, note);
  if (!moved) {
    int err = errno;
    if (!keep.empty()) CurrentFileSeam().unlink(keep.c_str());
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), err);
  }
  StepPoint(Step::Written);
  StepPoint(Step::Removed);
  LogF("wrote %s back to %s", gJob.shortHost.c_str(), rec.longHost.c_str());
  if (!keep.empty()) RecordVersion(rec, keep);
  FinishWritten(rec, note, noVersion);
  return 0;
}

// The long file was renamed or removed while the program ran: the edit goes
// to its path as a new file, never over one that appeared meanwhile (nor
// through a link that stands there), and the outcome says so.
int WriteNew(CopyRecord& rec, std::string_view note) {
  if (!StillOurs(rec)) return 1;
  rec.state = CopyState::Writing;
  if (!WriteRecord(gJob.record.c_str(), rec))
    return FailWriteBack(rec, "cannot record the write-back in", gJob.record.c_str(), errno);
  StepPoint(Step::Writing);
  HostPath from = gJob.shortHost;
  HostPath dir;
  DirOf(rec.longHost.c_str(), dir);
  struct stat ds, ss;
  if (stat(dir.c_str(), &ds) != 0 || lstat(gJob.shortHost.c_str(), &ss) != 0)
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), errno);
  bool across = ds.st_dev != ss.st_dev;
  std::uint64_t size = 0, sum = 0;
  if (across ? !TempFor(rec.longHost.c_str(), from) ||
                   !CopyInto(gJob.shortHost.c_str(), from.c_str(), ss.st_mode, &size, &sum)
             : !FlushFile(gJob.shortHost.c_str()))
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), errno);
  if (!RenameNoReplace(from.c_str(), rec.longHost.c_str())) {
    int err = errno;
    if (Exists(rec.longHost.c_str()) && !Exists(from.c_str())) return WrittenUnflushed(rec, note, err);
    if (across) CurrentFileSeam().unlink(from.c_str());
    if (err == EEXIST) return KeepConflict(rec);  // a file came to stand there meanwhile
    return FailWriteBack(rec, "cannot write back to", rec.longHost.c_str(), err);
  }
  StepPoint(Step::Written);
  if (across && CurrentFileSeam().unlink(gJob.shortHost.c_str()) != 0)
    Fail("cannot remove", gJob.shortHost.c_str(), errno);
  StepPoint(Step::Removed);
  LogF("%s was renamed or removed meanwhile; wrote %s to its path as a new file", rec.longHost.c_str(),
       gJob.shortHost.c_str());
  Text<4095> how;
  how.appendCut(rec.longHost.view());
  how.appendCut(" was renamed or removed while the program ran; the edit is written to ");
  how.appendCut(rec.longHost.view());
  how.appendCut(" as a new file");
  if (!note.empty()) {
    how.appendCut("; ");
    how.appendCut(note);
  }
  FinishNoted(rec, "written back", how.view());
  return 0;
}

// Writes the short copy back by the rules: an untouched copy is only
// removed; a long file changed since the copy keeps the edited copy beside
// it; otherwise the long file is replaced atomically, keeping its mode. Each
// step is recorded first, so a step killed half-way is finished by the next.
int WriteBackLocked(CopyRecord& rec, std::string_view note) {
  struct stat ss;
  if (lstat(gJob.shortHost.c_str(), &ss) != 0) return Fail("cannot read", gJob.shortHost.c_str(), errno);
  if (int rc = CheckTaken(rec, ss); rc != 0) return rc;
  if (int rc = CheckClaimed(rec); rc != 0) return rc;
  // A long file turned into a device or FIFO (or a link to one) is never
  // read or written: a read of one may never end.
  if (struct stat lst; stat(rec.longHost.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
    Text<4095> why;
    why.appendCut(rec.longHost.view());
    why.appendCut(" is now ");
    why.appendCut(StrangeKind(lst));
    why.appendCut(", not a regular file");
    return GiveUp(rec, why.c_str(), nullptr);
  }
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
  seen.writingInPlace = rec.state == CopyState::Writing && rec.inPlace;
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
    case WriteBackDecision::Unchanged: {
      // Nothing to put back: the long file holds all there is, whatever of
      // the removal fails (the outcome then names the copy left).
      if (!StillOurs(rec)) return 1;
      rec.state = CopyState::Removing;
      if (!WriteRecord(gJob.record.c_str(), rec)) Fail("cannot record the write-back in", gJob.record.c_str(), errno);
      StepPoint(Step::Removing);
      Text<600> left, notes;
      RemoveCopy(left);
      StepPoint(Step::Removed);
      LogRemoval(rec, "unchanged", left);
      JoinNotes(note, left, notes);
      FinishNoted(rec, "unchanged", notes.view());
      return 0;
    }
    case WriteBackDecision::AlreadyWritten: {
      // An earlier write-back of this very copy got that far before it was
      // stopped.
      if (!StillOurs(rec)) return 1;
      Text<600> left, notes;
      RemoveCopy(left);
      LogRemoval(rec, "already holds the copy", left);
      JoinNotes(note, left, notes);
      FinishNoted(rec, "written back", notes.view());
      return 0;
    }
    case WriteBackDecision::Conflict:
      return KeepConflict(rec);
    case WriteBackDecision::WriteNew:
      return WriteNew(rec, note);
    case WriteBackDecision::ResumeInPlace:
      if (!StillOurs(rec)) return 1;
      return WriteLongInPlace(rec, note);
    case WriteBackDecision::Replace:
    case WriteBackDecision::SumCopy:
    case WriteBackDecision::SumLong:
      break;
  }
  return ReplaceLong(rec, note);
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

// The write-back of request issued, whose copy's record is gone while a file
// stands at the short path: the daemon issues a write-back only once the copy
// was placed and the program ran, so the record was lost meanwhile (run/
// removed by hand) and that file holds what the program saved. Without the
// record nothing tells whether the long file changed since the copy, so the
// file is kept whole in run/kept/ and never written over the long file;
// another user's file, or another prefix's copy, is left as it is. Always 1.
int KeepWithoutRecord(const Ticket& issued, const struct stat& ss) {
  Text<4095> why;
  why.appendCut("the record of its copy ");
  why.appendCut(gJob.shortDos.view());
  why.appendCut(" was removed while the program ran; ");
  why.appendCut(gJob.longHost.view());
  why.appendCut(" is as it was");
  Text<160> who;
  if (OwnedByAnother(ss, who) || ClaimsAt(gJob.shortHost.c_str()) == ClaimOf::Others) {
    Text<4095> how;
    how.appendCut("write-back failed: ");
    how.appendCut(why.view());
    how.appendCut("; ");
    how.appendCut(gJob.shortDos.view());
    how.appendCut(who.empty() ? " is the copy of another prefix's request" : " is a file of ");
    how.appendCut(who.view());
    how.appendCut(", not yours, and is left where it is");
    LogF("%s: %s", gJob.shortHost.c_str(), how.c_str());
    if (Outcome(issued.view(), how.view())) ForgetWriteBack(gJob.shortOem.view());
    return 1;
  }
  CopyRecord lost;
  lost.ticket = issued;
  if (!lost.longHost.assign(gJob.longHost.view())) return Fail("path too long:", gJob.longHost.c_str(), 0);
  GiveUp(lost, why.c_str(), StrangeKind(ss));
  if (Text<4095> done; ReadOutcome(issued.view(), done)) ForgetWriteBack(gJob.shortOem.view());
  return 1;
}

// /L for the short path of gJob: the record, and the daemon's note of the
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
  // Started for a request (the daemon's note named it then): only that
  // request is ours, never the next one of the same short path, staged
  // while this run waited.
  if (!gJob.ticket.empty() && (!haveNote || !(issued == gJob.ticket.view()))) {
    LogF("the write-back of request %s at %s was done by another run; nothing to do", gJob.ticket.c_str(),
         gJob.shortHost.c_str());
    return 0;
  }
  if (haveNote && haveRecord && !(rec.ticket == issued.view())) {
    // A later staging of this short path finished that request first.
    LogF("the copy at %s was written back before; nothing to do", gJob.shortHost.c_str());
    ForgetWriteBack(gJob.shortOem.view());
    return 0;
  }
  if (!haveRecord) {
    if (struct stat ss; !haveNote && lstat(gJob.shortHost.c_str(), &ss) == 0) {
      // Not a copy of ours: keep it, never write it over a long file; and
      // another user's file is not ours to move.
      if (Text<160> who; OwnedByAnother(ss, who)) {
        LogF("%s is a file of %s, not made by a staging; left as it is", gJob.shortHost.c_str(), who.c_str());
        return 0;
      }
      if (ClaimsAt(gJob.shortHost.c_str()) == ClaimOf::Others) {
        LogF("%s is the copy of another prefix's request; left as it is", gJob.shortHost.c_str());
        return 0;
      }
      HostPath moved;
      if (!Displace(gJob.shortHost.c_str(), false, moved)) return 1;
      LogF("%s was not made by a staging; kept it aside", gJob.shortHost.c_str());
      return 0;
    }
    Text<4095> done;
    if (struct stat ss; haveNote && !ReadOutcome(issued.view(), done) && lstat(gJob.shortHost.c_str(), &ss) == 0)
      return KeepWithoutRecord(issued, ss);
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
        Text<4095> how;
        how.appendCut("write-back failed: the copy ");
        how.appendCut(gJob.shortDos.view());
        how.appendCut(" was removed before it could be written back (not by Kel-Hub); ");
        how.appendCut(rec.longHost.view());
        how.appendCut(" is as it was, and an edit the program saved in the copy is gone with it");
        Finish(rec, how.view());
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
