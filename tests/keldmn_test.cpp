// tests/keldmn_test.cpp - the real keldmn on a temporary prefix, with a
// recording program standing in for the session starter and for the users'
// Windows programs: a second start, the signals that close it, show its about
// box and end the session, requests waiting at its start, and its settings.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

namespace {

using ::testing::HasSubstr;

constexpr char kRecorder[] = KEL_TEST_PROGRAMS_DIR "/dmnrecord";
constexpr char kKeldmn[] = KEL_BIN_DIR "/keldmn";
constexpr auto kBound = std::chrono::seconds(20);  // no wait here lasts longer

constexpr char kMemo[] = R"(C:\APPS\REC.EXE E:\Docs\Memo.txt)";

// Waits until cond holds, at most kBound.
bool WaitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether a process has ended (a zombie nobody has reaped yet counts as ended).
bool Gone(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

class KeldmnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_.MakeDriveC();
    windows_ = prefix_.path("drive_c/windows");
    edrive_ = prefix_.path("e");
    record_ = prefix_.path("record.txt");
    MakeDirs(edrive_ + "/Docs");
    prefix_.MapDrive('e', edrive_);
    // The recorder stands in for the session starter and for the program.
    const std::string recorder = ReadWholeFile(kRecorder);
    ASSERT_FALSE(recorder.empty());
    WriteFile(windows_ + "/BOXHOP.EXE", recorder, 0755);
    WriteFile(prefix_.path("drive_c/APPS/REC.EXE"), recorder, 0755);
    WriteFile(edrive_ + "/Docs/Memo.txt", "memo");
  }

  void TearDown() override {
    for (pid_t pid : daemons_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Lets every recorded program go, and waits until they have gone, so
    // none outlives the prefix.
    WriteFile(record_ + ".release", "");
    std::istringstream in(ReadWholeFile(record_));
    for (std::string line; std::getline(in, line);) {
      const pid_t pid = std::stoi(line.substr(0, line.find('\t')));
      WaitFor([&] { return Gone(pid); });
    }
  }

  // The slot file: the nine slots (slot k holding slots[k - 1] where given)
  // and the settings as given ("-" leaves a setting out).
  void SlotFile(const std::vector<std::string>& slots, const std::string& pause, const std::string& timeout) {
    // Written beside it and renamed over it, so the daemon never reads half.
    WriteFile(windows_ + "/KELHUB.tmp", SlotText(slots, pause, timeout));
    ASSERT_EQ(rename((windows_ + "/KELHUB.tmp").c_str(), (windows_ + "/KELHUB.INI").c_str()), 0);
  }
  static std::string SlotText(const std::vector<std::string>& slots, const std::string& pause,
                              const std::string& timeout) {
    std::string text = "[Kel-Hub]\r\n";
    for (std::size_t k = 1; k <= 9; ++k) {
      text += "App" + std::to_string(k) + "=" + (k <= slots.size() ? slots[k - 1] : "") + "\r\n";
    }
    if (pause != "-") text += "Pause=" + pause + "\r\n";
    if (timeout != "-") text += "DmnTimeout=" + timeout + "\r\n";
    return text;
  }

  // The short copy of a request, made as the slot copy script would.
  void ShortCopy(const std::string& name) { WriteFile(edrive_ + "/" + name, "memo"); }
  // Plays the copy helper's part once the daemon has staged slot k and its
  // staging command has started (and said so: a copy made before lets the
  // program start first on a loaded machine): the copy at the short path
  // and the record that makes it ours.
  void CopyMade(unsigned k, const std::string& name, const std::string& shortDos) {
    StagedRequest staged;
    ASSERT_TRUE(WaitFor([&] { return ReadStaged(k, &staged); })) << Err();
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& s : Starts())
        if (s.find("|/K|") != std::string::npos && s.ends_with("|" + shortDos)) return true;
      return false;
    })) << Err();
    ShortCopy(name);
    CopyRecord rec;
    rec.ticket = staged.ticket;
    rec.state = CopyState::Copied;
    HostPath path;
    ASSERT_TRUE(RunName("copies", shortDos, ".rec", path));
    ASSERT_TRUE(WriteRecord(path.c_str(), rec));
  }

  std::vector<std::string> Env() {
    std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX", "DMNRECORD_FILE"});
    env.push_back("KELHUB_PREFIX=" + prefix_.dir());
    env.push_back("DMNRECORD_FILE=" + record_);
    return env;
  }

  // Starts keldmn in the Windows directory with the command line given.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag = "dmn") {
    std::vector<std::string> env = Env();
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {kKeldmn};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    const std::string out = prefix_.path(tag + ".out");
    const std::string err = prefix_.path(tag + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, windows_.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kKeldmn, &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << kKeldmn;
    if (rc == 0) daemons_.push_back(pid);
    return pid;
  }

  // The exit status of pid once it has ended (waited for at most kBound),
  // or -1 when it did not end (it is then killed).
  int ExitStatus(pid_t pid) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    std::erase(daemons_, pid);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::string WindowEntry(pid_t pid) { return prefix_.path("run/windows/KELHubClass." + std::to_string(pid)); }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  bool Up(pid_t pid) {
    return WaitFor([&] { return Exists(WindowEntry(pid)); });
  }
  // Whether pid watches its files for wake-ups: its window is entered before
  // it sets its watches up, so a change made in between wakes nothing.
  bool Watching(pid_t pid) {
    return WaitFor([&] {
      const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
      std::error_code gone;  // a daemon that ended has no folder to list
      for (const auto& e : std::filesystem::directory_iterator(fds, gone)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
        std::istringstream info(
            ReadWholeFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string()));
        int watches = 0;
        for (std::string l; std::getline(info, l);) watches += l.rfind("inotify wd:", 0) == 0;
        if (watches >= 2) return true;
      }
      return false;
    });
  }

  // The recorded starts, each "arguments joined by |" (process ids left off).
  std::vector<std::string> Starts() {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t') + 1));
    return lines;
  }
  pid_t ProgramPid(const std::string& args) {
    std::istringstream in(ReadWholeFile(record_));
    for (std::string line; std::getline(in, line);) {
      if (line.substr(line.find('\t') + 1) == args) return std::stoi(line.substr(0, line.find('\t')));
    }
    return -1;
  }
  bool Started(const std::string& args) {
    return WaitFor([&] {
      for (const auto& s : Starts())
        if (s == args) return true;
      return false;
    });
  }
  std::string Err(const std::string& tag = "dmn") { return ReadWholeFile(prefix_.path(tag + ".err")); }
  std::string Slot(int k) {
    std::istringstream in(ReadWholeFile(windows_ + "/KELHUB.INI"));
    const std::string key = "App" + std::to_string(k) + "=";
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(key)) return line.substr(key.size());
    }
    return "<missing>";
  }

  TempPrefix prefix_;
  std::string windows_, edrive_, record_;
  std::vector<pid_t> daemons_;
};

