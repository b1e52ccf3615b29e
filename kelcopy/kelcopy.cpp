// kelcopy/kelcopy.cpp - the helper behind the command scripts KELHUB.CMD and
// KELD.CMD: all their logic is here.
//
//   kelcopy hub /K WORDS... SHORT   make the short copy of a long file
//   kelcopy hub /L LONG SHORT       write the short copy back, then remove it
//   kelcopy keld                    start the daemon for the prefix
//
// Paths arrive as DOS paths in UTF-8 (the command processor decodes them from
// the OEM code page) and map to host files through the drive map. Nothing is
// ever lost: the short path never holds a partial copy, a file there that is
// not ours is moved aside and put back, a long file edited meanwhile is never
// overwritten, and every action or failure goes to the log.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "kelcopy/kelcopy.h"
#include "platform/host/codepage.h"
#include "platform/host/copyfile.h"
#include "platform/host/drives.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/journal.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/retention.h"
#include "platform/host/spawn.h"
#include "platform/host/text.h"

namespace {

constexpr const char* kUsage =
    "usage: kelcopy hub /K WORDS... SHORT   copy the long file (WORDS joined by blanks) to SHORT\n"
    "       kelcopy hub /L LONG SHORT       write SHORT back to LONG and remove it\n"
    "       kelcopy keld                    start the daemon keldmn for the prefix\n"
    "The helper of the scripts KELHUB.CMD and KELD.CMD; paths are DOS paths.\n";

// What the two scripts answer to a lone --help.
constexpr const char* kHubUsage =
    "usage: KELHUB.CMD /K WORDS... SHORT   copy the long file (WORDS joined by blanks) to SHORT\n"
    "       KELHUB.CMD /L LONG SHORT       write SHORT back to LONG and remove it\n"
    "The slot copy script that the daemon starts; paths are DOS paths.\n";
constexpr const char* kKeldUsage =
    "usage: KELD.CMD\n"
    "Starts the daemon keldmn for the prefix, in its Windows directory; a daemon\n"
    "that runs already is left alone.\n";

using DosText = Text<1024>;

// Everything one request's copy is known by.
struct Job {
  DosText longDos, shortDos;  // UTF-8, as the command processor handed them
  DosText longOem, shortOem;  // the same in the OEM code page
  HostPath longHost, shortHost;
  HostPath record, displacedNote, lockPath;
  HostPath keepNote;  // the outcome of a write-back given up, until what it keeps is in place
  Ticket ticket;  // the request this step works for
};
Job job;

// Publishes how far the copy or write-back of this short path has come, for
// a front end that shows it: run/copies/SHORT.progress, "phase done total".
const char* gPhase = "copy";
HostPath gProgressPath;
void reportProgress(std::uint64_t done, std::uint64_t total) {
  char line[96];
  std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 "\n", gPhase, done, total);
  HostPath tmp;
  if (!tmp.assign(gProgressPath.view()) || !tmp.append(".tmp")) return;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = WriteAll(fd, line, std::strlen(line));
  if (close(fd) == 0 && ok) rename(tmp.c_str(), gProgressPath.c_str());
}

// Fails with a message on standard error and in the log.
int fail(const char* what, const char* path, int err) {
  std::fprintf(stderr, "kelcopy: %s %s: %s\n", what, path, err ? std::strerror(err) : "failed");
  LogF("%s %s: %s", what, path, err ? std::strerror(err) : "failed");
  return 1;
}

// Records outcome for ticket (the first word on a request stands) and logs
// it when it was not the first.
void outcome(std::string_view ticket, std::string_view text) {
  if (!RecordOutcome(ticket, text)) {
    Text<200> t;
    t.appendCut(text);
    LogF("request %.*s already has its outcome; not recorded: %s", static_cast<int>(ticket.size()), ticket.data(),
         t.c_str());
  }
}

bool toOem(std::string_view utf8, DosText& oem) { return EncodeFromUtf8(OemCodePage(), utf8, oem); }

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock file at lockPath, waiting up to 60 seconds: one per short
// path, so a write-back and the next staging of the same slot never
// interleave, and one per long file for its write-backs.
int lockFile(const char* lockPath) { return TakeLockFile(lockPath, 60000); }

// Moves a file that is not a copy of ours out of the way, into
// run/displaced/, and notes where, so it can be put back. dest receives where.
bool displace(const char* path, bool noteForReturn, HostPath& dest) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%ld.%d", static_cast<long>(time(nullptr)), getpid());
  if (!RunName(kRunDisplaced, job.shortOem.view(), stamp, dest)) return false;
  if (!MoveFile(path, dest.c_str())) {
    fail("cannot move aside", path, errno);
    return false;
  }
  LogF("moved %s aside to %s", path, dest.c_str());
  if (noteForReturn && !WriteSmallFile(job.displacedNote.c_str(), dest.view())) {
    fail("cannot note the displaced file in", job.displacedNote.c_str(), errno);
    return false;
  }
  return true;
}

