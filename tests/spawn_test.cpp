// Tests of program start: DosExecPgm (exit code, end by signal, arguments
// split and converted, environment block, lookup), and the spawn layer below
// it (Wine for MZ files, sessions, standard input, output to the log,
// reaping by process id, descriptors closed on exec).
#include "platform/host/spawn.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os2/os2.h"
#include "tests/support/tempprefix.h"

namespace {

// The child under test. Its first argument picks what it does: a bare number is its exit code,
// "signal N" ends or stops it by that signal.
const std::string kChild = KEL_TEST_PROGRAMS_DIR "/px_exit";

// An OS/2 argument block: argument 0, a zero byte, the string, two zeros.
std::string ArgBlock(const std::string& arg0, const std::string& tail) {
  // The zeros are added by count because a "\0" literal is read as an empty C string and would add
  // nothing. ArgBlock("x", "") gives x and three zeros: one after argument 0, two at the end.
  return arg0 + std::string(1, '\0') + tail + std::string(2, '\0');
}

// Runs every test on its own prefix. Several tests change KELHUB_WINE, which belongs to the whole
// process, so its value is put back afterwards; hadWine_ tells a variable that was unset from one
// set to an empty string. A test that sets other variables has to clear them itself, apart from
// PX_OUT.
class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("KELHUB_WINE");
    hadWine_ = v != nullptr;
    if (v) oldWine_ = v;
    out_ = prefix_.path("out.txt");
  }
  void TearDown() override {
    if (hadWine_) {
      setenv("KELHUB_WINE", oldWine_.c_str(), 1);
    } else {
      unsetenv("KELHUB_WINE");
    }
    unsetenv("PX_OUT");
  }
  // Runs pgm to its end and answers the DosExecPgm code; how the child ended is in rc. Argument 0
  // is "px_exit" whatever pgm says, so a child that reports it shows that it comes from the block
  // and not from the path. A null env passes no block.
  APIRET Run(const std::string& pgm, const std::string& tail, RESULTCODES* rc, const char* env = nullptr) {
    std::string block = ArgBlock("px_exit", tail);
    char obj[260] = "";
    return DosExecPgm(obj, sizeof obj, EXEC_SYNC, block.c_str(), env, rc, pgm.c_str());
  }
  TempPrefix prefix_;
  std::string out_, oldWine_;
  bool hadWine_ = false;
};

TEST_F(Exec, ExitCodesAndSignals) {
  struct Case {
    std::string tail;
    ULONG terminate;  // 0 normal, 1 any abnormal end
    // The exit code, or the signal's number after an abnormal end. An exit status keeps only its
    // low eight bits, so -1 arrives as 255.
    ULONG result;
  } cases[] = {
      {"0", 0, 0},        {"7", 0, 7},          {"255", 0, 255},    {"-1", 0, 255},
      {"signal 9", 1, 9}, {"signal 15", 1, 15}, {"signal 6", 1, 6},
  };
  for (const Case& c : cases) {
    // No case expects 99 as its result, so a call that leaves rc untouched fails.
    RESULTCODES rc{99, 99};
    ASSERT_EQ(Run(kChild, c.tail, &rc), 0u) << c.tail;
    EXPECT_EQ(rc.codeTerminate != 0, c.terminate != 0) << c.tail;
    EXPECT_EQ(rc.codeResult, c.result) << c.tail;
  }
}

TEST_F(Exec, ArgumentsAreSplitAndConvertedFromOem) {
  RESULTCODES rc{};
  // The child's line reads: "a  b" \"q\" and a word starting with byte 0x84, which is ä in the OEM
  // code page. Quotes keep both blanks together, a backslash makes a quote literal, and $HOME, ; &
  // and | have to arrive unchanged, as no shell may see them.
  std::string tail = "args " + out_ + " \"a  b\" \\\"q\\\" \x84rger;$HOME&|";
  ASSERT_EQ(Run(kChild, tail, &rc), 0u);
  EXPECT_EQ(rc.codeResult, 0u);
  EXPECT_EQ(ReadWholeFile(out_), "argv0=px_exit\n[a  b]\n[\"q\"]\n[ärger;$HOME&|]\nPX_VAR=(unset)\n");
}

TEST_F(Exec, EnvironmentBlockIsTheChildsWholeEnvironment) {
  RESULTCODES rc{};
  // Each entry ends with a zero and one more zero ends the block, so the last entry is followed by
  // two.
  std::string env = std::string("PX_VAR=from block") + '\0' + "OTHER=1" + '\0' + '\0';
  ASSERT_EQ(Run(kChild, "args " + out_, &rc, env.c_str()), 0u);
  EXPECT_NE(ReadWholeFile(out_).find("PX_VAR=from block\n"), std::string::npos);
}