constexpr char kStageMemo1[] = R"(/C|/MIN|KELHUB.CMD|/K|E:\Docs\Memo.txt|E:\Memo1.txt)";
constexpr char kRunMemo1[] = R"(E:\Memo1.txt)";
constexpr char kBackMemo1[] = R"(/C|/MIN|KELHUB.CMD|/L|E:\Docs\Memo.txt|E:\Memo1.txt)";

TEST_F(KeldmnTest, SecondStartEndsAt255AndLeavesTheFirstRunning) {
  SlotFile({}, "1", "60");
  const pid_t first = Start({"/N"});
  ASSERT_TRUE(Up(first)) << Err();
  const ChildRun second = RunChild(kKeldmn, {kKeldmn}, Env(), 20);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.code, 255) << second.err;
  EXPECT_EQ(kill(first, 0), 0);
  EXPECT_TRUE(Exists(WindowEntry(first)));
  kill(first, SIGINT);
  EXPECT_EQ(ExitStatus(first), 0);
}

TEST_F(KeldmnTest, InterruptEndsWithZeroWhileAProgramRuns) {
  SlotFile({kMemo}, "0", "60");
  const pid_t dmn = Start({"/N"});
  CopyMade(1, "Memo1.txt", R"(E:\Memo1.txt)");
  ASSERT_TRUE(Started(kRunMemo1)) << Err();
  kill(dmn, SIGINT);
  EXPECT_EQ(ExitStatus(dmn), 0) << Err();
  // The program goes on, nothing is written back, and the request keeps its
  // key for the next run.
  EXPECT_FALSE(Gone(ProgramPid(kRunMemo1)));
  EXPECT_THAT(Starts(), ::testing::Not(::testing::Contains(kBackMemo1)));
  EXPECT_EQ(Slot(1), kMemo);
  EXPECT_FALSE(Exists(WindowEntry(dmn)));
}

