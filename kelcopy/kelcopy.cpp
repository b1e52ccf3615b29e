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
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "kelcopy/copyfile.h"
#include "platform/codepage.h"
#include "platform/drives.h"
#include "platform/hostlog.h"
#include "platform/names.h"
#include "platform/prefix.h"
#include "platform/spawn.h"
#include "platform/text.h"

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
  DosText longDos, shortDos;
  HostPath longHost, shortHost;
  HostPath record, displacedNote, lockPath;
};
Job job;

// Fails with a message on standard error and in the log.
int fail(const char* what, const char* path, int err) {
  std::fprintf(stderr, "kelcopy: %s %s: %s\n", what, path, err ? std::strerror(err) : "failed");
  LogF("%s %s: %s", what, path, err ? std::strerror(err) : "failed");
  return 1;
}

// Maps a DOS path given in UTF-8 to its host path.
bool mapDos(std::string_view utf8, HostPath& out) {
  Text<1024> oem;
  if (!EncodeFromUtf8(OemCodePage(), utf8, oem)) return false;
  return DosToHost(oem.view(), OemCodePage(), out) == 0;
}

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Takes the lock of one short path, waiting up to 60 seconds, so a
// write-back and the next staging of the same slot never interleave.
int lockShort(const char* lockPath) {
  int fd = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  for (int i = 0; i < 600; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    usleep(100 * 1000);
  }
  close(fd);
  return -1;
}

// Moves a file that is not a copy of ours out of the way, into
// run/displaced/, and notes where, so it can be put back.
bool displace(const char* path, std::string_view shortDos, bool noteForReturn) {
  HostPath dest;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%ld.%d", static_cast<long>(time(nullptr)), getpid());
  if (!RunName("displaced", shortDos, stamp, dest)) return false;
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

// Puts a displaced file back at the short path once the copy is gone.
void restoreDisplaced() {
  Text<4095> where;
  if (!ReadSmallFile(job.displacedNote.c_str(), where)) return;
  if (exists(job.shortHost.c_str())) return;  // a copy is still there; keep the note
  if (rename(where.c_str(), job.shortHost.c_str()) == 0) {
    LogF("put %s back at %s", where.c_str(), job.shortHost.c_str());
    unlink(job.displacedNote.c_str());
  } else {
    fail("cannot put back", where.c_str(), errno);
  }
}

// The name beside the long file that keeps an edited copy when the long file
// changed meanwhile: "<stem> (edited YYYYMMDD-HHMMSS)<ext>".
bool editedName(const char* longHost, HostPath& out) {
  std::string_view l(longHost);
  std::size_t slash = l.rfind('/');
  std::size_t dot = l.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) || dot == slash + 1)
    dot = l.size();
  char stamp[40];
  time_t now = time(nullptr);
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return false;
  std::strftime(stamp, sizeof stamp, " (edited %Y%m%d-%H%M%S)", &tmv);
  out.clear();
  return out.append(l.substr(0, dot)) && out.append(stamp) && out.append(l.substr(dot));
}

// Writes the short copy back by the rules: unchanged copies are only
// removed; a long file changed since the copy keeps the edited copy beside
// it; otherwise the long file is replaced atomically, keeping its mode.
int writeBack(const CopyRecord& rec) {
  FileSum now;
  if (!SumFile(job.shortHost.c_str(), &now)) return fail("cannot read", job.shortHost.c_str(), errno);
  if (now.size == rec.copied.size && now.sum == rec.copied.sum) {
    if (unlink(job.shortHost.c_str()) != 0) return fail("cannot remove", job.shortHost.c_str(), errno);
    LogF("%s unchanged; removed the copy %s", rec.longHost.c_str(), job.shortHost.c_str());
    WriteOutcome(job.shortDos.view(), "unchanged");
    return 0;
  }
  FileSum longNow;
  bool longThere = SumFile(rec.longHost.c_str(), &longNow);
  if (longThere && (longNow.size != rec.copied.size || longNow.sum != rec.copied.sum)) {
    HostPath edited;
    if (!editedName(rec.longHost.c_str(), edited)) return fail("name too long beside", rec.longHost.c_str(), 0);
    if (!CopyFileAtomic(job.shortHost.c_str(), edited.c_str(), nullptr))
      return fail("cannot keep the edited copy as", edited.c_str(), errno);
    unlink(job.shortHost.c_str());
    LogF("%s changed meanwhile; kept the edited copy as %s", rec.longHost.c_str(), edited.c_str());
    Text<4200> outcome;
    outcome.appendCut("conflict: edited copy kept as ");
    outcome.appendCut(edited.view());
    WriteOutcome(job.shortDos.view(), outcome.view());
    return 0;
  }
  if (!CopyFileAtomic(job.shortHost.c_str(), rec.longHost.c_str(), longThere ? rec.longHost.c_str() : nullptr))
    return fail("cannot write back to", rec.longHost.c_str(), errno);
  if (unlink(job.shortHost.c_str()) != 0) return fail("cannot remove", job.shortHost.c_str(), errno);
  LogF("wrote %s back to %s", job.shortHost.c_str(), rec.longHost.c_str());
  WriteOutcome(job.shortDos.view(), "written back");
  return 0;
}

