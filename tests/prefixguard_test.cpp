// tests/prefixguard_test.cpp - what keeps a prefix whole around the requests
// it serves, on the whole road with real processes on a temporary prefix:
//   - one daemon per prefix, whatever is deleted under run/ while it runs:
//     each program runs once, no request is told a false outcome;
//   - a path holding a control character is never filed, and never reaches
//     the slot file; the line table never writes a line end inside a value;
//   - kelr while a request's program runs: the request goes on and is
//     written back, its key holds it until then;
//   - a drive that a request in flight works on keeps its mapping;
//   - the prefix and its log are the user's alone whatever the umask;
//   - an outcome that cannot be recorded (run/ full) is recorded once space
//     returns, and the wait says why it waits.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "slotfile/linetable.h"
#include "support/casename.h"
#include "support/childrun.h"
#include "support/roadprefix.h"
#include "support/tempprefix.h"

namespace {

// A stand-in editor that notes that it ran, waits until "go" exists, then
// saves once and ends. Every wait is bounded.
constexpr const char* kLateSave =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >>\"$KELHUB_PREFIX/ran\"\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "n=0; while [ ! -e \"$KELHUB_PREFIX/go\" ] && [ $n -lt 1200 ]; do n=$((n + 1)); sleep 0.05; done\n"
    "printf 'edited\\r\\n' >>\"$file\"\n";

bool WaitFor(const std::function<bool()>& cond, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The processes running the daemon program whose environment names prefix.
int DaemonsOf(const std::string& prefix) {
  const std::string wanted = "KELHUB_PREFIX=" + prefix;
  int n = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    char exe[4096];
    ssize_t len = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (len <= 0) continue;
    std::string_view path(exe, static_cast<std::size_t>(len));
    if (path.size() < 7 || path.substr(path.size() - 7) != "/keldmn") continue;
    std::string env = ReadWholeFile(dir + "/environ");
    for (std::size_t at = 0; at < env.size(); at += std::strlen(env.c_str() + at) + 1)
      if (wanted == env.c_str() + at) ++n;
  }
  closedir(proc);
  return n;
}

class PrefixGuard : public RoadPrefix {
 protected:
  void SetUp() override {
    RoadPrefix::SetUp();
    ini_ = prefix_.path("drive_c/windows/KELHUB.INI");
  }
  void TearDown() override {
    WriteFile(prefix_.path("go"), "");  // every stand-in ends
    RoadPrefix::TearDown();
  }
  std::string Log() { return ReadWholeFile(prefix_.path("log/kelhub.log")); }
  // The value of slot k's key in the slot file as it stands.
  std::string SlotValue(unsigned k) {
    std::string body = ReadWholeFile(ini_);
    std::string key = "App" + std::to_string(k) + "=";
    std::size_t at = body.find("\n" + key);
    if (at == std::string::npos) return "(no key)";
    at += 1 + key.size();
    return body.substr(at, body.find('\r', at) - at);
  }

  std::string ini_;
};

// What is deleted under run/ while a daemon serves the prefix.
enum class Loss { RunFolder, EveryFileUnderRun };
struct LossCase {
  const char* name;
  Loss loss;
};

class LostRunFiles : public PrefixGuard, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostRunFiles, OneDaemonServesEachRequestOnceWithTheTrueOutcome) {
  // The daemon stays up through the test.
  std::string body = ReadWholeFile(ini_);
  body.replace(body.find("DmnTimeout=50\r\n"), 15, "DmnTimeout=32767\r\n");
  WriteFile(ini_, body);
  ASSERT_EQ(Run("kelhub", {"start"}).code, 0) << Log();
  pid_t first = 0;
  ASSERT_TRUE(DaemonRuns(&first) && first > 0);
  for (int i = 1; i <= 3; ++i) WriteFile(docs_ + "/Doc " + std::to_string(i) + ".txt", "text\r\n");

