// kelhub's part for programs run under Wine, without Wine: drive Z: in a new
// prefix, and the program of a request named by a host path anywhere, a DOS
// path or a bare name, with blank-free links for paths that hold blanks.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/childrun.h"
#include "support/kelhubuser.h"
#include "support/tempprefix.h"

namespace {

constexpr const char* kStandIn = "#!/bin/sh\nexit 0\n";

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The DOS path of a host path through Z: (the whole file system).
std::string OnZ(const std::string& host) {
  std::string dos = "Z:" + host;
  for (char& c : dos) {
    if (c == '/') c = '\\';
  }
  return dos;
}

std::string LinkOf(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

class KelhubWine : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = Real(work_dir_.path().string());
    env_ = ProgramEnv(prefix_, {}, work_ + "/path");
    ASSERT_EQ(kelhub({"init"}).code, 0);
    QuickTicks(prefix_, 20);
    WriteFile(prefix_.path("docs/Quarterly Reports/Übersicht für März 2027.txt"), "data\r\n");
    ASSERT_EQ(kelhub({"drive", "E:", prefix_.path("docs")}).code, 0);
  }
  void TearDown() override { kelhub({"stop"}); }

  ChildRun kelhub(const std::vector<std::string>& args) { return RunKelhub(env_, args); }
  // Opens the one document with prog; --force since every case files the
  // same document again while its earlier request still waits in its slot.
  ChildRun open(const std::string& prog) {
    return kelhub({"open", "--force", prog, "E:\\Quarterly Reports\\Übersicht für März 2027.txt"});
  }
  // "filed in slot AppN: " as kelhub says it for the nth request filed.

  TempPrefix prefix_;
  TempDir work_dir_;
  std::string work_;
  std::vector<std::string> env_;
};

TEST_F(KelhubWine, InitMapsZToTheWholeFileSystemAndKeepsAMappedZ) {
  EXPECT_EQ(LinkOf(prefix_.path("dosdevices/z:")), "/");
  EXPECT_EQ(LinkOf(prefix_.path("dosdevices/c:")), "../drive_c");
  ASSERT_EQ(kelhub({"drive", "Z:", work_}).code, 0);
  ASSERT_EQ(kelhub({"init"}).code, 0);
  EXPECT_EQ(LinkOf(prefix_.path("dosdevices/z:")), work_);
}

TEST_F(KelhubWine, ProgramIsNamedByHostPathDosPathOrBareName) {
  WriteFile(work_ + "/bin/PLAIN.EXE", kStandIn, 0755);
  WriteFile(prefix_.path("docs/TOOLS/DOSPROG.EXE"), kStandIn, 0755);
  WriteFile(work_ + "/path/BARE.EXE", kStandIn, 0755);
  const std::string tail = " \"E:\\Quarterly Reports\\Übersicht für März 2027.txt\"\n";
  struct Case {
    std::string prog, filed;
  } cases[] = {
      {work_ + "/bin/PLAIN.EXE", OnZ(work_) + "\\bin\\PLAIN.EXE"},
      {"E:\\TOOLS\\DOSPROG.EXE", "E:\\TOOLS\\DOSPROG.EXE"},
      {"BARE.EXE", OnZ(work_) + "\\path\\BARE.EXE"},
  };
  // The daemon that each filing starts may serve (and free) a slot before
  // the next filing, so only the request is checked, not its slot.
  for (const Case& c : cases) {
    ChildRun r = open(c.prog);
    EXPECT_EQ(r.code, 0) << c.prog << r.err;
    EXPECT_NE(r.out.find(": " + c.filed + tail), std::string::npos) << c.prog << "\n" << r.out;
    EXPECT_EQ(r.out.rfind("filed in slot App", 0), 0u) << r.out;
  }
  // A DOS path relative to the current directory is filed whole: the daemon
  // looks from a directory of its own.
  ScopedCwd cwd(prefix_.path("docs"));
  ChildRun r = open("TOOLS\\DOSPROG.EXE");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(": E:\\TOOLS\\DOSPROG.EXE" + tail), std::string::npos) << r.out << r.err;
}

