// platform/host/wineserver.cpp - keeping Wine's server up for the prefix while
// a daemon serves, and ending it (see wineserver.h).
#include "platform/host/wineserver.h"
#include "platform/host/prefixnames.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/smallfile.h"
#include "platform/host/spawn.h"

namespace {

bool gKeeping = false;     // this process keeps the server up
bool gStarted = false;     // started or taken over by this process
pid_t gStarter = 0;        // the "wineserver -p" child, until reaped
pid_t gWaiter = 0;         // the "wineserver -w" child, until reaped
int gWaits = 0;            // times this process waited for a server not its own
bool gBootWhenUp = false;  // Wine's session is to be started once the server is up
pid_t gBooter = 0;         // the program that starts Wine's session, until reaped

// What starts Wine's session: the least program of every prefix, which
// does nothing but end. Wine brings up its own processes (services, device
// drivers) for the first program on a server, which takes a second or two.
char gBootProgram[] = "C:\\windows\\system32\\cmd.exe";
char gBootArgs[] = "/c";
char gBootCommand[] = "exit";

// "wineserver -p" ends with this when a server of the prefix is up already.
constexpr int kServerUpAlready = 2;
// How many servers not its own (of a program or wineboot that ran just
// before) the daemon waits out before it gives up keeping one up.
constexpr int kMaxWaits = 5;

bool IsExecutable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// The folder of path (without its last slash); "/" for a file in the root.
std::string_view FolderOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

bool BesideIt(std::string_view file, HostPath& out) {
  std::string_view dir = FolderOf(file);
  return !dir.empty() && out.assign(dir) && out.append("/wineserver") && IsExecutable(out.c_str());
}

bool InPath(std::string_view dir) {
  const char* p = std::getenv("PATH");
  std::string_view list = p ? p : "";
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    if (list.substr(0, colon) == dir) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

bool MarkFile(HostPath& out) { return RunDir(out) && out.append('/') && out.append(kWineServerMark); }

bool WriteMark(const HostPath& server) {
  HostPath mark;
  Text<4200> content;
  return MarkFile(mark) && content.append("server=") && content.append(server.view()) && content.append('\n') &&
         WriteSmallFile(mark.c_str(), content.view(), Durability::Volatile);
}

void RemoveMark() {
  HostPath mark;
  if (MarkFile(mark) && unlink(mark.c_str()) != 0 && errno != ENOENT)
    LogF("cannot remove %s: %s", mark.c_str(), std::strerror(errno));
}

// Runs "server -k" and waits for it.
void KillServer(const HostPath& server) {
  char* args[] = {const_cast<char*>("-k"), nullptr};
  pid_t pid = 0;
  unsigned term = 0, result = 0;
  if (StartWineTool(server.c_str(), args, false, &pid) != 0 || !WaitChild(pid, &term, &result)) {
    LogF("cannot run %s -k", server.c_str());
    return;
  }
  LogF("Wine's server of the prefix ended (%s -k, %s %u)", server.c_str(), term ? "signal" : "exit code", result);
}

void StartServer() {
  HostPath wine, server;
  if (!FindWine(wine) || !FindWineServer(wine, server)) {
    LogF("Wine's server is not kept up: no wineserver beside %s or on PATH", wine.empty() ? "Wine" : wine.c_str());
    return;
  }
  // The mark first: a crash after the start must leave it.
  if (!WriteMark(server)) {
    LogF("Wine's server is not kept up: cannot write its mark in the run folder");
    return;
  }
  char* args[] = {const_cast<char*>("-p"), nullptr};
  if (unsigned rc = StartWineTool(server.c_str(), args, true, &gStarter); rc != 0) {
    LogF("cannot start %s -p (error %u)", server.c_str(), rc);
    gStarter = 0;
    RemoveMark();
    return;
  }
  LogF("Wine's server of the prefix is kept up (%s -p, process %ld)", server.c_str(), static_cast<long>(gStarter));
}

// Once our server is up, with no program of the daemon's under it yet:
// Wine's session is started in the background, so the first request finds
// Wine warm, or has less of its start left to wait for.
void BootSession() {
  HostPath wine;
  char* args[] = {gBootProgram, gBootArgs, gBootCommand, nullptr};
  // Wine's own words on its way up (a window it cannot make without a
  // display, and such) reach the log stamped, as a program's do.
  if (!FindWine(wine) || StartWineTool(wine.c_str(), args, true, &gBooter, true) != 0) {
    gBooter = 0;
    LogF("Wine's session is not started ahead: Wine cannot be run");
    return;
  }
  LogF("starting Wine's session ahead of the first program (%s %s %s %s, process %ld)", wine.c_str(), gBootProgram,
       gBootArgs, gBootCommand, static_cast<long>(gBooter));
}

// Has "server -w" wait in the background for the server of the prefix that
// is up now to end; its end starts ours (reapWaiter). False when it cannot
// be started.
bool WaitOutServer() {
  HostPath wine, server;
  char* args[] = {const_cast<char*>("-w"), nullptr};
  if (!FindWine(wine) || !FindWineServer(wine, server) || StartWineTool(server.c_str(), args, true, &gWaiter) != 0) {
    gWaiter = 0;
    return false;
  }
  ++gWaits;
  return true;
}

// Reaps the "wineserver -p" child once it has ended (the server itself
// goes on in the background). One that found a server of the prefix up
// already (of a program or wineboot that ran just before, which ends a few
// seconds after its last program) waits for that one to end and then starts
// ours, so later programs do not pay for Wine's start again once it has
// gone. One that failed otherwise leaves it to the next Windows program's
// start to try again.
void ReapStarter() {
  int status = 0;
  if (gStarter <= 0 || !ReapIfEnded(gStarter, &status)) return;
  gStarter = 0;
  if (!gKeeping) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (gBootWhenUp) BootSession();
    gBootWhenUp = false;
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kServerUpAlready && gWaits < kMaxWaits && WaitOutServer()) {
    LogF("wineserver -p did not stay (a server of the prefix was up already); it starts once that one has ended");
    return;
  }
  LogF("wineserver -p did not stay; the next Windows program tries again");
  gStarted = false;
}

// Reaps the "wineserver -w" child once the server it waited for has ended,
// and starts ours in its place.
void ReapWaiter() {
  if (gWaiter <= 0 || !ReapIfEnded(gWaiter, nullptr)) return;
  gWaiter = 0;
  if (!gKeeping) return;
  gBootWhenUp = true;
  StartServer();
}

}  // namespace

