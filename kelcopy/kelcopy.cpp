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
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "journal/journal.h"
#include "journal/retention.h"
#include "kelcopy/job.h"
#include "kelcopy/kelcopy.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefixnames.h"

using namespace kelcopy;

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

bool ToOem(std::string_view utf8, DosText& oem) { return EncodeFromUtf8(OemCodePage(), utf8, oem); }

int Hub(int argc, char** argv) {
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
  gJob.longDos.clear();
  for (int i = 1; i < argc - 1; ++i) {
    if ((i > 1 && !gJob.longDos.append(' ')) || !gJob.longDos.append(argv[i]))
      return Fail("path too long:", argv[i], 0);
  }
  if (!gJob.shortDos.assign(argv[argc - 1])) return Fail("path too long:", argv[argc - 1], 0);
  if (!ToOem(gJob.longDos.view(), gJob.longOem) || !ToOem(gJob.shortDos.view(), gJob.shortOem))
    return Fail("cannot map", gJob.longDos.c_str(), 0);
  if (DosToHost(gJob.longOem.view(), OemCodePage(), gJob.longHost) != 0)
    return Fail("cannot map", gJob.longDos.c_str(), 0);
  if (DosToHost(gJob.shortOem.view(), OemCodePage(), gJob.shortHost) != 0)
    return Fail("cannot map", gJob.shortDos.c_str(), 0);
  if (!RunName(kRunCopies, gJob.shortOem.view(), ".rec", gJob.record) ||
      !RunName(kRunCopies, gJob.shortOem.view(), ".displaced", gJob.displacedNote) ||
      !RunName(kRunCopies, gJob.shortOem.view(), ".keep", gJob.keepNote) ||
      !RunName(kRunLocks, gJob.shortOem.view(), ".lock", gJob.lockPath))
    return Fail("cannot use the run directory for", gJob.shortDos.c_str(), errno);
  if (stage) {
    FindTicket();
    MarkStagingStarted(gJob.ticket.view(), gJob.shortOem.view());
  } else if (Text<512> note; !ReadWriteBack(gJob.shortOem.view(), gJob.ticket, note)) {
    // The request this write-back was started for, as the daemon noted it
    // before the start (none: run by hand, for whatever the record holds).
    gJob.ticket.clear();
  }
  int lock = LockWait(gJob.lockPath.c_str());
  if (lock < 0) {
    if (stage) {
      int rc = FailStaging(nullptr, "the short path stayed locked:", gJob.lockPath.c_str(), errno);
      ForgetStagingMark(gJob.shortOem.view());
      return rc;
    }
    return Fail("cannot lock", gJob.lockPath.c_str(), errno);
  }
  StartProgress(stage);
  int rc = stage ? DoStage() : DoWriteBack();
  StopProgress();
  // The mark only tells the daemon that a staging is under way; from here on
  // the record or the outcome does.
  if (stage) ForgetStagingMark(gJob.shortOem.view());
  close(lock);  // a lock file: closing it only lets go of the flock (past the seam)
  return rc;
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
  if (argc >= 2 && std::string_view(argv[1]) == "hub") return Hub(argc - 2, argv + 2);
  if (argc == 2 && std::string_view(argv[1]) == "keld") return Keld();
  std::fputs(kUsage, stderr);
  return 2;
}
