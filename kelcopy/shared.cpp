// kelcopy/shared.cpp - what staging and write-back share: the progress file,
// failures and outcomes, the locks, files moved aside and put back, the
// sweep of temporary files and the end of a request.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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
#include "kelcopy/job.h"
#include "platform/host/codepage.h"
#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/lockfile.h"
#include "platform/host/prefixnames.h"

namespace kelcopy {

Job gJob;

namespace {

// Publishes how far the copy or write-back of this short path has come, for
// a front end that shows it: run/copies/SHORT.progress, "phase done total".
const char* gPhase = "copy";
HostPath gProgressPath;
void ReportProgress(std::uint64_t done, std::uint64_t total) {
  char line[96];
  std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 "\n", gPhase, done, total);
  HostPath tmp;
  if (!tmp.assign(gProgressPath.view()) || !tmp.append(".tmp")) return;
  SmallFileWay way;
  way.durability = Durability::Volatile;                             // only for a front end that looks on
  WriteSmallFileVia(tmp.c_str(), gProgressPath.c_str(), line, way);  // a lost report costs nothing
}

}  // namespace

void StartProgress(bool stage) {
  gPhase = stage ? "copy" : "back";
  if (RunName(kRunCopies, gJob.shortOem.view(), ".progress", gProgressPath)) SetCopyProgress(ReportProgress);
}

void StopProgress() {
  SetCopyProgress(nullptr);
  CurrentFileSeam().unlink(gProgressPath.c_str());
}

// Fails with a message on standard error and in the log.
int Fail(const char* what, const char* path, int err) {
  std::fprintf(stderr, "kelcopy: %s %s: %s\n", what, path, err ? std::strerror(err) : "failed");
  LogF("%s %s: %s", what, path, err ? std::strerror(err) : "failed");
  return 1;
}

// Records outcome for ticket (the first word on a request stands) and logs
// it when it was not the first.
bool Outcome(std::string_view ticket, std::string_view text) {
  if (RecordOutcome(ticket, text)) return true;
  int err = errno;
  Text<200> t;
  t.appendCut(text);
  if (err == EEXIST) {
    LogF("request %.*s already has its outcome; not recorded: %s", static_cast<int>(ticket.size()), ticket.data(),
         t.c_str());
    return true;
  }
  LogF("cannot record the outcome of request %.*s (%s): %s", static_cast<int>(ticket.size()), ticket.data(),
       std::strerror(err), t.c_str());
  return false;
}

bool Unreadable(int err) { return err != ENOENT && err != EINVAL; }

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool OwnedByAnother(const struct stat& st, Text<160>& who) {
  if (st.st_uid == geteuid()) return false;
  char num[32];
  std::snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(st.st_uid));
  // The name from the passwd file itself: a program linked statically
  // cannot ask the name service (a name known only there is left out).
  static char buf[1024];
  struct passwd pw, *found = nullptr;
  if (FILE* f = std::fopen("/etc/passwd", "re")) {
    while (fgetpwent_r(f, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_uid != st.st_uid) found = nullptr;
    std::fclose(f);
  }
  who.assign("user ");
  if (found) {
    who.appendCut(found->pw_name);
    who.appendCut(" (uid ");
    who.appendCut(num);
    who.appendCut(")");
  } else {
    who.appendCut("with uid ");
    who.appendCut(num);
  }
  return true;
}

// Takes the lock file at lockPath, waiting up to 60 seconds: one per short
// path, so a write-back and the next staging of the same slot never
// interleave, and one per long file for its write-backs.
int LockWait(const char* lockPath) { return TakeLockFile(lockPath, 60000); }

// Moves a file that is not a copy of ours out of the way, into
// run/displaced/, and notes where, so it can be put back. dest receives where.
bool Displace(const char* path, bool noteForReturn, HostPath& dest) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%ld.%d", static_cast<long>(time(nullptr)), getpid());
  if (!RunName(kRunDisplaced, gJob.shortOem.view(), stamp, dest)) return false;
  if (!MoveFile(path, dest.c_str())) {
    Fail("cannot move aside", path, errno);
    return false;
  }
  LogF("moved %s aside to %s", path, dest.c_str());
  if (noteForReturn && !WriteSmallFile(gJob.displacedNote.c_str(), dest.view())) {
    Fail("cannot note the displaced file in", gJob.displacedNote.c_str(), errno);
    return false;
  }
  return true;
}