// Moves the regular file from to to across file systems: copied through a
// temporary file on to's file system, never over a file, read back to check
// its size and sum, and only then is from removed. False with errno set,
// nothing made.
bool copyAndVerify(const char* from, const char* to) {
  HostPath tmp;
  struct stat st;
  std::uint64_t size = 0, sum = 0, toSize = 0, toSum = 0;
  if (lstat(from, &st) != 0 || !TempFor(to, tmp) || !CopyInto(from, tmp.c_str(), st.st_mode, &size, &sum)) return false;
  if (!RenameNoReplace(tmp.c_str(), to)) {
    int err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
  }
  if (!SumFile(to, &toSize, &toSum) || toSize != size || toSum != sum) {
    unlink(to);
    errno = EIO;
    return false;
  }
  if (unlink(from) != 0) fail("moved, but cannot remove", from, errno);
  return true;
}

// Puts a displaced file back at the short path once the copy is gone.
void restoreDisplaced() {
  Text<4095> where;
  if (!ReadSmallFile(job.displacedNote.c_str(), where)) return;
  if (exists(job.shortHost.c_str())) return;  // a copy is still there; keep the note
  if (RenameNoReplace(where.c_str(), job.shortHost.c_str()) ||
      (errno == EXDEV && copyAndVerify(where.c_str(), job.shortHost.c_str()))) {
    LogF("put %s back at %s", where.c_str(), job.shortHost.c_str());
    unlink(job.displacedNote.c_str());
  } else if (!exists(where.c_str())) {
    unlink(job.displacedNote.c_str());
  } else {
    fail("cannot put back", where.c_str(), errno);
  }
}

// Whether the daemon's note of a request names this job's short path and
// long path. A short name holds the first characters of the whole file name,
// dots included, so where its slot digit stands cannot be told from its
// shape: the note is the one thing that says which request it serves.
bool servesThisJob(const StagedRequest& staged) {
  return staged.shortDos == job.shortOem.view() && staged.longDos == job.longOem.view();
}

// Whether the file at path is the long file of another request in flight:
// one the daemon staged in another slot that has no outcome yet, or one that
// another short path's record names. whose receives that request's path.
bool inUse(const char* path, HostPath& whose) {
  struct stat st, other;
  if (stat(path, &st) != 0) return false;
  for (unsigned k = 1; k <= 9; ++k) {
    StagedRequest staged;
    Text<4095> done;
    if (!ReadStaged(k, &staged) || servesThisJob(staged) || ReadOutcome(staged.ticket.view(), done)) continue;
    if (DosToHost(staged.longDos.view(), OemCodePage(), whose) == 0 && stat(whose.c_str(), &other) == 0 &&
        sameFile(st, other))
      return true;
  }
  HostPath dir;
  if (!RunDir(dir) || !dir.append('/') || !dir.append(kRunCopies)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    HostPath f;
    CopyRecord rec;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".rec" || !f.assign(dir.view()) || !f.append("/") ||
        !f.append(name) || f == job.record.view() || !ReadRecord(f.c_str(), &rec))
      continue;
    if (stat(rec.longHost.c_str(), &other) == 0 && sameFile(st, other)) {
      whose = rec.longHost;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Removes temporary files of ours whose process is gone, where this short
// path's work may have left them.
void sweepTemps(const char* alsoBeside) {
  HostPath dir;
  if (RunDir(dir) && dir.append('/') && dir.append(kRunTmp)) SweepDeadTemps(dir.c_str(), nullptr);
  const char* paths[] = {job.shortHost.c_str(), alsoBeside};
  for (const char* p : paths) {
    if (!p) continue;
    DirOf(p, dir);
    SweepDeadTemps(dir.c_str(), nullptr);
  }
}

// The n-th name beside the long file for an edited copy kept because the long
// file changed meanwhile: "<stem> (edited YYYYMMDD-HHMMSS)<ext>", from the
// second on "<stem> (edited YYYYMMDD-HHMMSS N)<ext>".
bool editedName(const char* longHost, const char* stamp, unsigned n, HostPath& out) {
  std::string_view l(longHost);
  std::size_t slash = l.rfind('/');
  std::size_t dot = l.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) || dot == slash + 1)
    dot = l.size();
  char tail[64];
  if (n > 1) {
    std::snprintf(tail, sizeof tail, " (edited %s %u)", stamp, n);
  } else {
    std::snprintf(tail, sizeof tail, " (edited %s)", stamp);
  }
  out.clear();
  return out.append(l.substr(0, dot)) && out.append(tail) && out.append(l.substr(dot));
}