TEST_F(Exec, ProgramLookupAndFailures) {
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  // PATH holds this one directory, so the bare name can only be found there, and only if the
  // lookup also copes with its capitals.
  setenv("PATH", KEL_TEST_PROGRAMS_DIR, 1);
  RESULTCODES rc{};
  EXPECT_EQ(Run("PX_EXIT.EXE", "5", &rc), 0u);  // along PATH, suffix dropped
  EXPECT_EQ(rc.codeResult, 5u);
  setenv("PATH", saved.c_str(), 1);

  std::string block = ArgBlock("x", "");
  // Eight bytes hold seven characters and the closing zero, less than the failing name needs.
  char obj[8] = "";
  EXPECT_EQ(DosExecPgm(obj, sizeof obj, EXEC_SYNC, block.c_str(), nullptr, &rc, "NOSUCHPROGRAM.EXE"), 2u);
  EXPECT_STREQ(obj, "NOSUCHP");  // the name, cut to the area
  // A drive that leads nowhere is a missing path (3), not a missing file (2).
  EXPECT_EQ(DosExecPgm(obj, sizeof obj, EXEC_SYNC, block.c_str(), nullptr, &rc, "Q:\\X.EXE"), 3u);
  // A program that does exist, so the refusal (87, invalid parameter) is for the mode: 1 asks for
  // an asynchronous start.
  EXPECT_EQ(DosExecPgm(obj, sizeof obj, 1, block.c_str(), nullptr, &rc, kChild.c_str()), 87u);
}

TEST_F(Exec, DescriptorsOfTheLayerStayBehind) {
  HFILE hf = 0;
  ULONG action = 0;
  ASSERT_EQ(DosOpen(prefix_.path("f.ini").c_str(), &hf, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, OPEN_ACCESS_READWRITE, nullptr),
            0u);
  RESULTCODES rc{};
  // The handle's number is handed over as a descriptor number, and the handle stays open here
  // while the child looks for it.
  ASSERT_EQ(Run(kChild, "fd " + std::to_string(hf), &rc), 0u);
  EXPECT_EQ(rc.codeResult, 0u) << "the child holds descriptor " << hf;
  EXPECT_EQ(DosClose(hf), 0u);
}

// Starts words[0] with words as its arguments and answers its id, or -1 with a failed expectation.
// argv points into keep, so keep is filled first; both are static and are overwritten by the next
// call. spec comes by value, so a caller can use one spec for several starts.
pid_t Start(const std::vector<std::string>& words, SpawnSpec spec = {}) {
  static std::vector<std::string> keep;
  static std::vector<char*> argv;
  keep = words;
  argv.clear();
  for (auto& w : keep) argv.push_back(w.data());
  argv.push_back(nullptr);
  spec.path = keep[0].c_str();
  spec.argv = argv.data();
  pid_t pid = -1;
  EXPECT_EQ(SpawnProcess(spec, &pid), 0u) << words[0];
  return pid;
}

TEST_F(Exec, EachChildIsReapedByItsOwnId) {
  pid_t a = Start({kChild, "3"});
  pid_t b = Start({kChild, "4"});
  unsigned t = 9, r = 9;
  // Waiting for the later child first shows that the id decides, not the order of start or end.
  ASSERT_TRUE(WaitChild(b, &t, &r));
  EXPECT_EQ(r, 4u);
  ASSERT_TRUE(WaitChild(a, &t, &r));
  EXPECT_EQ(r, 3u);

  pid_t c = Start({kChild, "0"});
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {  // at most ten seconds
    ended = ReapIfEnded(c);
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ReapIfEnded(c));                // still ended once reaped
  pid_t d = Start({kChild, "signal", "19"});  // stops: has not ended
  // In /proc/<pid>/stat the state letter follows the name in parentheses, as in "123 (px_exit) T".
  // The name may itself hold a parenthesis, so the last one counts, and the letter is two places
  // after it.
  auto stopped = [&] {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(d) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  };
  for (int i = 0; i < 2000 && !stopped(); ++i) usleep(5000);
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(ReapIfEnded(d));
  // SIGKILL also ends a stopped process, so the wait below cannot hang.
  kill(d, SIGKILL);
  ASSERT_TRUE(WaitChild(d, &t, &r));
  EXPECT_NE(t, 0u);
  EXPECT_EQ(r, 9u);
}