TEST_F(KeldmnTest, AboutBoxIsShownWhilePollingGoesOn) {
  SlotFile({}, "0", "60");
  const pid_t dmn = Start({"/N"});
  ASSERT_TRUE(Up(dmn)) << Err();
  kill(dmn, SIGUSR1);
  const std::string about =
      "KEL-D\xC3\xA4mon: KEL-D\xC3\xA4mon f\xC3\xBCr WIN-OS/2 V 1.5\nNutzung langer Dateinamen unter WIN-OS/2\n";
  EXPECT_TRUE(WaitFor([&] { return Err().find(about) != std::string::npos; })) << Err();
  // A request filed after the box is served.
  SlotFile({"", kMemo}, "0", "60");
  EXPECT_TRUE(Started(R"(/C|/MIN|KELHUB.CMD|/K|E:\Docs\Memo.txt|E:\Memo2.txt)")) << Err();
  EXPECT_EQ(kill(dmn, 0), 0);
  kill(dmn, SIGINT);
  EXPECT_EQ(ExitStatus(dmn), 0);
}

TEST_F(KeldmnTest, EndOfSessionEndsWithZero) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    SlotFile({}, "1", "60");
    const pid_t dmn = Start({"/N"});
    ASSERT_TRUE(Up(dmn)) << Err();
    kill(dmn, sig);
    EXPECT_EQ(ExitStatus(dmn), 0) << Err();
    EXPECT_FALSE(Exists(WindowEntry(dmn)));
  }
}

// A countdown that has run out closes the daemon at its first tick; the
// requests found there are staged all the same, and their programs wait for
// the next run.
struct RunOutCase {
  const char* name;
  const char* timeout;  // DmnTimeout
};

class KeldmnRunOutTest : public KeldmnTest, public ::testing::WithParamInterface<RunOutCase> {};

TEST_P(KeldmnRunOutTest, RequestsWaitingAtStartAreStagedAtTheFirstTick) {
  const std::string other = R"(C:\APPS\REC.EXE "E:\Docs\Other file.txt")";
  SlotFile({kMemo, "", other}, "0", GetParam().timeout);
  ShortCopy("Memo1.txt");
  const pid_t dmn = Start({});
  EXPECT_EQ(ExitStatus(dmn), 0) << Err();
  // The two staging commands run side by side: their lines come in any order.
  EXPECT_TRUE(WaitFor([&] { return Starts().size() >= 2; }));
  EXPECT_THAT(Starts(), ::testing::UnorderedElementsAre(
                            kStageMemo1, R"(/C|/MIN|KELHUB.CMD|/K|E:\Docs\Other|file.txt|E:\Otherfi3.txt)"));
  EXPECT_EQ(Slot(1), kMemo);
  EXPECT_EQ(Slot(3), other);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, KeldmnRunOutTest,
                         ::testing::Values(RunOutCase{"LoneMinus", "-"}, RunOutCase{"Empty", ""},
                                           RunOutCase{"Zero", "0"}, RunOutCase{"NoDigits", "abc"},
                                           RunOutCase{"MinusOne", "-1"}),
                         CaseName());

TEST_F(KeldmnTest, TimeoutReadAsItsLeadingNumberLetsTheRequestBeServed) {
  // "abc" gives a 100 ms period, "5 seconds" five idle ticks.
  SlotFile({kMemo}, "abc", "5 seconds");
  const pid_t dmn = Start({});
  CopyMade(1, "Memo1.txt", R"(E:\Memo1.txt)");
  ASSERT_TRUE(Started(kRunMemo1)) << Err();
  WriteFile(record_ + ".release", "");
  EXPECT_EQ(ExitStatus(dmn), 0) << Err();
  EXPECT_TRUE(WaitFor([&] { return Starts().size() >= 3; }));
  EXPECT_THAT(Starts(), ::testing::ElementsAre(kStageMemo1, kRunMemo1, kBackMemo1));
  EXPECT_EQ(Slot(1), "");
}

TEST_F(KeldmnTest, PauseOf66WrapsToAShortPeriod) {
  // 66 x 1000 + 100 taken in 16 bits: 564 ms.
  SlotFile({kMemo}, "66", "0");
  const pid_t dmn = Start({});
  EXPECT_EQ(ExitStatus(dmn), 0) << Err();
  EXPECT_TRUE(WaitFor([&] { return !Starts().empty(); }));
  EXPECT_THAT(Starts(), ::testing::ElementsAre(kStageMemo1));
}