// Keeps the edited copy beside the long file, which changed meanwhile, under
// the first free name of editedName: made with a rename that never replaces
// a file, so every kept copy holds its own edit. The copy itself moves there
// where it can (one file system, data flushed first); else a flushed copy of
// it does and the copy stays for the caller to remove. kept receives the
// name. False with errno set, nothing made.
bool keepBeside(const CopyRecord& rec, HostPath& kept, bool* moved) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tmv;
  if (!localtime_r(&now, &tmv) || std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv) == 0) return false;
  HostPath dir, from;
  DirOf(rec.longHost.c_str(), dir);
  struct stat ds, ss;
  if (stat(dir.c_str(), &ds) != 0 || lstat(job.shortHost.c_str(), &ss) != 0) return false;
  *moved = ds.st_dev == ss.st_dev;
  if (*moved) {
    FileSeam& fs = CurrentFileSeam();
    int fd = fs.open(job.shortHost.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return false;
    int synced = fs.fsync(fd);
    int err = errno;
    fs.close(fd);  // only read from: its close has nothing to lose
    if (synced != 0) {
      errno = err;
      return false;
    }
    from = job.shortHost;
  } else {
    std::uint64_t size = 0, sum = 0;
    if (!TempFor(rec.longHost.c_str(), from) || !CopyInto(job.shortHost.c_str(), from.c_str(), ss.st_mode, &size, &sum))
      return false;
  }
  for (unsigned n = 1; n < 1000; ++n) {
    if (!editedName(rec.longHost.c_str(), stamp, n, kept)) {
      errno = ENAMETOOLONG;
      break;
    }
    if (RenameNoReplace(from.c_str(), kept.c_str())) return true;
    if (errno == EEXIST) continue;
    if (!exists(from.c_str()) && exists(kept.c_str())) return true;  // there, only its folder not flushed
    break;
  }
  int err = errno;
  if (!*moved) unlink(from.c_str());
  errno = err;
  return false;
}

// Ends the record of a finished request and puts back what was displaced.
void finish(const CopyRecord& rec, std::string_view how) {
  outcome(rec.ticket.view(), how);
  StepPoint("outcome");
  unlink(job.record.c_str());
  unlink(job.keepNote.c_str());
  restoreDisplaced();
}

// What the program left at the short path when it is not a regular file
// with one name, which is all a write-back takes (a link is never followed,
// a file with a second name may be another file's); nullptr when it is one.
const char* strangeKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "something other than a file";
  if (st.st_nlink != 1) return "a file with a second name";
  return nullptr;
}

// The n-th place (n from 1) in run/kept/ for what a write-back that cannot
// be done keeps of the request of rec: "TICKET <long file's base name>",
// from the second on "TICKET-N <name>".
bool keptName(const CopyRecord& rec, unsigned n, HostPath& out) {
  if (!RunDir(out) || !out.append('/') || !out.append(kKeptDir)) return false;
  if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::string_view l = rec.longHost.view();
  char num[16] = "";
  if (n > 1) std::snprintf(num, sizeof num, "-%u", n);
  return out.append('/') && out.append(rec.ticket.view()) && out.append(num) && out.append(' ') &&
         out.append(l.substr(l.rfind('/') + 1));
}

// The outcome of a write-back given up: why (nullptr: the program left
// something else than a file, of kind strange) and where it is kept.
void givenUpText(const char* why, const char* strange, std::string_view where, Text<4095>& how) {
  how.assign("write-back failed: ");
  if (strange) {
    how.appendCut("the program left ");
    how.appendCut(strange);
    how.appendCut(" at ");
    how.appendCut(job.shortDos.view());
    how.appendCut(", not a file; it is kept as ");
  } else {
    how.appendCut(why);
    how.appendCut("; the edit is kept in ");
  }
  how.appendCut(where);
}