TEST_F(Exec, SessionStandardInputAndLog) {
  SpawnSpec spec;
  spec.newSession = true;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  unsigned t = 9, r = 9;
  ASSERT_TRUE(WaitChild(Start({kChild, "session"}, spec), &t, &r));
  EXPECT_EQ(r, 0u);
  ASSERT_TRUE(WaitChild(Start({kChild, "stdin"}, spec), &t, &r));
  EXPECT_EQ(r, 0u);
  ASSERT_TRUE(WaitChild(Start({kChild, "say", "hello from the child"}, spec), &t, &r));
  // The whole log is compared: the two children before must have left nothing in it, and a native
  // program's line goes in without a stamp.
  EXPECT_EQ(ReadWholeFile(prefix_.path("log/kelhub.log")), "hello from the child\n");
  ASSERT_TRUE(WaitChild(Start({kChild, "session"}), &t, &r));
  EXPECT_EQ(r, 1u);  // no session of its own unless asked
}

TEST_F(Exec, SpawnFailures) {
  WriteFile(prefix_.path("plain"), "data", 0644);
  WriteFile(prefix_.path("noformat"), "\x01\x02 not a program", 0755);
  struct Case {
    std::string path;
    // 2 is file not found, 5 access denied (no execute bit, or a directory), 11 bad format. The
    // last file is executable, so only its content can be at fault.
    unsigned rc;
  } cases[] = {
      {prefix_.path("missing"), 2},
      {prefix_.path("plain"), 5},
      {prefix_.dir(), 5},
      {prefix_.path("noformat"), 11},
  };
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>(c.path.c_str()), nullptr};
    SpawnSpec spec;
    spec.path = c.path.c_str();
    spec.argv = argv;
    pid_t pid = -1;
    EXPECT_EQ(SpawnProcess(spec, &pid), c.rc) << c.path;
  }
}

TEST_F(Exec, MzFilesGoThroughWine) {
  std::string exe = prefix_.path("drive_c/APP.EXE");
  WriteFile(exe, "MZ\x90\x00 fake", 0755);
  // px_exit plays Wine here and writes down what it was given: the MZ file has to come first, then
  // the program's own arguments.
  setenv("KELHUB_WINE", kChild.c_str(), 1);
  setenv("PX_OUT", out_.c_str(), 1);
  // A foreign value, to show that the child gets the prefix in use and not the inherited one.
  setenv("WINEPREFIX", "/somewhere/else", 1);
  unsigned t = 9, r = 9;
  ASSERT_TRUE(WaitChild(Start({exe, "C:\\DOC.TXT", "two words"}), &t, &r));
  unsetenv("WINEPREFIX");
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(ReadWholeFile(out_), "[" + exe + "]\n[C:\\DOC.TXT]\n[two words]\nWINEPREFIX=" + prefix_.dir() + "\n");

  // With no Wine to run, the start itself fails and the log says why.
  setenv("KELHUB_WINE", prefix_.path("no-wine").c_str(), 1);
  char* argv[] = {exe.data(), nullptr};
  SpawnSpec spec;
  spec.path = exe.c_str();
  spec.argv = argv;
  pid_t pid = -1;
  EXPECT_EQ(SpawnProcess(spec, &pid), ERROR_BAD_FORMAT);
  EXPECT_NE(ReadWholeFile(prefix_.path("log/kelhub.log")).find("no Wine"), std::string::npos);
}

const std::string kFakeWine = KEL_TEST_PROGRAMS_DIR "/fakewine";

// Waits (at most ten seconds) until the log holds text; answers the log.
std::string WaitForLog(const TempPrefix& prefix, const std::string& text) {
  // When time runs out the last log read is still returned, so callers have to check for their
  // text themselves.
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = ReadWholeFile(prefix.path("log/kelhub.log"));
    if (log.find(text) != std::string::npos) break;
    usleep(50 * 1000);
  }
  return log;
}

