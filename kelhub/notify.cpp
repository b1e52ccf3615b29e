// kelhub/notify.cpp - kelhub open --notify: the outcome as a desktop
// notification.
//
// kelhub's standard output and error are moved to two memory files for the
// run, so every message (the outcome, where a kept edit or a conflict copy
// lies, a refusal before anything was filed) is seen just as a terminal would
// show it; at the end both go on to the real descriptors and the last line
// said becomes the notification: from standard error when kelhub failed,
// else from standard output.
#include "kelhub/notify.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "journal/journal.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/smallfile.h"
#include "platform/host/spawn.h"
#include "platform/host/text.h"

namespace {

int gSaved[2] = {-1, -1};  // the real standard output and error
int gKept[2] = {-1, -1};   // the memory files in their place

using Said = Text<8192>;

// What was written to memory file fd, passed on to the real one.
void PassOn(int fd, int real, Said& said) {
  said.clear();
  if (lseek(fd, 0, SEEK_SET) != 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    if (!WriteAll(real, buf, static_cast<std::size_t>(n))) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (said.append(buf[i])) continue;
      // Full: the older half goes; the last lines are what counts.
      Said tail;
      tail.assign(said.view().substr(said.size() / 2));
      said = tail;
      said.append(buf[i]);
    }
  }
}

// The last line of text that holds anything, without kelhub's lead.
// The line that says the short name the program is given follows the
// filing; the filing is what a notification tells.
std::string_view LastLine(std::string_view text) {
  std::string_view line;
  for (;;) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::size_t nl = text.rfind('\n');
    line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (nl == std::string_view::npos || !line.starts_with("the program is given ")) break;
    text = text.substr(0, nl);
  }
  constexpr std::string_view kLead = "kelhub: ";
  if (line.substr(0, kLead.size()) == kLead) line.remove_prefix(kLead.size());
  return line;
}

// notify-send reads backslash escapes in the body ("\\t" a tab): each
// backslash of a DOS path is doubled so the text shows as written.
void EscapeForNotifySend(std::string_view text, Text<2100>& out) {
  out.clear();
  for (char c : text) {
    if ((c == '\\' && !out.append('\\')) || !out.append(c)) return;
  }
}

bool SendNotification(const char* title, bool failed, const Text<2100>& body) {
  const char* path = std::getenv("PATH");
  HostPath notifier;
  if (!FindWineIn("notify-send", path ? path : "", notifier)) return false;
  Text<2100> escaped;
  EscapeForNotifySend(body.view(), escaped);
  char* argv[] = {const_cast<char*>("notify-send"),
                  const_cast<char*>("--app-name=Kel-Hub"),
                  const_cast<char*>("--urgency"),
                  const_cast<char*>(failed ? "critical" : "normal"),
                  const_cast<char*>(title),
                  const_cast<char*>(escaped.c_str()),
                  nullptr};
  SpawnSpec spec;
  spec.path = notifier.c_str();
  spec.argv = argv;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  pid_t pid = 0;
  unsigned term = 0, result = 0;
  return SpawnProcess(spec, &pid) == 0 && WaitChild(pid, &term, &result) && term == 0 && result == 0;
}

// Writes the notification to the log; the first time in a daemon's life
// (or, with none running, since the last one) also says why it is there.
void LogNotification(const char* title, const Text<2100>& body) {
  pid_t daemon = 0;
  unsigned long long start = 0;
  char life[64];
  if (DaemonRuns(&daemon) && daemon > 0) LiveStartTime(daemon, &start);
  std::snprintf(life, sizeof life, "%ld %llu\n", static_cast<long>(daemon), start);
  HostPath mark;
  Text<4095> noted;
  bool first = !RunDir(mark) || !mark.append('/') || !mark.append(kNotifyLogged) ||
               !ReadSmallFile(mark.c_str(), noted) || !(noted == std::string_view(life));
  if (first) {
    LogF(
        "kelhub open --notify: no desktop notification could be shown (notify-send is not installed, or no "
        "notification server answers: Debian's libnotify-bin and a desktop session); outcomes go to this log");
    if (!mark.empty()) WriteSmallFile(mark.c_str(), life, Durability::Volatile);  // else only said again
  }
  Text<2100> line;
  for (char c : body.view()) {
    if (!(c == '\n' ? line.append("; ") : line.append(c))) break;
  }
  LogF("kelhub open: %s: %s", title, line.c_str());
}

// The file's or the program's own name, without its folders: after the last
// backslash of a DOS path (X:\...), after the last slash of a host path,
// whose names may hold backslashes of their own.
std::string_view NameOf(const char* path) {
  std::string_view p = path ? path : "";
  bool dos = p.size() >= 3 && p[1] == ':' && p[2] == '\\';
  std::size_t sep = p.find_last_of(dos ? "\\" : "/");
  return sep == std::string_view::npos ? p : p.substr(sep + 1);
}

}  // namespace

bool WantsNotify(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--notify") == 0) return true;
  }
  return false;
}

bool BeginNotifyCapture() {
  std::fflush(nullptr);
  for (int k = 0; k < 2; ++k) {
    gKept[k] = memfd_create(k == 0 ? "kelhub-out" : "kelhub-err", MFD_CLOEXEC);
    gSaved[k] = gKept[k] >= 0 ? dup(k + 1) : -1;
    if (gSaved[k] < 0 || dup2(gKept[k], k + 1) < 0) {
      for (int j = 0; j <= k; ++j) {
        if (gSaved[j] >= 0) dup2(gSaved[j], j + 1);
        if (gSaved[j] >= 0) close(gSaved[j]);
        if (gKept[j] >= 0) close(gKept[j]);
        gSaved[j] = gKept[j] = -1;
      }
      return false;
    }
  }
  return true;
}

int EndNotifyCapture(int rc, const char* program, const char* file) {
  if (gSaved[0] < 0) return rc;
  std::fflush(nullptr);
  Said out, err;
  PassOn(gKept[0], gSaved[0], out);
  PassOn(gKept[1], gSaved[1], err);
  for (int k = 0; k < 2; ++k) {
    dup2(gSaved[k], k + 1);
    close(gSaved[k]);
    close(gKept[k]);
    gSaved[k] = gKept[k] = -1;
  }
  bool failed = rc != 0 && !err.empty();
  Text<2100> body;
  body.assignCut(LastLine(failed ? err.view() : out.view()));
  if (body.empty()) body.assignCut(LastLine(err.empty() ? out.view() : err.view()));
  if (body.empty()) return rc;
  // Which file and which program, when the line does not say.
  std::string_view fileName = NameOf(file), programName = NameOf(program);
  if (!fileName.empty() && (body.view().find(fileName) == std::string_view::npos ||
                            body.view().find(programName) == std::string_view::npos)) {
    body.appendCut("\n");
    body.appendCut(fileName);
    if (!programName.empty()) {
      body.appendCut(" with ");
      body.appendCut(programName);
    }
  }
  // A failure before anything was filed is told apart from a request that
  // was filed and did not end well.
  bool filed = out.view().find("filed in slot App") != std::string_view::npos;
  const char* title = !failed ? "Kel-Hub" : filed ? "Kel-Hub: the request did not end well" : "Kel-Hub: not filed";
  if (!SendNotification(title, failed, body)) LogNotification(title, body);
  return rc;
}