  for (int i = 1; i <= 3; ++i) {
    const std::string run = prefix_.path("run");
    if (GetParam().loss == Loss::RunFolder) {
      std::filesystem::remove_all(run);
    } else {
      for (const auto& e : std::filesystem::recursive_directory_iterator(run))
        if (!e.is_directory()) std::filesystem::remove(e.path());
    }
    const std::string name = "Doc " + std::to_string(i) + ".txt";
    ChildRun open = Run("kelhub", {"open", "--wait", "C:\\apps\\edit.exe", docs_ + "/" + name});
    EXPECT_EQ(open.code, 0) << open.out << open.err << Log();
    EXPECT_EQ(ReadWholeFile(docs_ + "/" + name), "text\r\nedited\r\n");
    // The start script run by each request found the daemon there: still
    // the one, and no second one came up beside it.
    pid_t now = 0;
    EXPECT_TRUE(DaemonRuns(&now));
    EXPECT_EQ(now, first);
    EXPECT_EQ(DaemonsOf(prefix_.dir()), 1);
    ChildRun status = Run("kelhub", {"status"});
    EXPECT_NE(status.out.find("process " + std::to_string(first)), std::string::npos) << status.out;
  }
  EXPECT_EQ(Lines(Ran()), 3) << Ran();  // each program once
  // A second daemon started by hand sees the first and leaves.
  ChildRun second = Run("keldmn", {});
  EXPECT_EQ(second.code, 255) << second.err;
  ChildRun stop = Run("kelhub", {"stop", "--now"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(WaitFor([&] { return DaemonsOf(prefix_.dir()) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Losses, LostRunFiles,
                         ::testing::Values(LossCase{"RunFolder", Loss::RunFolder},
                                           LossCase{"EveryFileUnderRun", Loss::EveryFileUnderRun}),
                         CaseName());

// Whether the slot file's bytes hold a control character other than its
// CR LF line ends.
bool HoldsControlCharacter(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A control character in a file's path never reaches the slot file: the
// file is named through a stand-in whose name has "_" in its place.
TEST_F(PrefixGuard, ControlCharacterInAPathNeverReachesTheSlotFile) {
  const char* names[] = {"Report\rDmnTimeout=-99999\r.txt", "Line\nApp2=C:\\x.exe E:\\y.txt.txt", "Bell\a.txt",
                         "Del\x7f.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    WriteFile(docs_ + "/" + name, "text\r\n");
    ChildRun open = Run("kelhub", {"open", "C:\\apps\\edit.exe", docs_ + "/" + name});
    EXPECT_EQ(open.code, 0) << open.out << open.err;
    EXPECT_NE(open.out.find("a stand-in kelhub made"), std::string::npos) << open.out;
    const std::string ini = ReadWholeFile(ini_);
    EXPECT_FALSE(HoldsControlCharacter(ini)) << ini;
    EXPECT_EQ(ini.find("\r\nDmnTimeout=-99999"), std::string::npos) << ini;
  }
  // The current folder is part of the path too.
  const std::string odd = docs_ + "/Odd\rFolder";
  MakeDirs(odd);
  WriteFile(odd + "/Plan.txt", "text\r\n");
  std::vector<std::string> argv = {"kelhub", "open", "C:\\apps\\edit.exe", "Plan.txt"};
  ForkResult rel = RunProgramIn(odd, std::string(KEL_BIN_DIR) + "/kelhub", argv, env_);
  EXPECT_TRUE(rel.exited && rel.status == 0) << rel.out << rel.err;
  EXPECT_FALSE(HoldsControlCharacter(ReadWholeFile(ini_)));
}

TEST(LineTableLineEnd, ValueHoldingALineEndIsNeverWritten) {
  TempPrefix prefix;
  const std::string ini = prefix.path("drive_c/windows/KELHUB.INI");
  const std::string before = "[Kel-Hub]\r\nApp1=\r\nDmnTimeout=60\r\n";
  for (const char* value : {"C:\\A.EXE E:\\B\rDmnTimeout=-1", "C:\\A.EXE E:\\B\nApp2=x"}) {
    WriteFile(ini, before);
    ForkResult r = RunForked([&] {
      ASSERT_EQ(chdir(prefix.path("drive_c/windows").c_str()), 0);
      loadTable("kelhub.ini");
      keyValue("App1", value);
      saveTable();
    });
    EXPECT_TRUE(r.exited && r.status == 87) << r.out;
    EXPECT_EQ(r.out, "Runtime error    87 at 0001:0021.");
    EXPECT_EQ(ReadWholeFile(ini), before);
  }
}

TEST_F(PrefixGuard, KelrWhileTheProgramRunsLeavesTheRequestToEndAndBeWrittenBack) {
  WriteFile(editor_, kLateSave, 0755);
  const std::string doc = docs_ + "/Reports/Plan.txt";
  WriteFile(doc, "plan\r\n");
  File("E:\\Reports\\Plan.txt");
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();
  const std::string request = SlotValue(1);
  ASSERT_NE(request.find("Plan.txt"), std::string::npos) << request;

  std::vector<std::string> argv = {"kelr"};
  ForkResult r = RunProgramIn(prefix_.path("drive_c/windows"), std::string(KEL_BIN_DIR) + "/kelr", argv, env_);
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  // The daemon gives the key its request back: the slot takes no other.
  EXPECT_TRUE(WaitFor([&] { return SlotValue(1) == request; }, 20)) << SlotValue(1) << Log();
  WriteFile(docs_ + "/Other.txt", "other\r\n");
  ChildRun other = Run("kelhub", {"open", "C:\\apps\\edit.exe", docs_ + "/Other.txt"});
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_NE(other.out.find("filed in slot App2"), std::string::npos) << other.out;

  WriteFile(prefix_.path("go"), "");
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");
  EXPECT_EQ(OutcomeOf(2), "written back\n");
  EXPECT_EQ(Lines(Ran()), 2) << Ran();  // each program once
  EXPECT_TRUE(WaitFor([&] { return SlotValue(1).empty() && SlotValue(2).empty(); }, 20)) << ReadWholeFile(ini_);
}

}  // namespace

namespace {

TEST_F(PrefixGuard, DriveOfARequestInFlightKeepsItsMappingUntilItIsDone) {
  WriteFile(editor_, kLateSave, 0755);
  const std::string doc = docs_ + "/Reports/Ann's Plan.txt";
  WriteFile(doc, "plan\r\n");
  const std::string other = prefix_.path("other");
  MakeDirs(other + "/Reports");
  WriteFile(other + "/Reports/Plan.txt", "other plan\r\n");
  File("E:\\Reports\\Ann's Plan.txt");
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();

  ChildRun map = Run("kelhub", {"drive", "E:", other});
  EXPECT_EQ(map.code, 45) << map.out << map.err;
  EXPECT_NE(map.err.find("slot App1"), std::string::npos) << map.err;
  // The command it hands on names the file quoted for the shell.
  EXPECT_NE(
      map.err.find("(" + doc + "); try again once it is done (kelhub wait '" + docs_ + "/Reports/Ann'\\''s Plan.txt')"),
      std::string::npos)
      << map.err;
  ChildRun remove = Run("kelhub", {"drive", "--remove", "E:"});
  EXPECT_EQ(remove.code, 45) << remove.out << remove.err;
  // Mapping it to the folder it has already changes nothing, and is fine.
  EXPECT_EQ(Run("kelhub", {"drive", "E:", docs_}).code, 0);
  // Another drive may change meanwhile.
  EXPECT_EQ(Run("kelhub", {"drive", "F:", other}).code, 0);

  WriteFile(prefix_.path("go"), "");
  EXPECT_EQ(OutcomeOf(1), "written back\n");
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");
  EXPECT_EQ(ReadWholeFile(other + "/Reports/Plan.txt"), "other plan\r\n");
  // Done: now it may change, and be removed.
  EXPECT_TRUE(WaitFor([&] { return Run("kelhub", {"drive", "E:", other}).code == 0; }, 20));
  ChildRun gone = Run("kelhub", {"drive", "--remove", "E:"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_NE(gone.out.find("E: removed"), std::string::npos) << gone.out;
  struct stat st;
  EXPECT_NE(lstat(prefix_.path("dosdevices/e:").c_str(), &st), 0);
  EXPECT_EQ(Run("kelhub", {"drive", "--remove", "E:"}).code, 1);  // not mapped
  EXPECT_EQ(Run("kelhub", {"drive", "--remove", "C:"}).code, 4);  // the prefix's own
}

TEST_F(PrefixGuard, FolderMappedToASecondLetterIsWarnedOf) {
  ChildRun r = Run("kelhub", {"drive", "G:", docs_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: " + docs_ + " is mapped to E: too"), std::string::npos) << r.err;
  ChildRun again = Run("kelhub", {"drive", "G:", docs_});  // nothing changes: no new warning
  EXPECT_EQ(again.err, "");
}

// kelhub init and start under umask 000: the prefix 0700, the log 0600; a
// prefix made open before is brought to that, and they say so.
TEST(PrefixModes, PrefixAndLogAreTheUsersAloneWhateverTheUmask) {
  TempPrefix prefix;
  const std::string dir = prefix.path("p");
  std::vector<std::string> env = {"KELHUB_PREFIX=" + dir, "HOME=" + prefix.dir(),
                                  std::string("PATH=") + KEL_BIN_DIR + ":/usr/bin:/bin"};
  // kelhub COMMAND run under umask 000.
  auto underUmask0 = [&](const char* command) {
    return RunForked([&] {
      umask(0);
      std::vector<char*> argv = {const_cast<char*>("kelhub"), const_cast<char*>(command), nullptr};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(KEL_BIN_DIR "/kelhub", argv.data(), envp.data());
      _exit(127);
    });
  };
  auto mode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  ForkResult init = underUmask0("init");
  ASSERT_TRUE(init.exited && init.status == 0) << init.out << init.err;
  EXPECT_EQ(mode(dir), 0700u);
  // Made open, as an earlier version under umask 000 left it.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  WriteFile(dir + "/log/kelhub.log", "old line\n", 0666);
  ASSERT_EQ(chmod((dir + "/log/kelhub.log").c_str(), 0666), 0);
  ForkResult again = underUmask0("init");
  ASSERT_TRUE(again.exited && again.status == 0) << again.out << again.err;
  EXPECT_NE(again.out.find("made the prefix " + dir + " private: mode 0700, was 0777"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("private: mode 0600, was 0666"), std::string::npos) << again.out;
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir + "/log/kelhub.log"), 0600u);
  // A log made afresh under umask 000 is 0600 too; start brings the prefix back.
  ASSERT_EQ(unlink((dir + "/log/kelhub.log").c_str()), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ForkResult start = underUmask0("start");
  EXPECT_TRUE(start.exited && start.status == 0) << start.out << start.err;
  EXPECT_NE(start.out.find("was 0755"), std::string::npos) << start.out;
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_TRUE(WaitFor([&] { return mode(dir + "/log/kelhub.log") != 0; }, 20));
  EXPECT_EQ(mode(dir + "/log/kelhub.log"), 0600u);
  RunChild(KEL_BIN_DIR "/kelhub", {"kelhub", "stop", "--now"}, env);
}

}  // namespace

namespace {

// A small file system of its own (a tmpfs) mounted on a folder of the
// prefix, and filled up: run/ while a program runs, so no outcome can be
// recorded until space is freed; the Windows directory before a request.
class FullDisk : public PrefixGuard {
 protected:
  void TearDown() override {
    PrefixGuard::TearDown();
    for (const std::string& dir : mounted_) umount2(dir.c_str(), MNT_DETACH);
  }
  // Mounts a tmpfs on dir (emptied), keeping what was there when keep;
  // false when it cannot be mounted.
  bool Mount(const std::string& dir, bool keep = false) {
    const std::string saved = dir + ".saved";
    if (keep) std::filesystem::rename(dir, saved);
    RemoveTree(dir);
    MakeDirs(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return false;
    mounted_.push_back(dir);
    if (keep) {
      for (const auto& e : std::filesystem::directory_iterator(saved))
        std::filesystem::copy(e.path(), dir + "/" + e.path().filename().string(),
                              std::filesystem::copy_options::recursive);
      RemoveTree(saved);
    }
    return true;
  }
  // Fills dir's file system up with one file, dir/filler.
  static void Fill(const std::string& dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
  }

  // Files a request of doc (made) whose program saves once run/ (mounted)
  // is filled up; the request's wait runs in the thread answered, its
  // answer lands in open.
  std::thread SaveOnceRunIsFull(const std::string& doc, ChildRun& open) {
    WriteFile(editor_, kLateSave, 0755);
    WriteFile(doc, "plan\r\n");
    std::thread waiter([&open, this, doc] {
      open = Run("kelhub", {"open", "--wait", "C:\\apps\\edit.exe", doc}, 240);
    });
    EXPECT_TRUE(WaitFor([&] { return !Ran().empty(); })) << Log();
    Fill(prefix_.path("run"));
    WriteFile(prefix_.path("go"), "");
    return waiter;
  }

  std::vector<std::string> mounted_;
};

TEST_F(FullDisk, OutcomeThatCannotBeRecordedIsRecordedOnceSpaceReturnsAndTheWaitSaysWhy) {
  const std::string run = prefix_.path("run"), doc = docs_ + "/Reports/Plan.txt";
  if (!Mount(run)) GTEST_SKIP() << "cannot mount a tmpfs on run/ (" << std::strerror(errno) << "); needs root";
  ChildRun open;
  std::thread waiter = SaveOnceRunIsFull(doc, open);
  // The helper cannot record; after its reruns the daemon cannot either,
  // keeps the request and stays up.
  EXPECT_TRUE(WaitFor([&] { return Log().find("cannot be recorded") != std::string::npos; }, 90)) << Log();
  EXPECT_EQ(Lines(Ran()), 1);
  EXPECT_EQ(DaemonsOf(prefix_.dir()), 1);
  ASSERT_EQ(unlink((run + "/filler").c_str()), 0);
  waiter.join();
  EXPECT_EQ(open.code, 0) << open.out << open.err << Log();
  EXPECT_NE(open.out.find("the outcome cannot be recorded yet"), std::string::npos) << open.out;
  EXPECT_NE(open.out.find("written back"), std::string::npos) << open.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");
  EXPECT_EQ(Lines(Ran()), 1);
}

// Room returns once the helper has run as often as the daemon runs a
// write-back before it gives it up: runs on a full disk tell nothing of the
// write-back and count for none of its reruns, so the request ends written
// back, never given up the moment it could be recorded (its edit left in the
// short copy, its record behind).
TEST_F(FullDisk, WriteBackRunsOnAFullDiskAreNotCountedAgainstIt) {
  const std::string run = prefix_.path("run"), doc = docs_ + "/Reports/Plan.txt";
  if (!Mount(run)) GTEST_SKIP() << "cannot mount a tmpfs on run/ (" << std::strerror(errno) << "); needs root";
  ChildRun open;
  std::thread waiter = SaveOnceRunIsFull(doc, open);
  // The first run and three reruns, none able to record anything.
  auto failedRuns = [&] {
    const std::string log = Log();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("kelcopy: write-back failed: cannot record", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return failedRuns() >= 4; }, 120)) << Log();
  ASSERT_EQ(unlink((run + "/filler").c_str()), 0);
  waiter.join();
  EXPECT_EQ(open.code, 0) << open.out << open.err << Log();
  EXPECT_NE(open.out.find("written back"), std::string::npos) << open.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");
  EXPECT_EQ(Log().find("giving up"), std::string::npos) << Log();
  // Nothing left behind: no copy in the drive's root, no record of it.
  EXPECT_EQ(DirEntries(docs_), std::vector<std::string>{"Reports"});
  for (const std::string& n : DirEntries(run + "/copies")) EXPECT_EQ(n.find(".rec"), std::string::npos) << n;
  EXPECT_EQ(Lines(Ran()), 1);
}

TEST_F(FullDisk, SlotFileOnAFullDiskIsSaidInKelhubsWords) {
  const std::string win = prefix_.path("drive_c/windows");
  if (!Mount(win, true)) GTEST_SKIP() << "cannot mount a tmpfs on the Windows directory; needs root";
  Fill(win);
  const std::string before = ReadWholeFile(ini_);
  WriteFile(docs_ + "/Plan.txt", "plan\r\n");
  ChildRun open = Run("kelhub", {"open", "C:\\apps\\edit.exe", docs_ + "/Plan.txt"});
  EXPECT_EQ(open.code, 46) << open.out << open.err;
  EXPECT_NE(open.err.find("the disk that holds it is full"), std::string::npos) << open.err;
  EXPECT_EQ(open.out.find("Runtime error"), std::string::npos) << open.out;
  EXPECT_EQ(ReadWholeFile(ini_), before);
}

}  // namespace