TEST_F(KeldmnTest, NegativePauseWrapsToALongPeriod) {
  // -1 x 1000 + 100 taken in 16 bits: 64636 ms, so no tick comes soon.
  SlotFile({kMemo}, "-1", "0");
  const pid_t dmn = Start({});
  ASSERT_TRUE(Up(dmn)) << Err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(kill(dmn, 0), 0);
  EXPECT_TRUE(Starts().empty());
  kill(dmn, SIGINT);
  EXPECT_EQ(ExitStatus(dmn), 0);
}

TEST_F(KeldmnTest, WakeUpsServeARequestWhileTheTimerIsStillFarOff) {
  // -1 gives a period of 64636 ms: within this test the timer never ticks,
  // so every step below comes from a wake-up.
  SlotFile({}, "-1", "60");
  const pid_t dmn = Start({"/N"});
  ASSERT_TRUE(Up(dmn)) << Err();
  ASSERT_TRUE(Watching(dmn)) << Err();
  SlotFile({kMemo}, "-1", "60");  // the slot file changed
  ASSERT_TRUE(Started(kStageMemo1)) << Err();
  CopyMade(1, "Memo1.txt", R"(E:\Memo1.txt)");
  WriteFile(prefix_.path("run/wake"), "");  // the copy is in place, as the copy helper tells it
  ASSERT_TRUE(Started(kRunMemo1)) << Err();
  WriteFile(record_ + ".release", "");  // the program ends
  ASSERT_TRUE(Started(kBackMemo1)) << Err();
  EXPECT_EQ(Slot(1), "");
  kill(dmn, SIGINT);
  EXPECT_EQ(ExitStatus(dmn), 0);
}

TEST_F(KeldmnTest, HelpPrintsUsageAndTouchesNothing) {
  const ChildRun help = RunChild(kKeldmn, {kKeldmn, "--help"}, Env(), 20);
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("Usage: keldmn [/N]\n"));
  EXPECT_FALSE(Exists(prefix_.path("run")));
}

// --- Bad slot files --------------------------------------------------------

// Puts the entry made at KELHUB.bad in the slot file's place in one step, so
// the daemon never sees the slot file missing on the way (unless it is meant
// to), and removes what stood there before.
void PutInPlace(const std::string& windows, const std::string& made) {
  const std::string ini = windows + "/KELHUB.INI";
  struct stat st {};
  if (lstat(ini.c_str(), &st) != 0) {
    ASSERT_EQ(rename(made.c_str(), ini.c_str()), 0);
    return;
  }
  ASSERT_EQ(renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, ini.c_str(), RENAME_EXCHANGE), 0) << strerror(errno);
  std::filesystem::remove_all(made);
}

// The log lines about the slot file as a whole.
int SlotFileLines(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find("] slot file "); at != std::string::npos; at = log.find("] slot file ", at + 1)) ++n;
  return n;
}

struct BadFile {
  const char* what;
  void (*make)(const std::string& windows);  // makes windows/KELHUB.bad (nothing: the file is deleted)
  const char* said;
};