// Moves what is at the short path, as it is (a link as a link), to kept,
// never over a file. False with errno set (EEXIST: kept is taken).
bool moveAsItIs(const struct stat& st, const char* kept) {
  if (RenameNoReplace(job.shortHost.c_str(), kept)) return true;
  if (errno != EXDEV) return !exists(job.shortHost.c_str()) && exists(kept);  // there, its folder not flushed
  if (S_ISREG(st.st_mode)) return copyAndVerify(job.shortHost.c_str(), kept);
  if (S_ISLNK(st.st_mode)) {
    // To another file system: a link is made again there.
    static char target[PATH_MAX];
    ssize_t n = readlink(job.shortHost.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return symlink(target, kept) == 0 && unlink(job.shortHost.c_str()) == 0;
  }
  return false;
}

// Ends a write-back that cannot be done with one outcome: what is at the
// short path is moved as it is into run/kept/ (the outcome is noted first,
// so a step killed on the way is finished by the next); where it cannot be
// moved it stays, and the outcome names the short path. No record is left,
// the displaced file is put back where the short path is free. Always 1.
int giveUp(const CopyRecord& rec, const char* why, const char* strange) {
  Text<4095> how;
  struct stat st;
  bool moved = false;
  for (unsigned n = 1; n < 100 && lstat(job.shortHost.c_str(), &st) == 0; ++n) {
    HostPath kept;
    if (!keptName(rec, n, kept)) break;
    givenUpText(why, strange, kept.view(), how);
    if (!WriteSmallFile(job.keepNote.c_str(), how.view())) break;
    StepPoint("keeping");
    if (moveAsItIs(st, kept.c_str())) {
      moved = true;
      StepPoint("kept");
      break;
    }
    if (errno != EEXIST) break;
  }
  if (!moved) givenUpText(why, strange, job.shortHost.view(), how);
  LogF("%s: %s", job.shortHost.c_str(), how.c_str());
  std::fprintf(stderr, "kelcopy: %s\n", how.c_str());
  finish(rec, how.view());
  return 1;
}

// A write-back of the edited copy that cannot be done, for why (what, path
// and the error): the copy is kept whole in run/kept/ and the outcome says
// why and where. Always 1.
int failWriteBack(const CopyRecord& rec, const char* what, const char* path, int err) {
  Text<4095> why;
  why.appendCut(what);
  why.appendCut(" ");
  why.appendCut(path);
  why.appendCut(": ");
  why.appendCut(std::strerror(err));
  return giveUp(rec, why.c_str(), nullptr);
}

// A write-back that was given up and stopped before its outcome: once what
// it kept is out of the short path, its noted outcome ends the request.
// True when it did.
bool finishGivenUp(const CopyRecord& rec) {
  Text<4095> how;
  if (!ReadSmallFile(job.keepNote.c_str(), how)) return false;
  if (exists(job.shortHost.c_str())) {
    unlink(job.keepNote.c_str());  // still there: the write-back starts again
    return false;
  }
  finish(rec, how.view());
  return true;
}

// Ends the request with kind ("unchanged", "written back"), followed by the
// daemon's note of how the program ended when it did not end with 0.
void finishNoted(const CopyRecord& rec, std::string_view kind, std::string_view note) {
  Text<600> how;
  how.appendCut(kind);
  if (!note.empty()) {
    how.appendCut(": ");
    how.appendCut(note);
  }
  finish(rec, how.view());
}

int writeBackLocked(CopyRecord& rec, std::string_view note);

// Writes the short copy back, holding the long file's lock: two requests of
// one long file (under two short names) must not both find it as they copied
// it and both write over it; the second finds the first's write and keeps its
// edit beside it.
int writeBack(CopyRecord& rec, std::string_view note) {
  char name[40];
  std::snprintf(name, sizeof name, "LONG-%016" PRIx64, SumText(rec.longHost.view()));
  HostPath lockPath;
  if (!RunName(kRunLocks, name, ".lock", lockPath)) return fail("cannot use the run directory for", name, errno);
  int lock = lockFile(lockPath.c_str());
  if (lock < 0) return fail("cannot lock", lockPath.c_str(), errno);
  int rc = writeBackLocked(rec, note);
  close(lock);
  return rc;
}

// Writes the short copy back by the rules: an untouched copy is only
// removed; a long file changed since the copy keeps the edited copy beside
// it; otherwise the long file is replaced atomically, keeping its mode. Each
// step is recorded first, so a step killed half-way is finished by the next.
int writeBackLocked(CopyRecord& rec, std::string_view note) {
  struct stat ss;
  if (lstat(job.shortHost.c_str(), &ss) != 0) return fail("cannot read", job.shortHost.c_str(), errno);
  if (const char* strange = strangeKind(ss)) return giveUp(rec, nullptr, strange);
  FileStamp now;
  if (!StampOf(job.shortHost.c_str(), &now)) return failWriteBack(rec, "cannot read", job.shortHost.c_str(), errno);
  // The quick check: the copy's inode, size and modification time as made
  // tell, without reading it, whether the program wrote to it. Only a copy
  // whose time cannot tell is summed.
  bool untouched = now.ino == rec.copyStamp.ino && now.size == rec.copyStamp.size &&
                   now.mtimeNs == rec.copyStamp.mtimeNs;
  std::uint64_t copySize = 0, copySum = 0;
  bool summed = false;
  auto sumCopy = [&] {
    summed = summed || SumFile(job.shortHost.c_str(), &copySize, &copySum);
    return summed;
  };
  if (!rec.quick) {
    if (!sumCopy()) return failWriteBack(rec, "cannot read", job.shortHost.c_str(), errno);
    untouched = copySize == rec.size && copySum == rec.sum;
  }
  if (untouched) {
    // Nothing to put back: the long file holds all there is, whatever of
    // the removal fails (a copy that stays is a stranger to the next one).
    rec.state = CopyState::Removing;
    if (!WriteRecord(job.record.c_str(), rec)) fail("cannot record the write-back in", job.record.c_str(), errno);
    StepPoint("removing");
    if (unlink(job.shortHost.c_str()) != 0) fail("cannot remove the untouched copy", job.shortHost.c_str(), errno);
    StepPoint("removed");
    LogF("%s unchanged; removed the copy %s", rec.longHost.c_str(), job.shortHost.c_str());
    finishNoted(rec, "unchanged", note);
    return 0;
  }

  FileStamp longNow;
  bool longThere = StampOf(rec.longHost.c_str(), &longNow);
  bool longAsCopied = longThere && longNow == rec.longStamp;
  if (longThere && !longAsCopied) {
    std::uint64_t size = 0, sum = 0;
    if (!SumFile(rec.longHost.c_str(), &size, &sum))
      return failWriteBack(rec, "cannot read", rec.longHost.c_str(), errno);
    longAsCopied = size == rec.size && sum == rec.sum;
    if (!longAsCopied && !sumCopy()) return failWriteBack(rec, "cannot read", job.shortHost.c_str(), errno);
    if (!longAsCopied && size == copySize && sum == copySum) {
      // The long file already holds the copy: an earlier write-back of this
      // very copy got that far before it was stopped.
      if (unlink(job.shortHost.c_str()) != 0) fail("cannot remove", job.shortHost.c_str(), errno);
      LogF("%s already holds the copy %s; removed the copy", rec.longHost.c_str(), job.shortHost.c_str());
      finishNoted(rec, "written back", note);
      return 0;
    }
  }
  if (longThere && !longAsCopied) {
    HostPath edited;
    bool moved = false;
    if (!keepBeside(rec, edited, &moved))
      return failWriteBack(rec, "cannot keep the edited copy beside", rec.longHost.c_str(), errno);
    if (!moved && unlink(job.shortHost.c_str()) != 0) fail("cannot remove", job.shortHost.c_str(), errno);
    LogF("%s changed meanwhile; kept the edited copy as %s", rec.longHost.c_str(), edited.c_str());
    Text<4200> how;
    how.appendCut("conflict: ");
    how.appendCut(edited.view());
    finish(rec, how.view());
    return 0;
  }
  rec.state = CopyState::Writing;
  if (!WriteRecord(job.record.c_str(), rec))
    return failWriteBack(rec, "cannot record the write-back in", job.record.c_str(), errno);
  StepPoint("writing");
  // The copy itself takes the long file's place where it can (one rename, so
  // the user waits for no second copy); else, on another file system, it is
  // copied over the long file and then removed. What else stops the rename
  // (no permission, a read-only or full file system, an I/O error) would
  // stop a copy too.
  const char* modeFrom = longThere ? rec.longHost.c_str() : nullptr;
  bool moved = MoveOver(job.shortHost.c_str(), rec.longHost.c_str(), modeFrom);
  if (int err = errno; !moved && !exists(job.shortHost.c_str())) {
    // Moved, but its folder not flushed: the edit is in the long file.
    Text<4095> why, how;
    why.appendCut("cannot flush the folder of ");
    why.appendCut(rec.longHost.view());
    why.appendCut(": ");
    why.appendCut(std::strerror(err));
    givenUpText(why.c_str(), nullptr, rec.longHost.view(), how);
    fail("cannot flush the folder of", rec.longHost.c_str(), err);
    finish(rec, how.view());
    return 1;
  }
  if (!moved && errno != EXDEV) return failWriteBack(rec, "cannot write back to", rec.longHost.c_str(), errno);
  if (!moved && !CopyFileAtomic(job.shortHost.c_str(), rec.longHost.c_str(), modeFrom))
    return failWriteBack(rec, "cannot write back to", rec.longHost.c_str(), errno);
  StepPoint("written");
  if (!moved && unlink(job.shortHost.c_str()) != 0) fail("cannot remove", job.shortHost.c_str(), errno);
  StepPoint("removed");
  LogF("wrote %s back to %s", job.shortHost.c_str(), rec.longHost.c_str());
  finishNoted(rec, "written back", note);
  return 0;
}

// Brings the short path's recorded work to its end, whatever step it was
// stopped at: an interrupted copy is undone, a copy in place is written
// back, a write-back stopped half-way is finished.
int settle(CopyRecord& rec, std::string_view note) {
  if (rec.state != CopyState::Same && finishGivenUp(rec)) return 1;
  bool shortThere = exists(job.shortHost.c_str());
  switch (rec.state) {
    case CopyState::Same:
      LogF("%s was worked on in place", job.shortHost.c_str());
      outcome(rec.ticket.view(), "in place");
      unlink(job.record.c_str());
      return 0;
    case CopyState::Copied:
      if (shortThere) return writeBack(rec, note);
      if (!exists(rec.tmp.c_str())) {
        LogF("the copy %s of %s was removed before its write-back", job.shortHost.c_str(), rec.longHost.c_str());
        finishNoted(rec, "unchanged", note);
        return 0;
      }
      [[fallthrough]];
    case CopyState::Copying:
      unlink(rec.tmp.c_str());
      LogF("undid the interrupted copy of %s to %s", rec.longHost.c_str(), job.shortHost.c_str());
      finish(rec, "copy failed: the copy was interrupted");
      return 0;
    case CopyState::Removing:
    case CopyState::Writing:
      if (shortThere) return writeBack(rec, note);
      if (rec.state == CopyState::Removing) {
        finishNoted(rec, "unchanged", note);
      } else {
        finishNoted(rec, "written back", note);
      }
      return 0;
  }
  return 0;
}

// Ends a staging that does not go on: its outcome, no record of it, nothing
// of ours left at the short path (tmp, when given, is removed), the displaced
// file back, the daemon woken to see it.
void endStaging(const char* tmp, std::string_view how) {
  if (tmp) unlink(tmp);
  CopyRecord rec;
  if (ReadRecord(job.record.c_str(), &rec) && rec.ticket == job.ticket.view()) unlink(job.record.c_str());
  outcome(job.ticket.view(), how);
  restoreDisplaced();
  WakeDaemon();
}

// A staging that cannot be done, ended with "copy failed: WHY PATH: ERROR".
// Always 1.
int failStaging(const char* tmp, const char* why, const char* path, int err) {
  Text<4200> how;
  how.appendCut("copy failed: ");
  how.appendCut(why);
  how.appendCut(" ");
  how.appendCut(path);
  if (err) {
    how.appendCut(": ");
    how.appendCut(std::strerror(err));
  }
  endStaging(tmp, how.view());
  return fail(why, path, err);
}

// Copies the long file to tmp, again while it changed during the copy, and
// gives the copy the long file's modification time.
bool copyLong(const char* tmp, CopyRecord& rec) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (stat(job.longHost.c_str(), &st) != 0) return false;
    rec.longStamp = StampFromStat(st);
    if (!CopyInto(job.longHost.c_str(), tmp, st.st_mode, &rec.size, &rec.sum)) return false;
    FileStamp after;
    if (!StampOf(job.longHost.c_str(), &after)) return false;
    if (!(after == rec.longStamp)) {
      unlink(tmp);
      continue;
    }
    // The copy shows the long file's time, as a copy that keeps times would.
    // A program's write then always changes it, which is what the quick check
    // at write-back relies on; a long file written just now leaves no such
    // margin, and its write-back is decided by the sum.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, tmp, times, 0) != 0 || !StampOf(tmp, &rec.copyStamp)) return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    rec.quick = now.tv_sec - st.st_mtim.tv_sec > 2;
    return true;
  }
  errno = EAGAIN;
  return false;
}