// A blank in the program's folders gets a link to the folder (the program
// keeps what lies beside it); a blank in its own name a link to the file;
// a second folder of the same name a link of its own.
TEST_F(KelhubWine, ProgramUnderABlankIsNamedThroughALink) {
  WriteFile(work_ + "/Program Files/Tool Dir/TOOL.EXE", kStandIn, 0755);
  WriteFile(work_ + "/other/Tool Dir/TOOL.EXE", kStandIn, 0755);
  WriteFile(work_ + "/apps/My Tool.exe", kStandIn, 0755);
  std::string links = prefix_.path("drive_c/windows/KELPROGS/");
  struct Case {
    std::string prog, filed, link, target;
  } cases[] = {
      {work_ + "/Program Files/Tool Dir/TOOL.EXE", "C:\\windows\\KELPROGS\\Tool_Dir\\TOOL.EXE", "Tool_Dir",
       work_ + "/Program Files/Tool Dir"},
      {work_ + "/other/Tool Dir/TOOL.EXE", "C:\\windows\\KELPROGS\\Tool_Dir~2\\TOOL.EXE", "Tool_Dir~2",
       work_ + "/other/Tool Dir"},
      {work_ + "/apps/My Tool.exe", "C:\\windows\\KELPROGS\\My_Tool.exe", "My_Tool.exe", work_ + "/apps/My Tool.exe"},
      // Named again: the link made before serves.
      {work_ + "/Program Files/Tool Dir/TOOL.EXE", "C:\\windows\\KELPROGS\\Tool_Dir\\TOOL.EXE", "Tool_Dir",
       work_ + "/Program Files/Tool Dir"},
  };
  for (const Case& c : cases) {
    ChildRun r = open(c.prog);
    EXPECT_EQ(r.code, 0) << c.prog << r.err;
    EXPECT_NE(r.out.find("is named " + c.filed + " (a link kelhub made to " + c.target + ")"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": " + c.filed + " "), std::string::npos) << r.out;  // in whichever slot was free
    EXPECT_EQ(LinkOf(links + c.link), c.target);
  }
}

TEST_F(KelhubWine, RefusesWhatCannotBeServed) {
  WriteFile(work_ + "/bin/DATA.EXE", "MZ not executable", 0644);
  WriteFile(work_ + "/bin/APP.EXE", kStandIn, 0755);
  WriteFile(work_ + "/loose/Long Name Here.txt", "x");
  MakeDirs(work_ + "/bin/FOLDER.EXE");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string message;
  } cases[] = {
      {{"open", "NOSUCH.EXE", "E:\\a.txt"}, 23, "no such program: NOSUCH.EXE: not found in the current directory"},
      {{"open", work_ + "/bin/NOSUCH.EXE", "E:\\a.txt"},
       23,
       "no such program: " + work_ + "/bin/NOSUCH.EXE: No such file"},
      {{"open", "E:\\NOSUCH\\X.EXE", "E:\\a.txt"}, 23, "no such program: E:\\NOSUCH\\X.EXE: path not found"},
      {{"open", work_ + "/bin/DATA.EXE", "E:\\a.txt"}, 23, "DATA.EXE is not executable"},
      {{"open", work_ + "/bin/FOLDER.EXE", "E:\\a.txt"}, 23, "FOLDER.EXE is a directory, not a program file"},
      {{"open", work_ + "/bin/APP.EXE", work_ + "/loose/Long Name Here.txt"},
       25,
       "lies on no drive but the whole file"},
  };
  for (const Case& c : cases) {
    ChildRun r = kelhub(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[1] << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("filed"), std::string::npos) << r.out;
  }
}

