// kelcopy/stage.cpp - the staging (/K): the long file copied to its short
// path, summed and recorded, never over a file that is not ours.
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
#include "kelcopy/job.h"
#include "platform/host/claim.h"
#include "platform/host/codepage.h"
#include "platform/host/copyfile.h"
#include "platform/host/drives.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefixnames.h"

namespace kelcopy {

namespace {

// Whether the file at path is the long file of another request in flight:
// one the daemon staged in another slot that has no outcome yet, or one that
// another short path's record names. whose receives that request's path.
bool InUse(const char* path, HostPath& whose) {
  struct stat st, other;
  if (stat(path, &st) != 0) return false;
  for (unsigned k = 1; k <= 9; ++k) {
    StagedRequest staged;
    Text<4095> done;
    if (!ReadStaged(k, &staged) || ServesThisJob(staged) || ReadOutcome(staged.ticket.view(), done)) continue;
    if (DosToHost(staged.longDos.view(), OemCodePage(), whose) == 0 && stat(whose.c_str(), &other) == 0 &&
        SameFile(st, other))
      return true;
  }
  CopyRecord rec;
  if (!AnyOtherRecord([&](const CopyRecord& r) { return stat(r.longHost.c_str(), &other) == 0 && SameFile(st, other); },
                      &rec))
    return false;
  whose = rec.longHost;
  return true;
}

// Ends a staging that does not go on: its outcome, no record of it, nothing
// of ours left at the short path (tmp, when given, is removed), the displaced
// file back, the daemon woken to see it.
void EndStaging(const char* tmp, std::string_view how) {
  if (tmp) CurrentFileSeam().unlink(tmp);
  CopyRecord rec;
  if (ReadRecord(gJob.record.c_str(), &rec) && rec.ticket == gJob.ticket.view())
    CurrentFileSeam().unlink(gJob.record.c_str());
  Outcome(gJob.ticket.view(), how);
  RestoreDisplaced();
  WakeDaemon();
}

// Copies the long file to tmp, again while it changed during the copy, and
// gives the copy the long file's modification time. *unsteady: false
// because the long file changed during each of the tries.
bool CopyLong(const char* tmp, CopyRecord& rec, bool* unsteady) {
  *unsteady = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (stat(gJob.longHost.c_str(), &st) != 0) return false;
    rec.longStamp = StampFromStat(st);
    // Readable by its user alone, whatever the long file's mode: the drive's
    // folder may be shared. The write-back gives the long file its own mode.
    if (!CopyInto(gJob.longHost.c_str(), tmp, 0600, &rec.size, &rec.sum)) return false;
    FileStamp after;
    if (!StampOf(gJob.longHost.c_str(), &after)) return false;
    if (!(after == rec.longStamp)) {
      CurrentFileSeam().unlink(tmp);
      continue;
    }
    // The copy shows the long file's time, as a copy that keeps times would.
    // A program's write then always changes it, which is what the quick check
    // at write-back relies on; a long file written just now leaves no such
    // margin, and its write-back is decided by the sum.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // utimensat is past the file seam: its failure ends the staging like any
    // failure of the copy before it, and leaves only the temporary file.
    if (utimensat(AT_FDCWD, tmp, times, 0) != 0 || !StampOf(tmp, &rec.copyStamp)) return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    rec.quick = now.tv_sec - st.st_mtim.tv_sec > 2;
    return true;
  }
  errno = 0;
  *unsteady = true;
  return false;
}

// How long a staging waits for another prefix's copy at its short path to go.
constexpr int kOthersClaimWaitMs = 10000;

// Whether the file at the short path carries no other prefix's claim, or
// lost it (or went) within kOthersClaimWaitMs.
bool OthersClaimGone() {
  for (int waited = 0; ClaimsAt(gJob.shortHost.c_str()) == ClaimOf::Others; waited += 100) {
    if (waited == 0) LogF("%s is the copy of another prefix's request; waiting for it to end", gJob.shortHost.c_str());
    if (waited >= kOthersClaimWaitMs) return false;
    usleep(100'000);
  }
  return true;
}

// This staging's claim on its copy, taken on the temporary file before it is
// put in place and held until the helper ends; the daemon takes its own on
// the copy in place before it starts the program.
int gClaimFd = -1;

// Takes the claim on the temporary file at tmp. A file system that keeps no
// locks gives none, which the log says; the copy is made all the same.
void ClaimTemp(const char* tmp) {
  if (gClaimFd >= 0) close(gClaimFd);
  gClaimFd = OpenClaimed(tmp, 0, 0);
  if (gClaimFd < 0)
    LogF("cannot claim %s for this request (%s); another prefix cannot see it", tmp, std::strerror(errno));
}

// Holds this staging's claim until the daemon has taken its own on the copy
// in place (it does before it starts the program, woken by this helper), so
// the copy is never unclaimed in between; at most 2 s, and only while a
// daemon runs to take it (a daemon stopped meanwhile claims it as it takes
// the request over).
void AwaitDaemonClaim() {
  if (gClaimFd < 0 || !gJob.staged) return;
  for (int waited = 0; waited < 2000 && ClaimsOn(gClaimFd) == ClaimOf::None; waited += 5) {
    if (waited % 100 == 0 && !DaemonRuns(nullptr)) return;
    usleep(5000);
  }
}

// Makes the short path free for the copy. A file there is the long file
// itself (*same: recorded, nothing to copy), a file in use by another request
// (the staging is refused), or a stranger's, which is moved aside. 0 when the
// staging goes on (or *same), else the staging's exit code.
int ClearShort(CopyRecord& rec, const struct stat& longStat, bool* same) {
  *same = false;
  struct stat ls, ss;
  if (lstat(gJob.shortHost.c_str(), &ls) != 0) return 0;
  if (stat(gJob.shortHost.c_str(), &ss) == 0 && SameFile(ss, longStat)) {
    rec.state = CopyState::Same;
    if (!WriteRecord(gJob.record.c_str(), rec))
      return FailStaging(nullptr, "cannot record the staging in", gJob.record.c_str(), errno);
    LogF("%s is its own short path; nothing to copy", gJob.longHost.c_str());
    *same = true;
    WakeDaemon();
    return 0;
  }
  HostPath whose;
  if (InUse(gJob.shortHost.c_str(), whose)) {
    Text<4200> how;
    how.appendCut("refused: the short name ");
    how.appendCut(gJob.shortDos.view());
    how.appendCut(" is taken by a file in use by another request");
    EndStaging(nullptr, how.view());
    return Fail("short name taken by a file in use:", gJob.shortHost.c_str(), 0);
  }
  // Another user's file is never moved: it is not ours (and a folder with
  // the sticky bit would refuse it anyway).
  if (Text<160> who; OwnedByAnother(ls, who)) {
    Text<4200> how;
    how.appendCut("refused: the short name ");
    how.appendCut(gJob.shortDos.view());
    how.appendCut(" is taken by a file of ");
    how.appendCut(who.view());
    how.appendCut(
        ", not yours, which is left as it is; ask its owner to remove it, or map the drive to a folder of "
        "your own");
    EndStaging(nullptr, how.view());
    return Fail("short name taken by another user's file:", gJob.shortHost.c_str(), 0);
  }
  // The copy of a request of another prefix (one serving the same folder)
  // is never moved: that request may end soon, so it is waited for a while.
  if (!OthersClaimGone()) {
    Text<4200> how;
    how.appendCut("refused: the short name ");
    how.appendCut(gJob.shortDos.view());
    how.appendCut(" is taken by the copy of a request of another Kel-Hub prefix that serves this folder (");
    how.appendCut(gJob.shortHost.view());
    how.appendCut(
        "), which is left as it is; open the file again once that request has ended, or map the drive to a "
        "folder that no other prefix serves");
    EndStaging(nullptr, how.view());
    return Fail("short name taken by the copy of another prefix's request:", gJob.shortHost.c_str(), 0);
  }
  if (lstat(gJob.shortHost.c_str(), &ls) != 0) return 0;  // that request ended and took its copy
  HostPath moved;
  if (!Displace(gJob.shortHost.c_str(), true, moved))
    return FailStaging(nullptr, "cannot move aside", gJob.shortHost.c_str(), errno);
  return 0;
}

// A staging of the very request that the record is of: a daemon that
// started anew staged it again under its ticket. The request goes on, so no
// outcome is recorded: a copy in place serves as it is (with any edit the
// program made in it, which its write-back then takes), as does a long file
// that is its own short path; a copy that was stopped half-way is undone and
// made again. kCopyAfresh or kSettleFirst (a write-back under way, or a
// copy replaced by something else: the write-back's rules), else the
// staging's exit code.
constexpr int kCopyAfresh = -1, kSettleFirst = -2;

int StageAgain(const CopyRecord& old) {
  struct stat st;
  switch (old.state) {
    case CopyState::Same:
      LogF("%s is staged again; it is still its own short path", gJob.shortHost.c_str());
      WakeDaemon();
      return 0;
    case CopyState::Copied:
      if (lstat(gJob.shortHost.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        LogF("%s is staged again; its copy %s is in place", gJob.longHost.c_str(), gJob.shortHost.c_str());
        WakeDaemon();
        return 0;
      }
      if (lstat(gJob.shortHost.c_str(), &st) == 0) return kSettleFirst;
      [[fallthrough]];
    case CopyState::Copying:
      CurrentFileSeam().unlink(old.tmp.c_str());
      CurrentFileSeam().unlink(gJob.record.c_str());
      LogF("undid the interrupted copy of %s to %s; copying it again", gJob.longHost.c_str(), gJob.shortHost.c_str());
      return kCopyAfresh;
    case CopyState::Removing:
    case CopyState::Writing:
      break;
  }
  return kSettleFirst;
}

}  // namespace

// A staging that cannot be done, ended with "copy failed: WHY PATH: ERROR".
// Always 1.
int FailStaging(const char* tmp, const char* why, const char* path, int err) {
  Text<4200> how;
  how.appendCut("copy failed: ");
  how.appendCut(why);
  how.appendCut(" ");
  how.appendCut(path);
  if (err) {
    how.appendCut(": ");
    how.appendCut(std::strerror(err));
  }
  EndStaging(tmp, how.view());
  return Fail(why, path, err);
}

int DoStage() {
  Text<4095> already;
  if (ReadOutcome(gJob.ticket.view(), already)) {
    LogF("the staging of %s was given up before it began; nothing copied", gJob.shortHost.c_str());
    return 1;
  }
  CopyRecord old;
  int again = kCopyAfresh;
  bool sameRequest = false;
  bool haveOld = ReadRecord(gJob.record.c_str(), &old);
  // An earlier copy's record that cannot be read is never copied over.
  if (!haveOld && Unreadable(errno)) return FailStaging(nullptr, "cannot read", gJob.record.c_str(), errno);
  if (haveOld) {
    sameRequest = old.ticket == gJob.ticket.view();
    again = sameRequest ? StageAgain(old) : kSettleFirst;
    if (again >= 0) return again;
  }
  if (again == kSettleFirst) {
    if (old.state == CopyState::Copied && Exists(gJob.shortHost.c_str()))
      LogF("%s is an earlier copy never written back; writing it back first", gJob.shortHost.c_str());
    Ticket oldTicket;
    Text<512> note;
    if (!ReadWriteBack(gJob.shortOem.view(), oldTicket, note) || !(oldTicket == old.ticket)) note.clear();
    // A write-back that cannot be done ends its own request and frees the
    // short path all the same.
    if (Settle(old, note.view()) != 0 && Exists(gJob.record.c_str()))
      return FailStaging(nullptr, "cannot finish the earlier copy at", gJob.shortHost.c_str(), 0);
    // The request's own write-back was under way: its program ran, and the
    // write-back just finished it.
    if (sameRequest) return 0;
  }

  // After the record had its say: an interrupted copy's file tells it apart.
  SweepTemps(nullptr);

  // A long path that is a link, or runs through one, stands for the file it
  // names: that file is copied, recorded and later written back, and the
  // link stays a link.
  if (!ResolveLong()) return FailStaging(nullptr, "cannot read", gJob.longHost.c_str(), errno);
  struct stat ls;
  if (stat(gJob.longHost.c_str(), &ls) != 0) return FailStaging(nullptr, "cannot read", gJob.longHost.c_str(), errno);
  if (S_ISDIR(ls.st_mode)) return FailStaging(nullptr, "is a directory:", gJob.longHost.c_str(), 0);
  if (!S_ISREG(ls.st_mode)) return FailStaging(nullptr, "is not a regular file:", gJob.longHost.c_str(), 0);

  CopyRecord rec;
  rec.ticket = gJob.ticket;
  rec.owner = SelfOwner();
  if (!rec.longHost.assign(gJob.longHost.view()))
    return FailStaging(nullptr, "path too long:", gJob.longHost.c_str(), 0);

  bool same = false;
  if (int rc = ClearShort(rec, ls, &same); rc != 0 || same) return rc;
  StepPoint(Step::Locked);
  if (!TempFor(gJob.shortHost.c_str(), rec.tmp))
    return FailStaging(nullptr, "no temporary file for", gJob.shortHost.c_str(), errno);
  rec.state = CopyState::Copying;
  if (!WriteRecord(gJob.record.c_str(), rec))
    return FailStaging(nullptr, "cannot record the staging in", gJob.record.c_str(), errno);
  if (bool unsteady = false; !CopyLong(rec.tmp.c_str(), rec, &unsteady)) {
    if (unsteady)
      return FailStaging(rec.tmp.c_str(),
                         "the file kept changing while it was copied (3 tries; let the program that writes it finish, "
                         "then open it again):",
                         gJob.longHost.c_str(), 0);
    return FailStaging(rec.tmp.c_str(), "cannot copy", gJob.longHost.c_str(), errno);
  }
  StepPoint(Step::Copied);
  rec.state = CopyState::Copied;
  if (!WriteRecord(gJob.record.c_str(), rec))
    return FailStaging(rec.tmp.c_str(), "cannot record the copy in", gJob.record.c_str(), errno);
  StepPoint(Step::Recorded);
  ClaimTemp(rec.tmp.c_str());
  for (int tries = 0; tries < 3; ++tries) {
    // Never over a file: one that showed up meanwhile is dealt with first.
    if (RenameNoReplace(rec.tmp.c_str(), gJob.shortHost.c_str())) {
      StepPoint(Step::Placed);
      LogF("copied %s to %s", gJob.longHost.c_str(), gJob.shortHost.c_str());
      WakeDaemon();
      AwaitDaemonClaim();
      return 0;
    }
    if (errno != EEXIST) {
      int err = errno;
      // Renamed, only its folder not flushed: the copy at the short path goes
      // with the staging, or it would stay there as a stranger's file.
      if (!Exists(rec.tmp.c_str()) && Exists(gJob.shortHost.c_str())) CurrentFileSeam().unlink(gJob.shortHost.c_str());
      return FailStaging(rec.tmp.c_str(), "cannot put the copy at", gJob.shortHost.c_str(), err);
    }
    if (int rc = ClearShort(rec, ls, &same); rc != 0 || same) {
      CurrentFileSeam().unlink(rec.tmp.c_str());
      return rc;
    }
  }
  return FailStaging(rec.tmp.c_str(), "the short path keeps being taken:", gJob.shortHost.c_str(), 0);
}

// The ticket of the request that this staging serves: the one the daemon
// staged, in any slot, for this short path and long path, else one of its
// own (a staging run by hand).
void FindTicket() {
  for (unsigned k = 1; k <= 9; ++k) {
    StagedRequest staged;
    if (ReadStaged(k, &staged) && ServesThisJob(staged)) {
      gJob.ticket = staged.ticket;
      gJob.staged = true;
      return;
    }
  }
  NewTicket("K", RealTimeNs(), gJob.ticket);
}

}  // namespace kelcopy
