// Wine's own Notepad, write.exe and WordPad served through "kelhub open
// --wait" as a user meets them: the program shows its window on an X server
// of the test's own (Xvfb, on a display that no one else uses), and xdotool
// types into it, saves and closes it as a user at the keyboard would. What
// the user meets is checked: the outcome kelhub names and its exit code, the
// long file byte for byte, the drive's root.
//
// One prefix of these tests, prepared for Wine once (WineGuiPrefix.Prepare,
// the fixture's setup), serves them one after the other; WineGuiPrefix.
// Remove takes it away. Without Xvfb, xdotool or a Wine that runs a test
// reports itself skipped, saying which; in CI (CI=true) it fails instead.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"
#include "tests/wine/winehost.h"

namespace {

const std::string kPrefix = KEL_WINE_GUI_PREFIX;
const std::string kLongDos = "E:\\Quarterly Reports\\Übersicht für März 2027.txt";
const std::string kLongRel = "Quarterly Reports/Übersicht für März 2027.txt";
// Notepad and WordPad read a file without a byte order mark as ANSI text
// and write it so again: the UTF-8 bytes of the umlauts come back as they
// were.
const std::string kBefore = "Zeile 1: Grüße zum Quartal\r\n";

// The Wine of these tests: KELHUB_WINE when set; else Wine's 64-bit loader
// where it runs (Debian's /usr/lib/wine/wine64), as the programs are 64-bit
// ones: it runs them alike whether or not the kernel runs 32-bit programs,
// and whether or not the qemu emulation of Wine's 32-bit part
// (scripts/win16-emulation.sh, kernel-wide) is switched on or off while the
// tests run; else the one the other Wine tests use. Empty: none.
const std::string& GuiWine() {
  static const std::string wine = [] {
    const char* chosen = std::getenv("KELHUB_WINE");
    const std::string wide = "/usr/lib/wine/wine64";
    if ((!chosen || !*chosen) && IsExecutable(wide)) {
      ChildRun r = RunChild(wide, {wide, "--version"}, EnvWithout({"WINEDEBUG", "DISPLAY", "WAYLAND_DISPLAY"}), 60);
      if (r.exited && r.code == 0) return wide;
    }
    return Wine().path;
  }();
  return wine;
}

ChildRun Kelhub(const std::vector<std::string>& words, int timeoutSeconds = 60,
                const std::vector<std::string>& extra = {}) {
  return KelhubOn(kPrefix, words, timeoutSeconds, extra, GuiWine());
}

void StopWineServer() { ::StopWineServer(kPrefix, GuiWine()); }

TEST(WineGuiPrefix, Prepare) {
  NEED(!GuiWine().empty(), Wine().why);
  StopWineServer();
  RemoveTree(kPrefix);
  ChildRun r = Kelhub({"init", "--wine"}, 600);
  ASSERT_TRUE(r.exited) << r.out << r.err;
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(PreparedForWine(kPrefix)) << r.out;
  // wineboot's server stays a few seconds, with a session that has no
  // display (the set-up runs without one): a program started on it could
  // open no window.
  StopWineServer();
}

TEST(WineGuiPrefix, Remove) {
  StopWineServer();
  RemoveTree(kPrefix);
  EXPECT_NE(access(kPrefix.c_str(), F_OK), 0);
}

// Polls done every 100 ms until it holds or seconds have passed, or stop
// (when given) holds; answers whether done held.
bool PollUntil(const std::function<bool()>& done, int seconds, const std::atomic<bool>* stop = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline || (stop && *stop)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// An X server of the test's own: Xvfb on the first free display, which it
// names itself (-displayfd), so tests and users running at once never meet.
class XServer {
 public:
  XServer(const std::string& xvfb, const std::string& logFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "pipe2 failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The write end as descriptor 3, where -displayfd tells the display.
      int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (log < 0 || null < 0 || dup2(fds[1], 3) != 3 || dup2(null, 0) != 0 || dup2(log, 1) != 1 || dup2(log, 2) != 2) {
        _exit(126);
      }
      setsid();
      const char* args[] = {xvfb.c_str(),  "-displayfd", "3",   "-screen", "0",
                            "1024x768x24", "-nolisten",  "tcp", nullptr};
      execv(xvfb.c_str(), const_cast<char* const*>(args));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      why_ = "fork failed";
      return;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      why_ = xvfb + " named no display within 30 s: " + ReadWholeFile(logFile);
      Stop();
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XServer() { Stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when it did not start (why() tells).
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

  // Ends the server (it removes its lock file and socket itself).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitBounded(pid_, 20);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_, why_;
};

// What the user does at the keyboard while kelhub waits for the outcome;
// each step bounded. A step that fails says so in a test failure and ends
// the user's part, the program left to TearDown.
class User {
 public:
  User(std::string xdotool, std::string display, const std::atomic<bool>& requestEnded)
      : xdotool_(std::move(xdotool)), display_(std::move(display)), requestEnded_(requestEnded) {}

  // xdotool with words on the test's display.
  ChildRun XDo(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = EnvWithout({"DISPLAY"});
    env.push_back("DISPLAY=" + display_);
    return RunChild(xdotool_, argv, env, 20);
  }

  // The first window whose name matches pattern (xdotool's regular
  // expression) within seconds, while the request is in flight; empty when
  // none came.
  std::string WaitForWindow(const std::string& pattern, int seconds = 90) const {
    std::string id;
    PollUntil(
        [&] {
          ChildRun r = XDo({"search", "--onlyvisible", "--name", pattern});
          id = r.out.substr(0, r.out.find('\n'));
          return r.exited && r.code == 0 && !id.empty();
        },
        seconds, &requestEnded_);
    return id;
  }

  std::string NameOf(const std::string& window) const {
    std::string name = XDo({"getwindowname", window}).out;
    return name.substr(0, name.find('\n'));
  }

  // Whether no visible window's name matches pattern within seconds.
  bool WaitForNoWindow(const std::string& pattern, int seconds = 30) const {
    return PollUntil([&] { return XDo({"search", "--onlyvisible", "--name", pattern}).out.empty(); }, seconds);
  }

  // Gives window the keyboard focus (no window manager runs to do it on a
  // click) and waits until it has it.
  bool Focus(const std::string& window) const {
    return PollUntil(
        [&] {
          XDo({"windowfocus", window});
          ChildRun r = XDo({"getwindowfocus"});
          return r.out.substr(0, r.out.find('\n')) == window;
        },
        20);
  }

  // Clicks into the middle of window, as a user does before typing: with
  // no window manager, Wine may take a window given the focus after
  // another program's window closed for inactive until it is clicked.
  bool Click(const std::string& window) const {
    ChildRun r = XDo({"mousemove", "--window", window, "300", "250", "click", "1"});
    return r.exited && r.code == 0;
  }

  bool Type(const std::string& text) const {
    ChildRun r = XDo({"type", "--delay", "30", text});
    return r.exited && r.code == 0;
  }
  bool Key(const std::string& keys) const {
    ChildRun r = XDo({"key", "--delay", "30", keys});
    return r.exited && r.code == 0;
  }

 private:
  std::string xdotool_, display_;
  const std::atomic<bool>& requestEnded_;
};

class WineGui : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED(!GuiWine().empty(), Wine().why);
    xvfb_ = OnPath("Xvfb");
    xdotool_ = OnPath("xdotool");
    NEED(!xvfb_.empty(), "Xvfb is not installed (Debian: xvfb); the programs' windows need an X server");
    NEED(!xdotool_.empty(), "xdotool is not installed (Debian: xdotool); it plays the user at the keyboard");
    NEED(PreparedForWine(kPrefix), "the test prefix was not prepared for Wine (see the test wine_gui.prepare)");
    x_ = std::make_unique<XServer>(xvfb_, (work_ / "xvfb.log").string());
    ASSERT_FALSE(x_->display().empty()) << x_->why();
    WriteFile(longFile_, kBefore);
    ChildRun d = Kelhub({"drive", "E:", eDir_});
    ASSERT_EQ(d.code, 0) << d.out << d.err;
    logAt_ = ReadWholeFile(kPrefix + "/log/kelhub.log").size();
  }
  void TearDown() override {
    if (!x_) return;
    // The daemon first, then Wine's server, which ends whatever program a
    // failed test left open, then the X server its windows were on.
    Kelhub({"stop", "--now"});
    StopWineServer();
    x_->Stop();
    unlink((kPrefix + "/dosdevices/e:").c_str());
  }

  // Opens the long file with the program prog (a host path) through
  // "kelhub open --wait" while user plays the user; the log's new lines
  // land in log_.
  ChildRun Open(const std::string& prog, const std::function<void(const User&)>& user) {
    std::atomic<bool> ended = false;
    User u(xdotool_, x_->display(), ended);
    std::thread player([&] {
      user(u);
      // A user whose step failed leaves the program open: ending Wine's
      // server ends it, and with it the request.
      if (::testing::Test::HasFailure() && !ended) StopWineServer();
    });
    ChildRun r = Kelhub({"open", "--wait", prog, kLongDos}, 240, {"DISPLAY=" + x_->display()});
    ended = true;
    player.join();
    log_ = ReadWholeFile(kPrefix + "/log/kelhub.log").substr(logAt_);
    return r;
  }

  // The short copy's host path, from the name the program's window shows
  // (NAME - Notepad); empty when it shows none.
  std::string CopyShownIn(const User& u, const std::string& window, const std::string& tail) {
    std::string name = u.NameOf(window);
    EXPECT_GT(name.size(), tail.size()) << name;
    if (name.size() <= tail.size() || name.substr(name.size() - tail.size()) != tail) return "";
    return eDir_ + "/" + name.substr(0, name.size() - tail.size());
  }

  // Waits until the file at path holds want (a save is done when the bytes
  // are there).
  static bool WaitForBytes(const std::string& path, const std::string& want) {
    return PollUntil([&] { return ReadWholeFile(path) == want; }, 30);
  }

  // The user's part that all three share: wait for the program's window
  // showing the short copy, named "COPY" + tail, and type a line at its
  // top. Answers the window and the short copy's path (empty window on
  // failure). Before the program has read the copy its window is named
  // "Untitled" or "Document", and keys typed then may come before the text:
  // the copy's name ends in its slot's digit.
  std::pair<std::string, std::string> TypeLine(const User& u, const std::string& tail, const std::string& line) {
    const std::string pattern = "1\\.txt" + tail + "$";
    std::string w = u.WaitForWindow(pattern);
    EXPECT_FALSE(w.empty()) << "no window " << pattern << " came while the request was in flight";
    if (w.empty()) return {};
    std::string copy = CopyShownIn(u, w, tail);
    EXPECT_EQ(copy, eDir_ + "/Übersic1.txt") << "the program shows the short copy";
    EXPECT_TRUE(u.Focus(w)) << "the window " << w << " did not take the focus";
    // The click puts the caret where it lands; Ctrl+Home takes it to the top.
    EXPECT_TRUE(u.Click(w));
    EXPECT_TRUE(u.Key("ctrl+Home"));
    EXPECT_TRUE(u.Type(line));
    EXPECT_TRUE(u.Key("Return"));
    return {w, copy};
  }

  // Closes the program's window (named "..." + tail) as a user does, with
  // Alt+F4, and waits until it is gone.
  // A busy machine may lose the keys to a window not yet active again: up
  // to three tries.
  static void Close(const User& u, const std::string& window, const std::string& tail) {
    bool closed = false;
    for (int i = 0; i < 3 && !closed; ++i) {
      u.Focus(window);
      u.Key("alt+F4");
      closed = u.WaitForNoWindow(tail + "$", 10);
    }
    EXPECT_TRUE(closed) << "the window is still open after Alt+F4 three times";
  }

  // Opens the long file with prog, whose window is named "COPY" + tail; the
  // user types line at its top, saves with Ctrl+S and closes the window.
  ChildRun TypeSaveAndClose(const std::string& prog, const std::string& tail, const std::string& line) {
    return Open(prog, [&](const User& u) {
      auto [w, copy] = TypeLine(u, tail, line);
      if (w.empty()) return;
      EXPECT_TRUE(u.Key("ctrl+s"));
      EXPECT_TRUE(WaitForBytes(copy, line + "\r\n" + kBefore)) << "Ctrl+S saved no line into " << copy;
      Close(u, w, tail);
    });
  }

  // The outcome "written back" (exit 0) named with the long file, which holds
  // the line typed at its top, and nothing else left in the drive's root.
  void ExpectWrittenBack(const ChildRun& r, const std::string& line) {
    ASSERT_TRUE(r.exited) << r.out << r.err << log_;
    EXPECT_EQ(r.code, 0) << r.out << r.err << log_;
    EXPECT_NE(r.out.find("written back: " + longFile_ + "\n"), std::string::npos) << r.out << log_;
    EXPECT_EQ(ReadWholeFile(longFile_), line + "\r\n" + kBefore) << log_;
    EXPECT_EQ(NamesIn(eDir_), std::vector<std::string>{"Quarterly Reports"});
  }

  std::string xvfb_, xdotool_;
  TempDir work_;
  std::unique_ptr<XServer> x_;
  std::string eDir_ = (work_ / "e").string();
  std::string longFile_ = eDir_ + "/" + kLongRel;
  std::string log_;
  std::size_t logAt_ = 0;
  const std::string notepad_ = kPrefix + "/drive_c/windows/notepad.exe";
};

// Notepad opens the short copy; the user types a line, saves with Ctrl+S and
// closes: the line is in the long file.
TEST_F(WineGui, NotepadSaves) {
  const std::string line = "Von Notepad getippt";
  ExpectWrittenBack(TypeSaveAndClose(notepad_, " - Notepad", line), line);
}

// Notepad saves under another name in the drive's root (Save As
// E:\NEWNAME.TXT) and closes: the long file is as it was, and the outcome
// names the new file with its host path, kept where it was saved.
TEST_F(WineGui, NotepadSavesAsAnotherName) {
  const std::string line = "Unter neuem Namen";
  const std::string saved = eDir_ + "/NEWNAME.TXT";
  ChildRun r = Open(notepad_, [&](const User& u) {
    std::string w = TypeLine(u, " - Notepad", line).first;
    if (w.empty()) return;
    EXPECT_TRUE(u.Key("alt+f"));
    EXPECT_TRUE(u.Key("a"));
    std::string dialog = u.WaitForWindow("^Save As$", 30);
    EXPECT_FALSE(dialog.empty()) << "File, Save As showed no dialog";
    if (dialog.empty()) return;
    EXPECT_TRUE(u.Focus(dialog));
    EXPECT_TRUE(u.Key("ctrl+a"));
    EXPECT_TRUE(u.Type("E:\\NEWNAME.TXT"));
    EXPECT_TRUE(u.Key("Return"));
    EXPECT_TRUE(WaitForBytes(saved, line + "\r\n" + kBefore)) << "Save As wrote no " << saved;
    EXPECT_TRUE(u.WaitForNoWindow("^Save As$"));
    Close(u, w, " - Notepad");
  });
  ASSERT_TRUE(r.exited) << r.out << r.err << log_;
  // Unchanged with a note (the file saved beside the copy) is 31.
  EXPECT_EQ(r.code, 31) << r.out << r.err << log_;
  EXPECT_NE(r.out.find("unchanged: the program did not change " + longFile_ +
                       " (saved beside the copy and kept there: " + saved + ")\n"),
            std::string::npos)
      << r.out << log_;
  EXPECT_EQ(ReadWholeFile(longFile_), kBefore);
  EXPECT_EQ(ReadWholeFile(saved), line + "\r\n" + kBefore);
  EXPECT_EQ(NamesIn(eDir_), (std::vector<std::string>{"NEWNAME.TXT", "Quarterly Reports"}));
}

// write.exe starts WordPad on the copy and ends at once: the request goes on
// while WordPad runs (its window shows while kelhub still waits), and the
// line typed and saved there is written back once WordPad is closed.
TEST_F(WineGui, WriteHandsTheFileToWordPad) {
  const std::string line = "Von WordPad getippt";
  ChildRun r = TypeSaveAndClose(kPrefix + "/drive_c/windows/system32/write.exe", " - Wine Wordpad", line);
  ExpectWrittenBack(r, line);
  EXPECT_NE(log_.find("write.exe as process"), std::string::npos) << log_;
}

}  // namespace