bool FindWineServer(const HostPath& wine, HostPath& out) {
  if (BesideIt(wine.view(), out)) return true;
  char real[PATH_MAX];
  if (realpath(wine.c_str(), real) && BesideIt(real, out)) return true;
  std::string_view dir = FolderOf(wine.view());
  if (dir.empty() || !InPath(dir)) return false;
  const char* p = std::getenv("PATH");
  return FindWineIn("wineserver", p ? p : "", out);
}

void WineServerAtStart() {
  gKeeping = true;
  HostPath server, wine;
  if (MarkedWineServer(server)) {
    LogF("taking over Wine's server that a stopped daemon kept up (%s)", server.c_str());
    gStarted = true;
    return;
  }
  if (!RecordedWine(wine)) return;
  KeepWineServerUp();
  gBootWhenUp = true;
}

void ReapWineServerHelpers() {
  ReapStarter();
  ReapWaiter();
  if (gBooter > 0 && ReapIfEnded(gBooter, nullptr)) gBooter = 0;
}

void KeepWineServerUp() {
  // A program starts now: it brings up Wine's session itself.
  gBootWhenUp = false;
  ReapWineServerHelpers();
  if (!gKeeping || gStarted) return;
  gStarted = true;  // once: a server that cannot be started is not tried at every program
  StartServer();
}

void EndWineServer(bool programsRunning) {
  if (!gKeeping) return;
  gKeeping = false;
  gStarted = false;
  ReapStarter();
  if (programsRunning) {
    LogF("Wine's server is left up: programs still run under it (the next daemon or kelhub stop ends it)");
    return;
  }
  EndMarkedWineServer();
  ReapWineServerHelpers();
}

bool MarkedWineServer(HostPath& server) {
  HostPath mark;
  Text<4095> content;
  std::string_view v;
  return MarkFile(mark) && ReadSmallFile(mark.c_str(), content) && KeyValue(content.view(), "server", &v) &&
         !v.empty() && server.assign(v);
}

bool EndMarkedWineServer() {
  HostPath server;
  if (!MarkedWineServer(server)) return false;
  KillServer(server);
  RemoveMark();
  return true;
}