TEST_F(KeldmnTest, EachBadSlotFileIsToldOnceAndAGoodRequestServedAfter) {
  const BadFile cases[] = {
      {"FIFO", [](const std::string& w) { ASSERT_EQ(mkfifo((w + "/KELHUB.bad").c_str(), 0644), 0); },
       "not a regular file (a FIFO)"},
      {"directory", [](const std::string& w) { std::filesystem::create_directory(w + "/KELHUB.bad"); },
       "not a regular file (a directory)"},
      {"loop of links",
       [](const std::string& w) {
         std::filesystem::create_symlink("LOOP.INI", w + "/KELHUB.bad");
         std::filesystem::create_symlink("KELHUB.INI", w + "/LOOP.INI");
       },
       "a loop of symbolic links"},
      {"link to /dev/zero",
       [](const std::string& w) { std::filesystem::create_symlink("/dev/zero", w + "/KELHUB.bad"); },
       "not a regular file (a character device)"},
      {"too large",
       [](const std::string& w) { WriteFile(w + "/KELHUB.bad", "[Kel-Hub]\r\n" + std::string(3u << 20, ';')); },
       "too large ("},
      {"deleted", nullptr, "missing"},
      {"no section", [](const std::string& w) { WriteFile(w + "/KELHUB.bad", "garbage\r\nApp1=x\r\n"); },
       "no [Kel-Hub] section"},
  };
  SlotFile({}, "0", "60");  // a tick every 100 ms
  const pid_t dmn = Start({"/N"});
  ASSERT_TRUE(Up(dmn)) << Err();
  const std::string log = prefix_.path("log/kelhub.log");
  const std::string ini = windows_ + "/KELHUB.INI";
  int slot = 0;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = ReadWholeFile(log).size();
    auto since = [&] { return ReadWholeFile(log).substr(before); };
    const std::string told = "slot file " + ini + ": " + c.said;
    if (c.make) {
      c.make(windows_);
      PutInPlace(windows_, windows_ + "/KELHUB.bad");
    } else {
      ASSERT_EQ(unlink(ini.c_str()), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return since().find(told) != std::string::npos; })) << since();
    ASSERT_TRUE(WaitForSleeps(dmn, 10)) << Err();  // about ten ticks more
    const std::string bad = since();
    EXPECT_EQ(SlotFileLines(bad), 1) << bad;

    // Good again, with a request in a slot of its own: served, told once.
    ++slot;
    std::vector<std::string> slots(static_cast<std::size_t>(slot));
    slots.back() = kMemo;
    WriteFile(windows_ + "/KELHUB.good", SlotText(slots, "0", "60"));
    PutInPlace(windows_, windows_ + "/KELHUB.good");
    std::filesystem::remove(windows_ + "/LOOP.INI");
    const std::string shortName = "E:\\Memo" + std::to_string(slot) + ".txt";
    EXPECT_TRUE(WaitFor([&] {
      for (const std::string& st : Starts())
        if (st.find("|/K|E:\\Docs\\Memo.txt|" + shortName) != std::string::npos) return true;
      return false;
    })) << Err()
        << since();
    const std::string after = since();
    EXPECT_EQ(SlotFileLines(after), 2) << after;
    EXPECT_NE(after.find("slot file " + ini + ": good again"), std::string::npos) << after;
    EXPECT_EQ(kill(dmn, 0), 0);
  }
  kill(dmn, SIGINT);
  EXPECT_EQ(ExitStatus(dmn), 0) << Err();
}

// A slot file gone for a few ticks while a program runs: no refusal, the
// program stays watched, is not started a second time, and is written back
// once when it ends.
TEST_F(KeldmnTest, SlotFileGoneForAFewTicksLeavesTheRunningProgramAlone) {
  SlotFile({kMemo}, "0", "60");
  const pid_t dmn = Start({"/N"});
  CopyMade(1, "Memo1.txt", R"(E:\Memo1.txt)");
  ASSERT_TRUE(Started(kRunMemo1)) << Err();
  const std::string ini = windows_ + "/KELHUB.INI";
  const std::string logFile = prefix_.path("log/kelhub.log");
  auto logged = [&](const std::string& what) { return ReadWholeFile(logFile).find(what) != std::string::npos; };
  ASSERT_EQ(rename(ini.c_str(), (windows_ + "/KELHUB.away").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return logged("slot file " + ini + ": missing"); })) << Err();
  ASSERT_TRUE(WaitForSleeps(dmn, 10)) << Err();  // about ten ticks with it gone
  ASSERT_EQ(rename((windows_ + "/KELHUB.away").c_str(), ini.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return logged("slot file " + ini + ": good again"); })) << Err();
  ASSERT_TRUE(WaitForSleeps(dmn, 5)) << Err();  // a few ticks with it back
  EXPECT_THAT(Starts(), ::testing::ElementsAre(kStageMemo1, kRunMemo1));

  WriteFile(record_ + ".release", "");
  EXPECT_TRUE(WaitFor([&] { return Starts().size() >= 3; }));
  ASSERT_TRUE(WaitForSleeps(dmn, 5)) << Err();  // a few ticks more: nothing starts again
  EXPECT_THAT(Starts(), ::testing::ElementsAre(kStageMemo1, kRunMemo1, kBackMemo1));
  EXPECT_EQ(Slot(1), "");
  const std::string log = ReadWholeFile(logFile);
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  EXPECT_NE(log.find("slot file " + ini + ": missing"), std::string::npos) << log;
  kill(dmn, SIGINT);
  EXPECT_EQ(ExitStatus(dmn), 0) << Err();
}

}  // namespace
