// kelcopy/keep.cpp - what a write-back keeps when it cannot put the
// edit into the long file: an edited copy beside a long file that changed
// meanwhile, or whatever the program left, moved into run/kept/.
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
#include "kelcopy/job.h"
#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefixnames.h"

namespace kelcopy {

namespace {

// The n-th name beside the long file for an edited copy kept because the long
// file changed meanwhile: "<stem> (edited YYYYMMDD-HHMMSS)<ext>", from the
// second on "<stem> (edited YYYYMMDD-HHMMSS N)<ext>".
bool EditedName(const char* longHost, const char* stamp, unsigned n, HostPath& out) {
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

// The n-th place (n from 1) in run/kept/ for what a write-back that cannot
// be done keeps of the request of rec: "TICKET <long file's base name>",
// from the second on "TICKET-N <name>".
bool KeptName(const CopyRecord& rec, unsigned n, HostPath& out) {
  if (!RunDir(out) || !out.append('/') || !out.append(kKeptDir)) return false;
  if (CurrentFileSeam().mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::string_view l = rec.longHost.view();
  char num[16] = "";
  if (n > 1) std::snprintf(num, sizeof num, "-%u", n);
  return out.append('/') && out.append(rec.ticket.view()) && out.append(num) && out.append(' ') &&
         out.append(l.substr(l.rfind('/') + 1));
}

// Moves what is at the short path, as it is (a link as a link), to kept,
// never over a file. False with errno set (EEXIST: kept is taken).
bool MoveAsItIs(const struct stat& st, const char* kept) {
  if (RenameNoReplace(gJob.shortHost.c_str(), kept)) return true;
  if (errno != EXDEV) return !Exists(gJob.shortHost.c_str()) && Exists(kept);  // there, its folder not flushed
  if (S_ISREG(st.st_mode)) return CopyAndVerify(gJob.shortHost.c_str(), kept);
  if (S_ISLNK(st.st_mode)) {
    // To another file system: a link is made again there.
    static char target[PATH_MAX];
    ssize_t n = readlink(gJob.shortHost.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    // symlink is past the seam: only a link the program left takes this way.
    return symlink(target, kept) == 0 && CurrentFileSeam().unlink(gJob.shortHost.c_str()) == 0;
  }
  return false;
}

}  // namespace

// Keeps the edited copy beside the long file, which changed meanwhile, under
// the first free name of editedName: made with a rename that never replaces
// a file, so every kept copy holds its own edit. The copy itself moves there
// where it can (one file system, data flushed first); else a flushed copy of
// it does and the copy stays for the caller to remove. kept receives the
// name. False with errno set, nothing made.
bool KeepBeside(const CopyRecord& rec, HostPath& kept, bool* moved) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tmv;
  if (!localtime_r(&now, &tmv) || std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv) == 0) return false;
  HostPath dir, from;
  DirOf(rec.longHost.c_str(), dir);
  struct stat ds, ss;
  if (stat(dir.c_str(), &ds) != 0 || lstat(gJob.shortHost.c_str(), &ss) != 0) return false;
  *moved = ds.st_dev == ss.st_dev;
  if (*moved) {
    if (!FlushFile(gJob.shortHost.c_str())) return false;
    from = gJob.shortHost;
  } else {
    std::uint64_t size = 0, sum = 0;
    if (!TempFor(rec.longHost.c_str(), from) ||
        !CopyInto(gJob.shortHost.c_str(), from.c_str(), ss.st_mode, &size, &sum))
      return false;
  }
  for (unsigned n = 1; n < 1000; ++n) {
    if (!EditedName(rec.longHost.c_str(), stamp, n, kept)) {
      errno = ENAMETOOLONG;
      break;
    }
    // The outcome is noted first: a run stopped after the move finishes the
    // request with it (FinishGivenUp) rather than finding the copy gone.
    Text<4095> how;
    how.appendCut("conflict: ");
    how.appendCut(kept.view());
    if (!WriteSmallFile(gJob.keepNote.c_str(), how.view())) break;
    if (RenameNoReplace(from.c_str(), kept.c_str())) return true;
    if (errno == EEXIST) continue;
    if (!Exists(from.c_str()) && Exists(kept.c_str())) return true;  // there, only its folder not flushed
    break;
  }
  int err = errno;
  if (!*moved) CurrentFileSeam().unlink(from.c_str());
  errno = err;
  return false;
}

// What the program left at the short path when it is not a regular file
// with one name, which is all a write-back takes (a link is never followed,
// a file with a second name may be another file's); nullptr when it is one.
const char* StrangeKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "something other than a file";
  if (st.st_nlink != 1) return "a file with a second name";
  return nullptr;
}

// The outcome of a write-back given up: why (nullptr: the program left
// something else than a file, of kind strange) and where it is kept.
void GivenUpText(const char* why, const char* strange, std::string_view where, Text<4095>& how) {
  how.assign("write-back failed: ");
  if (strange) {
    how.appendCut("the program left ");
    how.appendCut(strange);
    how.appendCut(" at ");
    how.appendCut(gJob.shortDos.view());
    how.appendCut(", not a file; it is kept as ");
  } else {
    how.appendCut(why);
    how.appendCut("; the edit is kept in ");
  }
  how.appendCut(where);
}

// Ends a write-back that cannot be done with one outcome: what is at the
// short path is moved as it is into run/kept/ (the outcome is noted first,
// so a step killed on the way is finished by the next); where it cannot be
// moved it stays, and the outcome names the short path. No record is left,
// the displaced file is put back where the short path is free. Always 1.
int GiveUp(const CopyRecord& rec, const char* why, const char* strange) {
  Text<4095> how;
  struct stat st;
  bool moved = false;
  for (unsigned n = 1; n < 100 && lstat(gJob.shortHost.c_str(), &st) == 0; ++n) {
    HostPath kept;
    if (!KeptName(rec, n, kept)) break;
    GivenUpText(why, strange, kept.view(), how);
    if (!WriteSmallFile(gJob.keepNote.c_str(), how.view())) break;
    StepPoint(Step::Keeping);
    if (MoveAsItIs(st, kept.c_str())) {
      moved = true;
      StepPoint(Step::Kept);
      break;
    }
    if (errno != EEXIST) break;
  }
  if (!moved) GivenUpText(why, strange, gJob.shortHost.view(), how);
  LogF("%s: %s", gJob.shortHost.c_str(), how.c_str());
  std::fprintf(stderr, "kelcopy: %s\n", how.c_str());
  Finish(rec, how.view());
  return 1;
}

// A write-back of the edited copy that cannot be done, for why (what, path
// and the error): the copy is kept whole in run/kept/ and the outcome says
// why and where. Always 1.
int FailWriteBack(const CopyRecord& rec, const char* what, const char* path, int err) {
  Text<4095> why;
  why.appendCut(what);
  why.appendCut(" ");
  why.appendCut(path);
  why.appendCut(": ");
  why.appendCut(std::strerror(err));
  return GiveUp(rec, why.c_str(), nullptr);
}

// A write-back that was given up and stopped before its outcome: once what
// it kept is out of the short path, its noted outcome ends the request.
// True when it did.
bool FinishGivenUp(const CopyRecord& rec) {
  Text<4095> how;
  if (!ReadSmallFile(gJob.keepNote.c_str(), how)) return false;
  if (Exists(gJob.shortHost.c_str())) {
    CurrentFileSeam().unlink(gJob.keepNote.c_str());  // still there: the write-back starts again
    return false;
  }
  Finish(rec, how.view());
  return true;
}

}  // namespace kelcopy