// kelhub init --wine with stand-ins for Wine: one that does wineboot's part
// (notes its arguments and environment, marks the prefix prepared), one that
// cannot be run, and none at all.
TEST_F(KelhubWine, InitWinePreparesThePrefixThroughWine) {
  std::string seen = work_ + "/seen";
  WriteFile(work_ + "/goodwine",
            "#!/bin/sh\necho \"$*|$WINEPREFIX|$WINEDEBUG|$LANG\" >" + seen + "\n: >\"$WINEPREFIX/.update-timestamp\"\n",
            0755);
  WriteFile(work_ + "/badwine", "#!/bin/sh\nexit 126\n", 0755);
  struct Case {
    std::string wine;
    int code;
    std::string out, err;
  } cases[] = {
      {work_ + "/nowine", 1, "", "KELHUB_WINE names no Wine that can be run: " + work_ + "/nowine"},
      {work_ + "/badwine", 1, "", "the Wine that KELHUB_WINE names cannot be run here"},
      {work_ + "/goodwine", 0, "is prepared for Wine", ""},
  };
  // No locale and no WINEDEBUG of the caller's: Wine gets its own.
  std::erase_if(env_, [](const std::string& e) {
    return e.starts_with("LANG=") || e.starts_with("LC_ALL=") || e.starts_with("LC_CTYPE=") ||
           e.starts_with("WINEDEBUG=");
  });
  env_.push_back("");
  for (const Case& c : cases) {
    env_.back() = "KELHUB_WINE=" + c.wine;
    ChildRun r = kelhub({"init", "--wine"});
    EXPECT_EQ(r.code, c.code) << c.wine << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadWholeFile(seen), "wineboot -i|" + prefix_.dir() + "|-all|C.UTF-8\n");
  // The Wine that prepared the prefix is recorded there, and serves a later
  // shell that names none.
  EXPECT_EQ(ReadWholeFile(prefix_.path("kelhub-wine")), "wine=" + work_ + "/goodwine\n");
  env_.pop_back();
  ChildRun r = kelhub({"status"});
  EXPECT_NE(r.out.find("wine: " + work_ +
                       "/goodwine (recorded in the prefix by kelhub init --wine, for a daemon "
                       "started from here)\n"),
            std::string::npos)
      << r.out;
}

