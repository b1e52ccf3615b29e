// tests/winentry_test.cpp - the Windows entry, the window registry entry and
// the signals, in real processes of a test program on a throwaway prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tempprefix.h"

// Runs a separate test program once per case and checks its exit status, its output and the files
// under a temporary prefix. Child forks and executes the program with two pipes as its standard
// streams; the fixture adds the prefix to its environment. A test of a held window waits for a
// marker in the output, sends a signal, then calls Finish, which collects the remaining output and
// the status. Standard error is complete only after Finish, because WaitFor reads standard output
// alone.
extern char** environ;

namespace {

const std::string kProgram = std::string(KEL_TEST_PROGRAMS_DIR) + "/winentry_win";
constexpr int kTimeoutMs = 10000;

// One run of the test program, its output gathered through pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe descriptors out of the program. dup2 clears the flag on its
    // copies, so the program holds just 1 and 2, and the streams end when it does.
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    std::vector<std::string> envStore;
    // This process's environment less what the test sets.
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // Names are compared with their '=', so WINENTRY_MODE=hold drops an inherited
      // WINENTRY_MODE=x but keeps WINENTRY_MODEL=x.
      for (const auto& mine : env)
        if (entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
      if (!replaced) envStore.emplace_back(entry);
    }
    for (const auto& e : env) envStore.push_back(e);
    std::vector<char*> argv, envp;
    std::string prog = kProgram;
    argv.push_back(prog.data());
    std::vector<std::string> argStore = args;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Pointers are taken only once envStore is full: a push_back that reallocates would leave the
    // earlier ones dangling.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      execve(prog.c_str(), argv.data(), envp.data());
      // _exit skips the exit handlers and buffered output copied from the test process. A failed
      // exec shows up as status 127 in Finish.
      _exit(127);
    }
    // While this process held a write end, reading would never reach the end of the stream.
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Child() {
    // A test that returns early on a failed ASSERT leaves no process behind. After Finish has
    // reaped the child its pid may belong to another process, hence the check.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds text; false on timeout or end.
  bool WaitFor(const std::string& text) {
    // The deadline is fixed once, so a child that keeps printing other text cannot extend it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // The search covers everything gathered so far, so text that came with an earlier read is
    // found without waiting.
    while (out.find(text) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !ReadSome(out_, out, left)) return false;
    }
    return true;
  }

  // Waits for the end (bounded) and gathers the rest of the output; the exit
  // status, or -1 for a timeout or an end by a signal.
  int Finish() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // Standard error is read only when standard output has been quiet for 50 ms or has ended.
    // Silence on both does not prove that the child has ended, so the loop below asks waitpid.
    while (ReadSome(out_, out, 50) || ReadSome(err_, err, 0)) {
    }
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
      }
      // Paces the polling while the pipe is open, and empties it so that a child with much to
      // print is not stuck on a full pipe.
      ReadSome(out_, out, 10);
    }
    reaped_ = true;
    // Output written between the last read and the exit is still in the pipes.
    while (ReadSome(out_, out, 0) || ReadSome(err_, err, 0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Alive() { return !reaped_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string out, err;

 private:
  // One read within timeoutMs; false at the end of the stream or on timeout.
  static bool ReadSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
};

class WinEntry : public ::testing::Test {
 protected:
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("KELHUB_PREFIX=" + prefix_);
    return more;
  }

  std::string WindowEntry(pid_t pid) const { return prefix_ + "/run/windows/WinEntryClass." + std::to_string(pid); }

  // Must stay ahead of prefix_, which is initialised from it: members are built in order of
  // declaration.
  TempDir dir_;  // the prefix of the child programs
  const std::string prefix_ = dir_.path().string();
};

TEST_F(WinEntry, CommandLineIsRebuiltInWindows1252) {
  struct Case {
    std::vector<std::string> args;
    // Expected bytes in Windows-1252, not UTF-8: C3 A4 becomes E4 and E2 82 AC becomes 80. The
    // brackets in the output make the trailing blank of "/N " visible.
    std::string cmd;
  } cases[] = {
      {{}, ""},
      {{"/N"}, "/N"},
      {{"/N", ""}, "/N "},
      {{"a b", "c"}, "\"a b\" c"},
      {{"\"a b\"", "x"}, "\"a b\" x"},         // already quoted: left as it is
      {{"\xC3\xA4\xE2\x82\xAC"}, "\xE4\x80"},  // ä and the euro sign as 1252 bytes
  };
  for (const auto& c : cases) {
    Child child(c.args, Env());
    ASSERT_EQ(child.Finish(), 0) << child.err;
    EXPECT_EQ(child.out, "instance 1 prev 0 show 1 cmd [" + c.cmd + "]\n");
  }
}

TEST_F(WinEntry, CharacterThat1252LacksIsRefused) {
  Child child({"\xE2\x86\x92"}, Env());  // an arrow
  EXPECT_EQ(child.Finish(), 87);
  EXPECT_EQ(child.out, "");
  EXPECT_NE(child.err, "");
  EXPECT_FALSE(std::filesystem::exists(prefix_ + "/run/WINENTRY_WIN.lock"));
}

TEST_F(WinEntry, ExitStatusIsWinMainsResult) {
  // The system keeps the low 8 bits of an exit status: -1 becomes 255 and 256 becomes 0.
  for (auto [code, status] : std::vector<std::pair<std::string, int>>{{"0", 0}, {"3", 3}, {"-1", 255}, {"256", 0}}) {
    Child child({}, Env({"WINENTRY_EXIT=" + code}));
    EXPECT_EQ(child.Finish(), status) << code;
  }
}

TEST_F(WinEntry, HelpPrintsUsageAndTouchesNothing) {
  Child child({"--help"}, Env());
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out, "Usage: winentry_win [WORDS] (prev 0)\n");
  EXPECT_FALSE(std::filesystem::exists(prefix_ + "/run"));
}