// /L for the short path of job: what the record says decides.
int doWriteBack(bool fromStaging) {
  if (!exists(job.shortHost.c_str())) {
    unlink(job.record.c_str());
    if (!fromStaging) LogF("no copy at %s to write back", job.shortHost.c_str());
    restoreDisplaced();
    return 0;
  }
  CopyRecord rec;
  if (!ReadRecord(job.record.c_str(), &rec)) {
    // Not a copy of ours: keep it, never write it over a long file.
    if (!displace(job.shortHost.c_str(), job.shortDos.view(), false)) return 1;
    LogF("%s was not made by a staging; kept it aside", job.shortHost.c_str());
    return 0;
  }
  int rc = writeBack(rec);
  if (rc != 0) return rc;
  unlink(job.record.c_str());
  restoreDisplaced();
  return 0;
}

int doStage() {
  if (exists(job.shortHost.c_str())) {
    CopyRecord old;
    if (ReadRecord(job.record.c_str(), &old)) {
      LogF("%s is an earlier copy never written back; writing it back first", job.shortHost.c_str());
      if (doWriteBack(true) != 0) return 1;
    } else if (!displace(job.shortHost.c_str(), job.shortDos.view(), true)) {
      return 1;
    }
  }
  CopyRecord rec;
  if (!rec.longHost.assign(job.longHost.view())) return fail("path too long:", job.longHost.c_str(), 0);
  if (!SumFile(job.longHost.c_str(), &rec.copied)) return fail("cannot read", job.longHost.c_str(), errno);
  if (!CopyFileAtomic(job.longHost.c_str(), job.shortHost.c_str(), nullptr))
    return fail("cannot copy to", job.shortHost.c_str(), errno);
  // Record what was copied; should the content have changed while copying,
  // the sum of the copy is what the write-back compares against.
  if (!SumFile(job.shortHost.c_str(), &rec.copied) || !WriteRecord(job.record.c_str(), rec)) {
    int err = errno;
    unlink(job.shortHost.c_str());
    return fail("cannot record the copy", job.record.c_str(), err);
  }
  LogF("copied %s to %s", job.longHost.c_str(), job.shortHost.c_str());
  return 0;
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
  if (!mapDos(job.longDos.view(), job.longHost)) return fail("cannot map", job.longDos.c_str(), 0);
  if (!mapDos(job.shortDos.view(), job.shortHost)) return fail("cannot map", job.shortDos.c_str(), 0);
  if (!RunName("copies", job.shortDos.view(), ".rec", job.record) ||
      !RunName("copies", job.shortDos.view(), ".displaced", job.displacedNote) ||
      !RunName("locks", job.shortDos.view(), ".lock", job.lockPath))
    return fail("cannot use the run directory for", job.shortDos.c_str(), errno);
  int lock = lockShort(job.lockPath.c_str());
  if (lock < 0) return fail("cannot lock", job.lockPath.c_str(), errno);
  int rc = stage ? doStage() : doWriteBack(false);
  close(lock);
  return rc;
}

// Whether a daemon of this prefix holds its lock.
bool daemonRuns() {
  HostPath lock;
  if (!RunDir(lock) || !lock.append("/KELDMN.lock")) return false;
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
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
    if (daemonRuns()) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 2) break;
    LogLine("the daemon that answered was closing; starting keldmn again");
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