// Moves the regular file from to to across file systems: copied through a
// temporary file on to's file system, never over a file, read back to check
// its size and sum, and only then is from removed. False with errno set,
// nothing made.
bool CopyAndVerify(const char* from, const char* to) {
  HostPath tmp;
  struct stat st;
  std::uint64_t size = 0, sum = 0, toSize = 0, toSum = 0;
  if (lstat(from, &st) != 0 || !TempFor(to, tmp) || !CopyInto(from, tmp.c_str(), st.st_mode, &size, &sum)) return false;
  if (!RenameNoReplace(tmp.c_str(), to)) {
    int err = errno;
    CurrentFileSeam().unlink(tmp.c_str());
    errno = err;
    return false;
  }
  if (!SumFile(to, &toSize, &toSum) || toSize != size || toSum != sum) {
    CurrentFileSeam().unlink(to);
    errno = EIO;
    return false;
  }
  if (CurrentFileSeam().unlink(from) != 0) Fail("moved, but cannot remove", from, errno);
  return true;
}

// Puts a displaced file back at the short path once the copy is gone.
void RestoreDisplaced() {
  Text<4095> where;
  if (!ReadSmallFile(gJob.displacedNote.c_str(), where)) return;
  if (Exists(gJob.shortHost.c_str())) return;  // a copy is still there; keep the note
  if (RenameNoReplace(where.c_str(), gJob.shortHost.c_str()) ||
      (errno == EXDEV && CopyAndVerify(where.c_str(), gJob.shortHost.c_str()))) {
    LogF("put %s back at %s", where.c_str(), gJob.shortHost.c_str());
    CurrentFileSeam().unlink(gJob.displacedNote.c_str());
  } else if (!Exists(where.c_str())) {
    CurrentFileSeam().unlink(gJob.displacedNote.c_str());
  } else {
    Fail("cannot put back", where.c_str(), errno);
  }
}

// Whether the daemon's note of a request names this job's short path and
// long path. The short path is the daemon's to form (daemon/request.h); the
// helper never forms one itself: the note is the one thing that says which
// request it serves.
bool ServesThisJob(const StagedRequest& staged) {
  return staged.shortDos == gJob.shortOem.view() && staged.longDos == gJob.longOem.view();
}

bool AnyOtherRecord(const std::function<bool(const CopyRecord&)>& match, CopyRecord* found) {
  HostPath dir;
  if (!RunDir(dir) || !dir.append('/') || !dir.append(kRunCopies)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    HostPath f;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".rec" || !f.assign(dir.view()) || !f.append("/") ||
        !f.append(name) || f == gJob.record.view() || !ReadRecord(f.c_str(), found))
      continue;
    if (match(*found)) {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

// Removes temporary files of ours whose process is gone, where this short
// path's work may have left them.
void SweepTemps(const char* alsoBeside) {
  HostPath dir;
  if (RunDir(dir) && dir.append('/') && dir.append(kRunTmp)) SweepDeadTemps(dir.c_str(), nullptr);
  const char* paths[] = {gJob.shortHost.c_str(), alsoBeside};
  for (const char* p : paths) {
    if (!p) continue;
    DirOf(p, dir);
    SweepDeadTemps(dir.c_str(), nullptr);
  }
}

// Ends the record of a finished request and puts back what was displaced.
void Finish(const CopyRecord& rec, std::string_view how) {
  // Without its outcome the request is not finished: the record stays, and
  // the next run of the write-back finishes it.
  if (!Outcome(rec.ticket.view(), how)) return;
  StepPoint(Step::Outcome);
  CurrentFileSeam().unlink(gJob.record.c_str());
  CurrentFileSeam().unlink(gJob.keepNote.c_str());
  RestoreDisplaced();
}

// Puts the file that gJob.longHost names, every link on the way followed, in
// its place. False with errno set when it cannot be found.
bool ResolveLong() {
  static char real[PATH_MAX];
  if (!realpath(gJob.longHost.c_str(), real)) return false;
  if (!gJob.longHost.assign(real)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace kelcopy