TEST_F(Exec, WineGetsAUtf8LocaleAndQuietDebugging) {
  std::string exe = prefix_.path("drive_c/APP.EXE");
  WriteFile(exe, "MZ fake", 0755);
  setenv("KELHUB_WINE", kFakeWine.c_str(), 1);
  struct Case {
    std::vector<std::string> env;
    // LC_ALL outranks LC_CTYPE, which outranks LANG. If the one that counts is UTF-8, all stay as
    // they are: LC_ALL=de_DE.utf8 leaves LANG=C alone. If not, LANG becomes C.UTF-8 and the other
    // two go, as with LC_ALL=C over a German LANG. WINEDEBUG gets -all only when it is unset; an
    // empty value counts as set.
    std::string seen;
  } cases[] = {
      {{}, "LANG=C.UTF-8\nLC_ALL=(unset)\nLC_CTYPE=(unset)\nWINEDEBUG=-all\n"},
      {{"LANG=C", "LC_CTYPE=POSIX"}, "LANG=C.UTF-8\nLC_ALL=(unset)\nLC_CTYPE=(unset)\nWINEDEBUG=-all\n"},
      {{"LANG=de_DE.UTF-8", "LC_ALL=C"}, "LANG=C.UTF-8\nLC_ALL=(unset)\nLC_CTYPE=(unset)\nWINEDEBUG=-all\n"},
      {{"LANG=C", "LC_ALL=de_DE.utf8"}, "LANG=C\nLC_ALL=de_DE.utf8\nLC_CTYPE=(unset)\nWINEDEBUG=-all\n"},
      {{"LANG=fr_FR.UTF-8", "WINEDEBUG=+relay"},
       "LANG=fr_FR.UTF-8\nLC_ALL=(unset)\nLC_CTYPE=(unset)\nWINEDEBUG=+relay\n"},
      {{"WINEDEBUG="}, "LANG=C.UTF-8\nLC_ALL=(unset)\nLC_CTYPE=(unset)\nWINEDEBUG=\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    // Added before the pointers are taken, since growing the vector may move the strings.
    env.push_back("FAKEWINE_ENV=" + out_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    SpawnSpec spec;
    spec.envp = envp.data();
    unsigned t = 9, r = 9;
    ASSERT_TRUE(WaitChild(Start({exe}, spec), &t, &r));
    EXPECT_EQ(ReadWholeFile(out_), c.seen) << c.env.size();
  }
}

// Wine's output becomes log lines under the program's name and Wine's
// process id, the end of the program is seen while a server still holds its
// output, and the last line of standard error is kept for the caller.
TEST_F(Exec, WineOutputIsRelayedAsLogLines) {
  std::string exe = prefix_.path("drive_c/APP.EXE");
  WriteFile(exe, "MZ fake", 0755);
  setenv("KELHUB_WINE", kFakeWine.c_str(), 1);
  // While this file is missing, the server keeps the output open; making it further down lets the
  // late line out.
  std::string hold = prefix_.path("hold");
  setenv("FAKEWINE_HOLD", hold.c_str(), 1);
  setenv("FAKEWINE_EXIT", "3", 1);
  SpawnSpec spec;
  spec.newSession = true;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  pid_t pid = Start({exe}, spec);
  // The child has its environment by now; left set, these would reach the children of later tests.
  unsetenv("FAKEWINE_HOLD");
  unsetenv("FAKEWINE_EXIT");
  unsigned t = 9, r = 9;
  // The held output does not keep the caller waiting for the end.
  ASSERT_TRUE(WaitChild(pid, &t, &r));
  EXPECT_EQ(r, 3u);
  std::string who = "APP.EXE[" + std::to_string(pid) + "] ";
  std::string log = WaitForLog(prefix_, "could not load");
  EXPECT_NE(log.find(who + "out line of " + exe + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(who + "err: first\n"), std::string::npos) << log;
  Text<256> last;
  // The relay may lag behind the program's end, so the kept line is polled for.
  for (int i = 0; i < 200 && !LastOutputLine(pid, last); ++i) usleep(50 * 1000);
  EXPECT_EQ(last.view(), "wine: could not load " + exe);

  WriteFile(hold, "");
  log = WaitForLog(prefix_, "late line");
  EXPECT_NE(log.find(who + "late line from the server\n"), std::string::npos) << log;
  // The earlier line is still a valid answer until the relay has read the new one, so the wait is
  // for the text itself.
  for (int i = 0; i < 200 && LastOutputLine(pid, last) && last.view() != "late line from the server"; ++i)
    usleep(50 * 1000);
  EXPECT_EQ(last.view(), "late line from the server");
  // No bare line: every line has its time and program.
  std::istringstream lines(log);
  std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \S+\[\d+\] .*)");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;

  Text<256> none;
  // An id under which this test started nothing has no kept line.
  EXPECT_FALSE(LastOutputLine(pid + 100000, none));
}

}  // namespace