TEST_F(WinEntry, MissingPrefixIsReportedNotRunBlind) {
  // Env() is not used here because it would append the prefix that does exist.
  Child child({}, {"KELHUB_PREFIX=" + prefix_ + "/nonexistent"});
  EXPECT_EQ(child.Finish(), 1);
  EXPECT_EQ(child.out, "");
  EXPECT_NE(child.err, "");
}

TEST_F(WinEntry, SecondProcessSeesThePreviousInstance) {
  Child first({}, Env({"WINENTRY_MODE=hold"}));
  // Without this wait the second process could start before the first is up and see no previous
  // instance.
  ASSERT_TRUE(first.WaitFor("ready\n")) << first.out << first.err;
  {
    Child second({"x"}, Env());
    ASSERT_EQ(second.Finish(), 0);
    EXPECT_EQ(second.out, "instance 1 prev 1 show 1 cmd [x]\n");
  }
  kill(first.pid(), SIGINT);
  EXPECT_EQ(first.Finish(), 0);
  Child third({"x"}, Env());
  ASSERT_EQ(third.Finish(), 0);
  EXPECT_EQ(third.out, "instance 1 prev 0 show 1 cmd [x]\n");
}

TEST_F(WinEntry, WindowIsRegisteredWhileItLives) {
  Child child({}, Env({"WINENTRY_MODE=hold"}));
  ASSERT_TRUE(child.WaitFor("ready\n"));
  EXPECT_TRUE(std::filesystem::exists(WindowEntry(child.pid())));
  // Only the first 9 characters, the length of "create 1\n", are compared, as later lines may have
  // arrived too.
  EXPECT_EQ(child.out.substr(0, 9), "create 1\n");
  kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(WindowEntry(child.pid())));
}

TEST_F(WinEntry, SigintClosesTheWindow) {
  Child child({}, Env({"WINENTRY_MODE=hold"}));
  // The exact output below contains one tick, so the signal must not go out before it.
  ASSERT_TRUE(child.WaitFor("tick\n"));  // the loop runs its timer
  kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out, "create 1\nready\ntick\nclose\ndestroy\nquit 0\n");
}

TEST_F(WinEntry, SigtermAndSighupEndTheSession) {
  for (int sig : {SIGTERM, SIGHUP}) {
    Child child({}, Env({"WINENTRY_MODE=hold"}));
    ASSERT_TRUE(child.WaitFor("tick\n"));  // the loop runs its timer
    kill(child.pid(), sig);
    EXPECT_EQ(child.Finish(), 0) << sig;
    // The window agreed and went; no quit message: the process ends with the session.
    EXPECT_EQ(child.out, "create 1\nready\ntick\nqueryendsession\ndestroy\n") << sig;
    EXPECT_FALSE(std::filesystem::exists(WindowEntry(child.pid())));
  }
}

TEST_F(WinEntry, RefusedEndOfSessionKeepsRunning) {
  Child child({}, Env({"WINENTRY_MODE=hold", "WINENTRY_REFUSE=1"}));
  ASSERT_TRUE(child.WaitFor("tick\n"));  // the loop runs its timer
  kill(child.pid(), SIGTERM);
  // SIGINT waits for this line, so the refused end of session is over before the closing starts
  // and the order of the output is fixed.
  ASSERT_TRUE(child.WaitFor("endsession 0\n"));
  EXPECT_TRUE(child.Alive());
  kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out, "create 1\nready\ntick\nqueryendsession\nendsession 0\nclose\ndestroy\nquit 0\n");
}

TEST_F(WinEntry, Sigusr1ShowsTheAboutItem) {
  Child child({}, Env({"WINENTRY_MODE=hold"}));
  ASSERT_TRUE(child.WaitFor("tick\n"));  // the loop runs its timer
  kill(child.pid(), SIGUSR1);
  ASSERT_TRUE(child.WaitFor("syscommand 199\n"));
  EXPECT_TRUE(child.Alive());  // the default handling of 199 does nothing
  kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_EQ(child.out, "create 1\nready\ntick\nsyscommand 199\nclose\ndestroy\nquit 0\n");
  // Finish has gathered this text, in UTF-8.
  EXPECT_EQ(child.err, "KEL-D\xC3\xA4mon: KEL-D\xC3\xA4mon f\xC3\xBCr WIN-OS/2 V 1.5\nNutzung\n");
}

}  // namespace