// Without KELHUB_WINE, init --wine takes the wine wrapper where it runs, and
// wine64 (64-bit programs only, said so) where the wrapper cannot run, as on
// a machine that cannot run 32-bit programs.
TEST_F(KelhubWine, InitWineFindsAWineThatRunsHere) {
  std::string okWine = "#!/bin/sh\n: >\"$WINEPREFIX/.update-timestamp\"\n";
  struct Case {
    bool wrapperRuns;
    std::string chosen, says, canRun;
  } cases[] = {
      {true, "wine", "", "wine can run: 64-bit, 32-bit and 16-bit programs\n"},
      {false, "wine64", "runs 64-bit Windows programs only, no 32-bit or 16-bit ones",
       "wine can run: 64-bit programs only; 32-bit and 16-bit programs cannot be run with it\n"},
  };
  for (const Case& c : cases) {
    WriteFile(work_ + "/path/wine", c.wrapperRuns ? okWine : "#!/bin/sh\nexit 126\n", 0755);
    WriteFile(work_ + "/path/wine64", okWine, 0755);
    ChildRun r = kelhub({"init", "--wine"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(ReadWholeFile(prefix_.path("kelhub-wine")), "wine=" + work_ + "/path/" + c.chosen + "\n");
    r = kelhub({"status"});
    EXPECT_NE(r.out.find(c.canRun), std::string::npos) << r.out;
  }
}

// Wine's server kept up by the daemon, with stand-ins for Wine and its
// server beside it that note every call: started once (-p, WINEPREFIX the
// prefix) as the daemon starts on a prepared prefix, ended (-k) as it
// closes; a server left by a daemon killed with SIGKILL is taken over by the
// next daemon and ended as that one closes, or ended by kelhub stop while no
// daemon runs.
class KelhubWineServer : public KelhubWine {
 protected:
  void SetUp() override {
    KelhubWine::SetUp();
    // The daemon stays until stopped or killed.
    std::string ini = prefix_.path("drive_c/windows/KELHUB.INI");
    std::string body = ReadWholeFile(ini);
    body.replace(body.find("DmnTimeout=20\r\n"), 15, "DmnTimeout=30000\r\n");
    WriteFile(ini, body);
    calls_ = work_ + "/server-calls";
    std::string bin = work_ + "/wine-bin";
    WriteFile(bin + "/wine", "#!/bin/sh\n: >\"$WINEPREFIX/.update-timestamp\"\n", 0755);
    WriteFile(bin + "/wineserver", "#!/bin/sh\necho \"$*|$WINEPREFIX\" >>" + calls_ + "\n", 0755);
    env_.push_back("KELHUB_WINE=" + bin + "/wine");
    ASSERT_EQ(kelhub({"init", "--wine"}).code, 0);
    env_.pop_back();  // the recorded Wine serves from now on
  }
  // The calls noted so far, once there are at least n (at most 20 s).
  std::string callsOnce(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      std::string c = access(calls_.c_str(), F_OK) == 0 ? ReadWholeFile(calls_) : "";
      if (static_cast<std::size_t>(std::count(c.begin(), c.end(), '\n')) >= n) return c;
      usleep(50000);
    }
    return access(calls_.c_str(), F_OK) == 0 ? ReadWholeFile(calls_) : "";
  }
  pid_t start() {
    ChildRun r = kelhub({"start"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::size_t at = r.out.find("(process ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(r.out.substr(at + 9)));
  }
  void killHard(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int i = 0; i < 400 && kill(pid, 0) == 0; ++i) usleep(50000);
  }
  std::string up() { return "-p|" + prefix_.dir() + "\n"; }
  std::string down() { return "-k|" + prefix_.dir() + "\n"; }

  std::string calls_;
};

TEST_F(KelhubWineServer, KeptUpWhileTheDaemonRunsAndEndedAsItCloses) {
  start();
  EXPECT_EQ(callsOnce(1), up());
  ChildRun r = kelhub({"status"});
  EXPECT_NE(r.out.find("wine server: kept up by the daemon (" + work_ + "/wine-bin/wineserver -p)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(kelhub({"stop"}).code, 0);
  EXPECT_EQ(callsOnce(2), up() + down());
  r = kelhub({"status"});
  EXPECT_NE(r.out.find("wine server: not kept up"), std::string::npos) << r.out;
  EXPECT_NE(access(prefix_.path("run/wineserver").c_str(), F_OK), 0);
}

TEST_F(KelhubWineServer, LeftByAKilledDaemonItIsEndedByTheNextOrByStop) {
  killHard(start());
  EXPECT_EQ(callsOnce(1), up());
  ChildRun r = kelhub({"status"});
  EXPECT_NE(r.out.find("wine server: left up by a daemon that stopped"), std::string::npos) << r.out;
  // The next daemon takes it over (no second start) and ends it as it closes.
  start();
  EXPECT_EQ(kelhub({"stop"}).code, 0);
  EXPECT_EQ(callsOnce(2), up() + down());

  // Killed again; kelhub stop with no daemon ends the server.
  killHard(start());
  EXPECT_EQ(callsOnce(3), up() + down() + up());
  r = kelhub({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("ended Wine's server that a stopped daemon left"), std::string::npos) << r.out;
  EXPECT_EQ(callsOnce(4), up() + down() + up() + down());
  r = kelhub({"stop"});
  EXPECT_EQ(r.out.find("ended Wine's server"), std::string::npos) << r.out;
}

// A server of the prefix that is up already when the daemon starts (of
// wineboot, or of a program run just before) ends by itself a few seconds
// after its last program: the daemon has "wineserver -w" wait it out and
// then starts its own, which stays, instead of leaving each later program to
// start Wine's server anew.
TEST_F(KelhubWineServer, AServerUpAlreadyIsWaitedOutAndOursStartedAfterIt) {
  // The other server is up while the file busy is there (at most 20 s).
  const std::string busy = work_ + "/server-up";
  std::string server = "#!/bin/sh\necho \"$*|$WINEPREFIX\" >>" + calls_ + "\nbusy=" + busy + "\n";
  server += "case $1 in\n-p) test -e $busy && exit 2 ;;\n";
  server += "-w) i=0; while test -e $busy && test $i -lt 400; do sleep 0.05; i=$((i+1)); done ;;\nesac\nexit 0\n";
  WriteFile(work_ + "/wine-bin/wineserver", server, 0755);
  WriteFile(busy, "");
  start();
  const std::string waited = "-w|" + prefix_.dir() + "\n";
  EXPECT_EQ(callsOnce(2), up() + waited);
  // The other server ends: ours is started, once.
  ASSERT_EQ(unlink(busy.c_str()), 0);
  EXPECT_EQ(callsOnce(3), up() + waited + up());
  EXPECT_EQ(kelhub({"stop"}).code, 0);
  EXPECT_EQ(callsOnce(4), up() + waited + up() + down());
  EXPECT_NE(ReadWholeFile(prefix_.path("log/kelhub.log")).find("it starts once that one has ended"), std::string::npos);
}

// Once its server is up, the daemon has Wine start its session (its own
// processes) with a program that does nothing, so the first request finds
// it up; a server taken over from a stopped daemon has its session already.
TEST_F(KelhubWineServer, WinesSessionIsStartedOnceItsServerIsUp) {
  // The stand-in also says something on its standard error, as Wine does
  // on its way up without a display.
  WriteFile(
      work_ + "/wine-bin/wine",
      "#!/bin/sh\nprintf '%s\\n' \"wine $*|$WINEPREFIX\" >>" + calls_ + "\necho 'err:session on its way up' >&2\n",
      0755);
  const std::string boot = "wine C:\\windows\\system32\\cmd.exe /c exit|" + prefix_.dir() + "\n";
  // The daemon is ended hard once it has started the session (not before:
  // on a busy machine it may not have got that far when start returns).
  pid_t daemon = start();
  EXPECT_EQ(callsOnce(2), up() + boot);
  killHard(daemon);
  // Its words reach the log as a line with its time and program, like every
  // line of the log.
  std::string said;
  for (int i = 0; i < 3000 && said.empty(); ++i) {
    std::istringstream log(ReadWholeFile(prefix_.path("log/kelhub.log")));
    for (std::string l; std::getline(log, l);)
      if (l.find("err:session on its way up") != std::string::npos) said = l;
    if (said.empty()) usleep(10'000);
  }
  EXPECT_TRUE(std::regex_match(
      said, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d wine\[\d+\] err:session on its way up$)")))
      << said;
  start();
  EXPECT_EQ(kelhub({"stop"}).code, 0);
  EXPECT_EQ(callsOnce(3), up() + boot + down());
}

TEST_F(KelhubWine, StatusTellsTheWineAndWhetherThePrefixIsPrepared) {
  WriteFile(work_ + "/fakewine", kStandIn, 0755);
  env_.push_back("KELHUB_WINE=" + work_ + "/fakewine");
  ChildRun r = kelhub({"status"});
  EXPECT_NE(r.out.find("wine: " + work_ + "/fakewine (KELHUB_WINE, for a daemon started from here)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("wine prefix: not prepared (kelhub init --wine prepares it"), std::string::npos) << r.out;
  env_.back() = "KELHUB_WINE=" + work_ + "/nowine";
  WriteFile(prefix_.path(".update-timestamp"), "1\n");
  r = kelhub({"status"});
  EXPECT_NE(r.out.find("wine: none found for a daemon started from here (KELHUB_WINE)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wine prefix: prepared\n"), std::string::npos) << r.out;
}

}  // namespace