// Makes the short path free for the copy. A file there is the long file
// itself (*same: recorded, nothing to copy), a file in use by another request
// (the staging is refused), or a stranger's, which is moved aside. 0 when the
// staging goes on (or *same), else the staging's exit code.
int clearShort(CopyRecord& rec, const struct stat& longStat, bool* same) {
  *same = false;
  struct stat ss;
  if (lstat(job.shortHost.c_str(), &ss) != 0) return 0;
  if (stat(job.shortHost.c_str(), &ss) == 0 && sameFile(ss, longStat)) {
    rec.state = CopyState::Same;
    if (!WriteRecord(job.record.c_str(), rec))
      return failStaging(nullptr, "cannot record the staging in", job.record.c_str(), errno);
    LogF("%s is its own short path; nothing to copy", job.longHost.c_str());
    *same = true;
    WakeDaemon();
    return 0;
  }
  HostPath whose;
  if (inUse(job.shortHost.c_str(), whose)) {
    Text<4200> how;
    how.appendCut("refused: the short name ");
    how.appendCut(job.shortDos.view());
    how.appendCut(" is taken by a file in use by another request");
    endStaging(nullptr, how.view());
    return fail("short name taken by a file in use:", job.shortHost.c_str(), 0);
  }
  HostPath moved;
  if (!displace(job.shortHost.c_str(), true, moved))
    return failStaging(nullptr, "cannot move aside", job.shortHost.c_str(), errno);
  return 0;
}

