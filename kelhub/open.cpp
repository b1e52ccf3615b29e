// kelhub/open.cpp - kelhub open: checks the program and the file, files the
// request by kel's rules under the slot file's lock (so it knows the slot it
// went into), starts the daemon start script as kel does and, with --wait,
// waits for the request's outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "daemon/request.h"
#include "journal/journal.h"
#include "kelhub/kelhub.h"
#include "kelhub/notify.h"
#include "kelhub/standin.h"
#include "kelhub/target.h"
#include "kelhub/wine.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/oserr.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "slotfile/linetable.h"
#include "slotfile/runerror.h"

namespace {

// How often open --wait looks for a free slot.
constexpr unsigned kSlotPollMs = 100;

int CheckProgram(const char* arg, Target& t) {
  if (int rc = ResolveTarget(arg, kBadProgram, "no such program:", t)) return rc;
  struct stat st;
  if (stat(t.host.c_str(), &st) != 0)
    return Fail(kBadProgram, "no such program: %s: %s", t.host.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return Fail(kBadProgram, "the program %s is %s, not a program file", t.host.c_str(), FileKind(st.st_mode));
  if (access(t.host.c_str(), X_OK) != 0)
    return Fail(kBadProgram, "the program %s is not executable: %s", t.host.c_str(), std::strerror(errno));
  return kOk;
}

int CheckFile(const char* arg, Target& t) {
  if (int rc = ResolveTarget(arg, kNoSuchFile, "no such file:", t, true)) return rc;
  struct stat st;
  if (stat(t.host.c_str(), &st) != 0)
    return Fail(kNoSuchFile, "no such file: %s: %s", t.host.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return Fail(kNotRegular, "%s is %s; only a regular file can be opened", t.host.c_str(), FileKind(st.st_mode));
  // Non-blocking, so a file that turned into a FIFO meanwhile cannot hang us.
  int fd = open(t.host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(kUnreadable, "cannot read %s: %s", t.host.c_str(), std::strerror(errno));
  close(fd);
  return kOk;
}

// Warns (the request is filed all the same) when the user cannot write the
// file: the write-back writes the file itself where it cannot rename over it
// (a folder the user may not change among those), so only the file's own
// permission may keep the program's edit from arriving.
void WarnUnwritable(const Target& file) {
  if (access(file.host.c_str(), W_OK) != 0)
    Fail(kOk, "warning: %s is not writable for you (%s); the program's edit may not be written back to it",
         file.host.c_str(), std::strerror(errno));
}

// A control character (U+0001 to U+001F, U+007F) in a path: the slot file is
// read line by line and kel splits its words there, so such a path would
// file another request than the one asked for, or keys of its own. Refused,
// naming the character and where it stands; 0 when there is none.
int RefuseControlCharacter(const char* what, std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    const char* name = c == '\t'   ? " (a tab)"
                       : c == '\n' ? " (a line feed)"
                       : c == '\r' ? " (a carriage return)"
                       : c == 0x7F ? " (delete)"
                                   : "";
    return Fail(kCannotCarry,
                "cannot file the request: the %s's path holds the control character U+%04X%s at byte %zu, which "
                "the slot file cannot carry; rename it without it",
                what, c, name, i + 1);
  }
  return kOk;
}

// Refuses what the request format cannot carry; what the daemon itself
// would refuse is its own rule (RequestRefusal).
const char* CheckRequest(std::string_view prog, std::string_view file, std::string_view request) {
  if (prog.find(' ') != std::string_view::npos) return "the program's path holds a blank";
  for (std::string_view p : {prog, file}) {
    if (p.find('\t') != std::string_view::npos) return "a path holds a tab";
    for (char c : p)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a path holds a control character";
    if (p.find('"') != std::string_view::npos) return "a path holds a double quote";
    if (p.find("  ") != std::string_view::npos) return "a path holds two blanks in a row";
    if (p.find(" \\") != std::string_view::npos || p.find("\\ ") != std::string_view::npos || p.back() == ' ' ||
        p.front() == ' ')
      return "a name in a path begins or ends with a blank";
  }
  if (request.size() > kMaxRequestLength) return "the request would be longer than 255 characters";
  return RequestRefusal(request, 1, nullptr);
}

// The request: the program, a blank and the file's DOS path, in double
// quotes when it holds a blank.
void BuildRequest(std::string_view prog, std::string_view file, Line& request) {
  request.clear();
  request.append(prog);
  request.append(' ');
  bool quote = file.find(' ') != std::string_view::npos;
  if (quote) request.append('"');
  request.append(file);
  if (quote) request.append('"');
}

// A failure of the slot file while the request is filed, in kelhub's words
// rather than the OS/2 tools' report; nothing was filed (the table is saved
// whole or not at all).
[[noreturn]] void SlotFileFailed(std::uint16_t number, ErrorSite /*site*/) {
  const unsigned code = number >= 32768 ? number - 32768u : number;
  HostPath win;
  WindowsDir(win);
  const char* why = code == ERROR_DISK_FULL           ? "the disk that holds it is full; free some space there"
                    : code == ERROR_LOCK_VIOLATION    ? "another program holds its lock; try again in a moment"
                    : code == ERROR_ACCESS_DENIED     ? "it may not be written (its folder or the file is not yours)"
                    : code == ERROR_BUFFER_OVERFLOW   ? "it is too large or a line of it too long; see kelhub status"
                    : code == ERROR_INVALID_PARAMETER ? "a value to be written holds a line end"
                                                      : "reading or writing it failed";
  Fail(kSlotFileFailed,
       "cannot file the request: the slot file in %s could not be updated (error %u): %s; nothing "
       "was filed",
       win.c_str(), code, why);
  std::fflush(nullptr);
  _exit(kSlotFileFailed);
}

// Where the file is in flight already: the slot (1..9) whose request names
// it, or 10 when a copy of it is being written back; 0 when nowhere. The
// line table is loaded.
int InFlight(const Target& file) {
  for (int n = 1; n <= 9; ++n) {
    char key[] = "App0";
    key[3] = static_cast<char>('0' + n);
    LineText v = keyValue(key, "");
    if (v.empty() || !NamesFile(RequestFile(v.view()), file)) continue;
    // A request whose outcome is recorded is over, though the daemon may not
    // have emptied its slot yet (a moment after a start that failed).
    StagedRequest note;
    Text<4095> how;
    if (ReadStaged(static_cast<unsigned>(n), &note) && note.request == v.view() && ReadOutcome(note.ticket.view(), how))
      continue;
    return n;
  }
  bool copying = false;
  EachRunFile(kRunCopies, [&](const HostPath& f) {
    CopyRecord rec;
    std::string_view name = f.view();
    copying = copying || (name.size() > 4 && name.substr(name.size() - 4) == ".rec" && ReadRecord(f.c_str(), &rec) &&
                          rec.longHost.view() == file.host.view());
  });
  return copying ? 10 : 0;
}

// Says the short path that the program of request, filed in slot, is
// given: the daemon forms it by the same rule.
void TellShortName(std::string_view request, int slot) {
  Text<62> shortPath;
  if (RequestRefusal(request, static_cast<unsigned>(slot), &shortPath)) return;
  Text<255> shown;
  DecodeToUtf8(OemCodePage(), shortPath.view(), shown);
  std::printf("the program is given %s\n", shown.c_str());
}

// The program of the request in slot (its file name, UTF-8) and since when
// it has been at work on it (" since HH:MM": its program's start, else the
// request's staging; empty before the daemon staged it). The line table is
// loaded.
void OpenSince(int slot, Text<1024>& program, char* since, std::size_t cap) {
  char key[] = "App0";
  key[3] = static_cast<char>('0' + slot);
  LineText v = keyValue(key, "");
  RequestProgram(v.view(), program);
  StagedRequest note;
  long long t = -1;
  if (ReadStaged(static_cast<unsigned>(slot), &note) && note.request == v.view()) {
    double started = note.state == RequestState::Running ? StartTimeSeconds(note.program.start) : -1;
    t = started >= 0 ? static_cast<long long>(started) : static_cast<long long>(note.timeNs / 1000000000u);
  }
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  if (t < 0 || !localtime_r(&tt, &tmv) || std::strftime(since, cap, " since %H:%M", &tmv) == 0) since[0] = '\0';
}

// Says where an earlier edit of the file lies that a failed write-back kept
// in run/kept/ ("TICKET NAME", NAME the long file's own name, its request's
// outcome naming it): the new request works on the file as it is, without it.
void TellKeptEdits(const Target& file) {
  std::string_view host = file.host.view();
  std::string_view base = host.substr(host.rfind('/') + 1);
  EachRunFile(kKeptDir, [&](const HostPath& f) {
    std::string_view name = f.view().substr(f.view().rfind('/') + 1);
    std::size_t blank = name.find(' ');
    Text<4095> how;
    if (blank == std::string_view::npos || name.substr(blank + 1) != base || !ReadOutcome(name.substr(0, blank), how))
      return;
    std::string_view h = how.view(), why, kept;
    if (!h.empty() && h.back() == '\n') h.remove_suffix(1);
    if (!KeptEditOf(h, &why, &kept) || kept != f.view()) return;
    Text<4200> q;
    std::printf("an earlier edit of %s is kept in %s (its write-back failed); this request opens the file as it is\n",
                file.host.c_str(), QuotedPath(f.view(), q));
  });
}

// Whether a running daemon has taken the request filed in slot at time t: it
// watches the slot file and notes each request it stages or refuses, so a
// filing needs no start script while one serves. Gives up (false) as soon as
// no daemon runs, a closing one among them, or after kTakeNs; the start
// script then brings one up, and is harmless if one runs after all. *seen
// tells whether a daemon ran after the filing at all.
bool DaemonTakes(unsigned slot, std::uint64_t t, bool* seen) {
  constexpr std::uint64_t kTakeNs = 2'000'000'000;
  const std::uint64_t until = MonoNs() + kTakeNs;
  for (;;) {
    if (!DaemonRuns(nullptr)) return false;
    *seen = true;
    StagedRequest noted;
    if (ReadStaged(slot, &noted) && noted.timeNs >= t) return true;
    if (MonoNs() >= until) return false;
    Nap(2);
  }
}

// Files request into the first free slot under the slot file's lock, as kel
// does. Answers the slot (1..9), or the exit code negated, or 0 when all
// slots are taken and whenFull is false; *t the time taken just before the
// save; *daemonSeen whether a daemon ran after it.
int FileRequest(std::string_view request, const Target& file, bool force, bool whenFull, std::uint64_t* t,
                bool* daemonSeen) {
  HostPath win;
  if (!WindowsDir(win)) return -Fail(kNoPrefix, "no Windows directory in the prefix; run kelhub init");
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return -Fail(kFailed, "cannot tell the current directory: %s", std::strerror(errno));
  if (chdir(win.c_str()) != 0) return -Fail(kFailed, "cannot change to %s: %s", win.c_str(), std::strerror(errno));
  SetRuntimeErrorHandler(SlotFileFailed);
  loadTable("kelhub.ini");
  int slot = force ? 0 : InFlight(file);
  int rc = 0;
  char key[] = "App0";
  if (slot == 10) {
    rc = -Fail(kAlreadyOpen,
               "%s is already open: a copy of it is recorded (being written back, or left over; see "
               "kelhub status); --force files it anyway",
               file.host.c_str());
  } else if (slot != 0) {
    Text<1024> program;
    char since[24];
    OpenSince(slot, program, since, sizeof since);
    rc = -Fail(kAlreadyOpen,
               "%s is already open in slot App%d: still open in %s%s; close it there and its edit is written back "
               "(kelhub wait follows it; --force files it anyway)",
               file.host.c_str(), slot, program.c_str(), since);
  } else {
    for (int n = 1; n <= 9 && rc == 0; ++n) {
      key[3] = static_cast<char>('0' + n);
      if (keyValue(key, "").empty()) rc = n;
    }
    if (rc == 0 && whenFull) rc = -Fail(kSlotsFull, "all nine slots are taken; try again later (--wait waits for one)");
  }
  if (rc > 0) {
    *t = RealTimeNs();
    key[3] = static_cast<char>('0' + rc);
    keyValue(key, request);
    saveTable();
  } else {
    clearTable();  // lets go of the lock; the file was not touched
  }
  if (chdir(cwd) != 0) return -Fail(kFailed, "cannot change back to %s: %s", cwd, std::strerror(errno));
  if (rc > 0 && !DaemonTakes(static_cast<unsigned>(rc), *t, daemonSeen) && !StartDaemonScript(win))
    Fail(kFailed, "the request stays filed for a daemon started later");
  return rc;
}

int FileTheRequest(int argc, char** argv) {
  bool wait = false, force = false;
  const char* words[2] = {};
  int nwords = 0;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--wait") {
      wait = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--notify") {
      // taken by OpenCommand
    } else if (a.size() > 1 && a[0] == '-') {
      return Misused("unknown option", a, {"--wait", "--force", "--notify", "--help"});
    } else if (nwords < 2) {
      words[nwords++] = argv[i];
    } else {
      nwords = 3;
    }
  }
  if (nwords != 2) return MisusedCommand("kelhub open [--wait] [--force] [--notify] PROG FILE");
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (int rc = RefuseControlCharacter("program", words[0])) return rc;
  Target prog, file;
  // The program by host path anywhere (through Z:), by DOS path, or by bare
  // name; a path with a blank gets a blank-free link of ours. Each refusal
  // there is a bad program.
  Line progDos;
  if (!ProgramForRequest(words[0], progDos)) return kBadProgram;
  Text<1024> progArg;
  DecodeToUtf8(OemCodePage(), progDos.view(), progArg);
  if (int rc = CheckProgram(progArg.c_str(), prog)) return rc;
  if (int rc = CheckFile(words[1], file)) return rc;
  // The paths as resolved: the current folder may hold one too. A file's
  // control character is no refusal: its stand-in's name carries none.
  if (int rc = RefuseControlCharacter("program", prog.host.view())) return rc;
  if (!file.dos.empty() && OnWholeFileSystemDrive(file.dos))  // its short copy would go to the host's root
    return Fail(kNoDrive, "%s lies on no drive but the whole file system; map its folder with kelhub drive", words[1]);

  Line request;
  const char* why = file.dos.empty() ? file.standInWhy.c_str() : nullptr;
  if (!why) {
    BuildRequest(prog.dos.view(), file.dos.view(), request);
    why = CheckRequest(prog.dos.view(), file.dos.view(), request.view());
  }
  // A path that the request cannot carry as it stands gets a stand-in, when
  // one would do (one of the same length is asked first).
  StandInId standIn;
  if (why) {
    Line dos, probe;
    Text<200> whyText;
    whyText.assignCut(why);
    if (!StandInDos(file.host.view(), std::string_view("0000000", kStandInIdLength), dos))
      return Fail(kCannotCarry, "cannot file the request: %s", why);
    BuildRequest(prog.dos.view(), dos.view(), probe);
    if (const char* still = CheckRequest(prog.dos.view(), dos.view(), probe.view())) {
      if (file.dos.empty())
        return Fail(kCannotCarry, "cannot file the request for %s (%s): %s; rename the file (or its folders)",
                    file.host.c_str(), whyText.c_str(), still);
      return Fail(kCannotCarry, "cannot file the request: %s", whyText.c_str());
    }
    if (int rc = SlotFileProblem()) return rc;
    int rc = kFailed;
    if (!MakeStandIn(file.host, file.dos, standIn, &rc)) return rc;
    BuildRequest(prog.dos.view(), file.dos.view(), request);
    Text<1024> shown;
    DecodeToUtf8(OemCodePage(), file.dos.view(), shown);
    Text<4095> real;
    AppendShown(file.host.view(), real);
    std::printf(
        "%s cannot be named in a request as it stands (%s); the request names it %s, a stand-in kelhub "
        "made (removed when the request ends)\n",
        real.c_str(), whyText.c_str(), shown.c_str());
  }
  if (int rc = SlotFileProblem()) return rc;
  WarnUnwritable(file);
  WarnOtherDisplay();

  std::uint64_t t = 0;
  bool daemonSeen = false;
  if (wait && !CatchInterrupt()) Fail(kFailed, "cannot catch Ctrl-C: %s", std::strerror(errno));
  int slot = 0;
  // With --wait a full slot file is waited on: the daemon frees a slot when
  // a program ends (one is started to serve them when none runs).
  for (bool told = false, started = false;
       (slot = FileRequest(request.view(), file, force, !wait, &t, &daemonSeen)) == 0;) {
    if (!told) Fail(kSlotsFull, "all nine slots are taken; waiting for one to free up");
    told = true;
    HostPath win;
    if (!started && !DaemonRuns(nullptr) && WindowsDir(win)) StartDaemonScript(win);
    started = true;
    if (Interrupted()) {
      RemoveStandIn(standIn.view());
      return Fail(kInterrupted, "stopped waiting for a free slot; nothing was filed");
    }
    Nap(kSlotPollMs);
  }
  if (slot < 0) {
    RemoveStandIn(standIn.view());
    return -slot;
  }
  Text<1024> reqUtf8;
  DecodeToUtf8(OemCodePage(), request.view(), reqUtf8);
  std::printf("filed in slot App%d: %s\n", slot, reqUtf8.c_str());
  TellShortName(request.view(), slot);
  TellKeptEdits(file);
  if (!wait) return kOk;
  Text<4095> shown;
  ShowRequestFile(file.host.view(), file.dos.view(), shown);
  int rc = WaitForOutcome(request.view(), slot, t, shown.c_str(), daemonSeen);
  // Its request has ended (it has its outcome): the stand-in goes now; one
  // whose request goes on goes with the sweep after its end.
  if (!standIn.empty() && rc != kInterrupted && rc != kDaemonGone && rc != kNoOutcome) RemoveStandIn(standIn.view());
  return rc;
}

}  // namespace

int OpenCommand(int argc, char** argv) {
  // --notify: what kelhub says is shown as a desktop notification too.
  if (!WantsNotify(argc, argv) || !BeginNotifyCapture()) return FileTheRequest(argc, argv);
  const char* words[2] = {};
  for (int i = 0, n = 0; i < argc && n < 2; ++i)
    if (argv[i][0] != '-') words[n++] = argv[i];
  return EndNotifyCapture(FileTheRequest(argc, argv), words[0], words[1]);
}