// Puts the file that job.longHost names, every link on the way followed, in
// its place. False with errno set when it cannot be found.
bool resolveLong() {
  static char real[PATH_MAX];
  if (!realpath(job.longHost.c_str(), real)) return false;
  if (!job.longHost.assign(real)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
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
int stageAgain(const CopyRecord& old) {
  struct stat st;
  switch (old.state) {
    case CopyState::Same:
      LogF("%s is staged again; it is still its own short path", job.shortHost.c_str());
      WakeDaemon();
      return 0;
    case CopyState::Copied:
      if (lstat(job.shortHost.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        LogF("%s is staged again; its copy %s is in place", job.longHost.c_str(), job.shortHost.c_str());
        WakeDaemon();
        return 0;
      }
      if (lstat(job.shortHost.c_str(), &st) == 0) return kSettleFirst;
      [[fallthrough]];
    case CopyState::Copying:
      unlink(old.tmp.c_str());
      unlink(job.record.c_str());
      LogF("undid the interrupted copy of %s to %s; copying it again", job.longHost.c_str(), job.shortHost.c_str());
      return kCopyAfresh;
    case CopyState::Removing:
    case CopyState::Writing:
      break;
  }
  return kSettleFirst;
}

int doStage() {
  Text<4095> already;
  if (ReadOutcome(job.ticket.view(), already)) {
    LogF("the staging of %s was given up before it began; nothing copied", job.shortHost.c_str());
    return 1;
  }
  CopyRecord old;
  int again = kCopyAfresh;
  bool sameRequest = false;
  if (ReadRecord(job.record.c_str(), &old)) {
    sameRequest = old.ticket == job.ticket.view();
    again = sameRequest ? stageAgain(old) : kSettleFirst;
    if (again >= 0) return again;
  }
  if (again == kSettleFirst) {
    if (old.state == CopyState::Copied && exists(job.shortHost.c_str()))
      LogF("%s is an earlier copy never written back; writing it back first", job.shortHost.c_str());
    Ticket oldTicket;
    Text<512> note;
    if (!ReadWriteBack(job.shortOem.view(), oldTicket, note) || !(oldTicket == old.ticket)) note.clear();
    // A write-back that cannot be done ends its own request and frees the
    // short path all the same.
    if (settle(old, note.view()) != 0 && exists(job.record.c_str()))
      return failStaging(nullptr, "cannot finish the earlier copy at", job.shortHost.c_str(), 0);
    // The request's own write-back was under way: its program ran, and the
    // write-back just finished it.
    if (sameRequest) return 0;
  }

  // After the record had its say: an interrupted copy's file tells it apart.
  sweepTemps(nullptr);

  // A long path that is a link, or runs through one, stands for the file it
  // names: that file is copied, recorded and later written back, and the
  // link stays a link.
  if (!resolveLong()) return failStaging(nullptr, "cannot read", job.longHost.c_str(), errno);
  struct stat ls;
  if (stat(job.longHost.c_str(), &ls) != 0) return failStaging(nullptr, "cannot read", job.longHost.c_str(), errno);
  if (S_ISDIR(ls.st_mode)) return failStaging(nullptr, "is a directory:", job.longHost.c_str(), 0);
  if (!S_ISREG(ls.st_mode)) return failStaging(nullptr, "is not a regular file:", job.longHost.c_str(), 0);

  CopyRecord rec;
  rec.ticket = job.ticket;
  rec.owner = SelfOwner();
  if (!rec.longHost.assign(job.longHost.view())) return failStaging(nullptr, "path too long:", job.longHost.c_str(), 0);

  bool same = false;
  if (int rc = clearShort(rec, ls, &same); rc != 0 || same) return rc;
  StepPoint("locked");
  if (!TempFor(job.shortHost.c_str(), rec.tmp))
    return failStaging(nullptr, "no temporary file for", job.shortHost.c_str(), errno);
  rec.state = CopyState::Copying;
  if (!WriteRecord(job.record.c_str(), rec))
    return failStaging(nullptr, "cannot record the staging in", job.record.c_str(), errno);
  if (!copyLong(rec.tmp.c_str(), rec)) return failStaging(rec.tmp.c_str(), "cannot copy", job.longHost.c_str(), errno);
  StepPoint("copied");
  rec.state = CopyState::Copied;
  if (!WriteRecord(job.record.c_str(), rec))
    return failStaging(rec.tmp.c_str(), "cannot record the copy in", job.record.c_str(), errno);
  StepPoint("recorded");
  for (int tries = 0; tries < 3; ++tries) {
    // Never over a file: one that showed up meanwhile is dealt with first.
    if (RenameNoReplace(rec.tmp.c_str(), job.shortHost.c_str())) {
      StepPoint("placed");
      LogF("copied %s to %s", job.longHost.c_str(), job.shortHost.c_str());
      WakeDaemon();
      return 0;
    }
    if (errno != EEXIST) return failStaging(rec.tmp.c_str(), "cannot put the copy at", job.shortHost.c_str(), errno);
    if (int rc = clearShort(rec, ls, &same); rc != 0 || same) {
      unlink(rec.tmp.c_str());
      return rc;
    }
  }
  return failStaging(rec.tmp.c_str(), "the short path keeps being taken:", job.shortHost.c_str(), 0);
}

// /L for the short path of job: the record, and the daemon's note of the
// write-back it issued, decide.
int writeBackStep() {
  Ticket issued;
  Text<512> note;
  bool haveNote = ReadWriteBack(job.shortOem.view(), issued, note);
  CopyRecord rec;
  bool haveRecord = ReadRecord(job.record.c_str(), &rec);
  if (haveNote && haveRecord && !(rec.ticket == issued.view())) {
    // A later staging of this short path finished that request first.
    LogF("the copy at %s was written back before; nothing to do", job.shortHost.c_str());
    ForgetWriteBack(job.shortOem.view());
    return 0;
  }
  if (!haveRecord) {
    if (!haveNote && exists(job.shortHost.c_str())) {
      // Not a copy of ours: keep it, never write it over a long file.
      HostPath moved;
      if (!displace(job.shortHost.c_str(), false, moved)) return 1;
      LogF("%s was not made by a staging; kept it aside", job.shortHost.c_str());
      return 0;
    }
    LogF("no copy at %s to write back", job.shortHost.c_str());
    // The request got no copy: its staging was stopped before one was made.
    if (haveNote) outcome(issued.view(), "copy failed: the copy was interrupted");
    restoreDisplaced();
    ForgetWriteBack(job.shortOem.view());
    return 0;
  }
  int rc = settle(rec, haveNote ? note.view() : std::string_view());
  if (!exists(job.record.c_str())) ForgetWriteBack(job.shortOem.view());  // the request has its outcome
  return rc;
}

int doWriteBack() {
  int rc = writeBackStep();
  resolveLong();  // the temporary files of a write-back lie beside the file the link names
  // After the record had its say: an interrupted copy's file tells it apart.
  sweepTemps(job.longHost.c_str());
  ForgetDeadStagingMark(job.shortOem.view());
  SweepRun();  // what is done is pruned
  return rc;
}

// The ticket of the request that this staging serves: the one the daemon
// staged, in any slot, for this short path and long path, else one of its
// own (a staging run by hand).
void findTicket() {
  for (unsigned k = 1; k <= 9; ++k) {
    StagedRequest staged;
    if (ReadStaged(k, &staged) && servesThisJob(staged)) {
      job.ticket = staged.ticket;
      return;
    }
  }
  NewTicket("K", RealTimeNs(), job.ticket);
}

int hub(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view mode(argv[0]);
  bool stage = mode == "/K" || mode == "/k";
  bool back = mode == "/L" || mode == "/l";
  if (!stage && !back) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // /K: the words before the last argument, joined by single blanks, are the
  // long path. /L: the long path is one argument.
  job.longDos.clear();
  for (int i = 1; i < argc - 1; ++i) {
    if ((i > 1 && !job.longDos.append(' ')) || !job.longDos.append(argv[i]))
      return fail("path too long:", argv[i], 0);
  }
  if (!job.shortDos.assign(argv[argc - 1])) return fail("path too long:", argv[argc - 1], 0);
  if (!toOem(job.longDos.view(), job.longOem) || !toOem(job.shortDos.view(), job.shortOem))
    return fail("cannot map", job.longDos.c_str(), 0);
  if (DosToHost(job.longOem.view(), OemCodePage(), job.longHost) != 0)
    return fail("cannot map", job.longDos.c_str(), 0);
  if (DosToHost(job.shortOem.view(), OemCodePage(), job.shortHost) != 0)
    return fail("cannot map", job.shortDos.c_str(), 0);
  if (!RunName(kRunCopies, job.shortOem.view(), ".rec", job.record) ||
      !RunName(kRunCopies, job.shortOem.view(), ".displaced", job.displacedNote) ||
      !RunName(kRunCopies, job.shortOem.view(), ".keep", job.keepNote) ||
      !RunName(kRunLocks, job.shortOem.view(), ".lock", job.lockPath))
    return fail("cannot use the run directory for", job.shortDos.c_str(), errno);
  if (stage) {
    findTicket();
    MarkStagingStarted(job.ticket.view(), job.shortOem.view());
  }
  int lock = lockFile(job.lockPath.c_str());
  if (lock < 0) {
    if (stage) {
      int rc = failStaging(nullptr, "the short path stayed locked:", job.lockPath.c_str(), errno);
      ForgetStagingMark(job.shortOem.view());
      return rc;
    }
    return fail("cannot lock", job.lockPath.c_str(), errno);
  }
  gPhase = stage ? "copy" : "back";
  if (RunName(kRunCopies, job.shortOem.view(), ".progress", gProgressPath)) SetCopyProgress(reportProgress);
  int rc = stage ? doStage() : doWriteBack();
  SetCopyProgress(nullptr);
  unlink(gProgressPath.c_str());
  // The mark only tells the daemon that a staging is under way; from here on
  // the record or the outcome does.
  if (stage) ForgetStagingMark(job.shortOem.view());
  close(lock);
  return rc;
}

int keld() {
  HostPath win, self, daemon;
  if (!WindowsDir(win)) return fail("no Windows directory in the prefix", "", 0);
  if (chdir(win.c_str()) != 0) return fail("cannot change to", win.c_str(), errno);
  if (!SelfDir(self)) return fail("cannot find my own directory", "", errno);
  if (!getenv("COMSPEC")) {
    HostPath comspec = self;
    if (!comspec.append("/cmd") || setenv("COMSPEC", comspec.c_str(), 1) != 0)
      return fail("cannot set COMSPEC", "", errno);
  }
  daemon = self;
  if (!daemon.append("/keldmn")) return fail("path too long:", self.c_str(), 0);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int attempt = 0; attempt < 3; ++attempt) {
    char* argv[] = {const_cast<char*>("keldmn"), nullptr};
    SpawnSpec spec;
    spec.path = daemon.c_str();
    spec.argv = argv;
    spec.outputToLog = true;
    spec.stdinDevNull = true;
    pid_t pid = 0;
    if (SpawnProcess(spec, &pid) != 0) return fail("cannot start", daemon.c_str(), errno);
    unsigned term = 0, result = 0;
    if (!WaitChild(pid, &term, &result)) return fail("lost the daemon", daemon.c_str(), errno);
    if (term != 0 || result != 255) return term ? 1 : static_cast<int>(result);
    // "A daemon runs": fine if one does; if it was only closing, start again.
    usleep(200 * 1000);
    if (DaemonRuns(nullptr)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 2) break;
    LogLine("the daemon that answered was closing; starting keldmn again");
  }
  return 1;
}

}  // namespace

int KelcopyMain(int argc, char** argv) {
  LogSetProgram("kelcopy");
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[2]) == "--help") {
    std::string_view script(argv[1]);
    if (script == "hub" || script == "keld") {
      std::fputs(script == "hub" ? kHubUsage : kKeldUsage, stdout);
      return 0;
    }
  }
  if (argc >= 2 && std::string_view(argv[1]) == "hub") return hub(argc - 2, argv + 2);
  if (argc == 2 && std::string_view(argv[1]) == "keld") return keld();
  std::fputs(kUsage, stderr);
  return 2;
}
