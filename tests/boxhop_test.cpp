// Tests of the session starter boxhop: the START command it builds, the
// command processor it chooses and how it starts it, its exit codes, its
// usage text, and its DOS part.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "starter/startcmd.h"
#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/startrecord.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// ---------------------------------------------------------------------------
// The command text.

struct JoinCase {
  const char* name;
  std::vector<std::string> args;
  // The whole command text expected, with the leading "START" that Join puts there.
  std::string command;
};

// Builds the command as main does: "START" first, then AppendStartArguments behind it. The text
// comes back even when the appending failed and may then be cut, so a caller that goes near the
// limit has to look at fits before it relies on the text.
std::string Join(const std::vector<std::string>& args, bool* fits = nullptr) {
  std::vector<const char*> p;
  // The pointers borrow from args, which outlives the call; nothing is copied before
  // AppendStartArguments reads them.
  for (const auto& a : args) p.push_back(a.c_str());
  boxhop::CommandText cmd;
  cmd.assign("START");
  bool ok = boxhop::AppendStartArguments(cmd, p.size(), p.data());
  if (fits) *fits = ok;
  return std::string(cmd.view());
}

class StartCommandTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(StartCommandTest, JoinsAfterStart) {
  bool fits = false;
  // Join sets fits while this comparison is evaluated, so the check of fits has to come after it.
  EXPECT_EQ(Join(GetParam().args, &fits), GetParam().command);
  EXPECT_TRUE(fits);
}

// The blanks follow from the count, not from the content: {""} still gets the blank behind START,
// giving "START ", and {"a", "", "b"} gets a separator on each side of nothing, giving two blanks
// in a row. Quotes depend on a blank and on the first character only: "a b with a leading quote
// stays as it is, while a "b is wrapped without its inner quote being escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, StartCommandTest,
    ::testing::Values(JoinCase{"NoArguments", {}, "START"},
                      JoinCase{"StagingWords",
                               {"/C", "/MIN", "KELHUB.CMD", "/K", "E:\\a.txt", "E:\\b.txt"},
                               "START /C /MIN KELHUB.CMD /K E:\\a.txt E:\\b.txt"},
                      JoinCase{"BlankGetsQuotes",
                               {"/L", "E:\\Docs\\Long name.txt", "E:\\Longnam1.txt"},
                               "START /L \"E:\\Docs\\Long name.txt\" E:\\Longnam1.txt"},
                      JoinCase{"TabIsNoBlank", {"a\tb"}, "START a\tb"},
                      JoinCase{"LeadingQuoteKept", {"\"a b", "c"}, "START \"a b c"},
                      JoinCase{"InnerQuoteLeftAlone", {"a \"b"}, "START \"a \"b\""},
                      JoinCase{"EmptyBetween", {"a", "", "b"}, "START a  b"},
                      JoinCase{"EmptyLast", {"a", ""}, "START a "}, JoinCase{"OnlyEmpty", {""}, "START "},
                      JoinCase{"ShellCharactersPlain", {"a&b", "c;d", "x|y>z"}, "START a&b c;d x|y>z"}),
    CaseName());

TEST(StartCommandLimit, FillsTheAreaExactlyAndRefusesOneMore) {
  // "START " is 6 characters; 1593 more make 1599, the area's limit.
  bool fits = false;
  std::string cmd = Join({std::string(1593, 'x')}, &fits);
  EXPECT_TRUE(fits);
  EXPECT_EQ(cmd.size(), 1599u);
  // 6 + 1594 = 1600, one more than the area holds. The returned text is ignored because it is not
  // a usable command.
  Join({std::string(1594, 'x')}, &fits);
  EXPECT_FALSE(fits);
  // The quotes count too.
  Join({std::string(1590, 'x') + " x"}, &fits);
  // "START " (6), 1590 x, " x" (2) and the two quotes make 1600, so this is refused only because
  // the quotes are counted.
  EXPECT_FALSE(fits);
  // One x less gives 6 + 1589 + 2 + 2 = 1599, which just fits.
  Join({std::string(1589, 'x') + " x"}, &fits);
  EXPECT_TRUE(fits);
}

// Checks that ArgBlockSize and BuildArgBlock agree, since system() allocates by the first and
// writes by the second. The empty command is included because BuildArgBlock skips its copy in that
// case.
TEST(ArgBlock, HoldsNameCommandAndZeros) {
  struct {
    std::string arg0, command;
  } cases[] = {{"C:\\OS2\\CMD.EXE", "START x"}, {"cmd.exe", "START"}, {"cmd.exe", ""}};
  for (const auto& c : cases) {
    // Eight spare bytes filled with a mark make a write past the announced size visible without
    // leaving the vector.
    std::vector<char> block(boxhop::ArgBlockSize(c.arg0, c.command) + 8, '#');
    std::size_t n = boxhop::BuildArgBlock(c.arg0, c.command, block.data());
    // The zero bytes are added as counted strings; in a plain literal they would end the text and
    // drop out of the comparison.
    std::string want = c.arg0 + std::string(1, '\0') + "/c " + c.command + std::string(2, '\0');
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(std::string(block.data(), n), want);
    EXPECT_EQ(block[n], '#');  // nothing written behind it
  }
  // 7 for "cmd.exe", then 7 for "START a" and the fixed 6: one zero byte, the three characters "/c
  // " and two zero bytes.
  EXPECT_EQ(boxhop::ArgBlockSize("cmd.exe", "START a"), 7u + 13u);
}

// ---------------------------------------------------------------------------
// boxhop as a program.

const std::string kBoxhop = std::string(KEL_BIN_DIR) + "/boxhop";
// Takes the command processor's place in the runs below and leaves a record of how it was started,
// so a test can check both what was passed and whether anything ran.
const std::string kRecorder = std::string(KEL_TEST_PROGRAMS_DIR) + "/startrecord";

// Puts the recorder where a PATH search can find it. The permissions replace those of the copy, so
// it can be executed whatever mode the source had.
void CopyExecutable(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Shared base of the tests that run the real program. A test takes baseEnv, adds COMSPEC, PATH or
// other variables, calls boxhop and then looks at the exit code, the two outputs and the record.
class BoxhopRun : public RecorderRunTest {
 protected:
  // The environment of a run: this process's, less what the case decides.
  std::vector<std::string> baseEnv() const { return recorderEnv(); }

  // env is the child's whole environment. The cases without COMSPEC or PATH rely on baseEnv
  // holding neither, so a test that needs one has to add it.
  ChildRun boxhop(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> argv{"boxhop"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(kBoxhop, argv, env);
  }
};

// Arguments in, the command processor's argument vector out. The command
// processor gets "/c" and the START text as one argument string, which it
// splits again by the C run-time rules.
struct ArgvCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> words;  // its argument vector after its name
};

class BoxhopArgv : public BoxhopRun, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(BoxhopArgv, ReachesTheCommandProcessor) {
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  ChildRun r = boxhop(GetParam().args, env);
  // The exit code means something only after a normal end, so this check stops the test before the
  // code is compared.
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  StartRecord rec = record();
  // With COMSPEC in use, argument 0 is the COMSPEC text itself, not "cmd.exe".
  std::vector<std::string> want{kRecorder};
  want.insert(want.end(), GetParam().words.begin(), GetParam().words.end());
  EXPECT_THAT(rec.argv, ElementsAreArray(want));
}

// The quoted path shows both halves working together: AppendStartArguments wraps "Long  name.txt"
// because of its blanks, and the split removes the quotes but keeps both blanks. Unquoted, "Long"
// and "name.txt" arrive as two words. An empty argument leaves only a doubled blank, "START a  b",
// which the split treats as one separator.
INSTANTIATE_TEST_SUITE_P(
    Table, BoxhopArgv,
    ::testing::Values(
        ArgvCase{"Staging",
                 {"/C", "/MIN", "KELHUB.CMD", "/K", "E:\\Docs\\Long", "name.txt", "E:\\Longnam1.txt"},
                 {"/c", "START", "/C", "/MIN", "KELHUB.CMD", "/K", "E:\\Docs\\Long", "name.txt", "E:\\Longnam1.txt"}},
        ArgvCase{"WriteBackKeepsTheQuotedPathWhole",
                 {"/C", "/MIN", "KELHUB.CMD", "/L", "E:\\Docs\\Long  name.txt", "E:\\Longnam1.txt"},
                 {"/c", "START", "/C", "/MIN", "KELHUB.CMD", "/L", "E:\\Docs\\Long  name.txt", "E:\\Longnam1.txt"}},
        ArgvCase{"ShellCharactersStayWords",
                 {"prog", "a&b", "c;d", "e|f", ">g", "$h", "`i`"},
                 {"/c", "START", "prog", "a&b", "c;d", "e|f", ">g", "$h", "`i`"}},
        ArgvCase{"Umlauts", {"E:\\L\u00e4nge \u00fcber.txt"}, {"/c", "START", "E:\\L\u00e4nge \u00fcber.txt"}},
        ArgvCase{"EmptyArgumentsVanishInTheSplit", {"a", "", "b"}, {"/c", "START", "a", "b"}}),
    CaseName());

// Which command processor is run: COMSPEC when it names a file, else CMD.EXE
// along PATH (argument 0 then "cmd.exe"), else none (-1, no message).
struct ChoiceCase {
  const char* name;
  // Each value but Recorder and Missing is a COMSPEC that has to be passed over in favour of PATH,
  // each for a different reason in system().
  enum { Missing, Recorder, Directory, NoSuchFile, TooLong } comspec;
  // WithoutCmd and WithCmd set the same PATH text; they differ only in whether a "cmd" file is put
  // into its second directory.
  enum { Unset, Empty, WithoutCmd, WithCmd } path;
  int code;           // the exit code
  // The word "COMSPEC" here stands for the path that the case put into that variable, which is
  // known only at run time.
  const char* argv0;  // the command processor's argument 0; nullptr: none ran
};

class BoxhopChoice : public BoxhopRun, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(BoxhopChoice, PicksTheCommandProcessor) {
  const ChoiceCase& c = GetParam();
  auto env = baseEnv();
  // Kept outside the switch because argument 0 is compared with it after the run.
  std::string comspec;
  switch (c.comspec) {
    case ChoiceCase::Missing:
      break;
    case ChoiceCase::Recorder:
      comspec = kRecorder;
      break;
    case ChoiceCase::Directory:
      // The query of a directory succeeds, so it is the directory attribute that rules this one
      // out, not an error code.
      comspec = dir_;
      break;
    case ChoiceCase::NoSuchFile:
      comspec = dir_ + "/nothing/cmd";
      break;
    case ChoiceCase::TooLong: {
      // A path to the very recorder, made longer than 259 characters: it
      // would work, but it cannot be held in the name area.
      std::string dots;
      while (dots.size() + kRecorder.size() < 300) dots += "./";
      // Parent, "/" and file name add up to the length of kRecorder, so the result is exactly that
      // length plus the dots: at least 300, well over the 259 characters the name area can hold.
      fs::path rec(kRecorder);
      comspec = rec.parent_path().string() + "/" + dots + rec.filename().string();
      break;
    }
  }
  if (c.comspec != ChoiceCase::Missing) env.push_back("COMSPEC=" + comspec);
  // The file is called "cmd", although system() searches for "CMD.EXE"; the cases that expect
  // argument 0 "cmd.exe" depend on the search finding it under this name.
  if (c.path == ChoiceCase::WithCmd) CopyExecutable(kRecorder, pathDir_ + "/cmd");
  switch (c.path) {
    case ChoiceCase::Unset:
      break;
    case ChoiceCase::Empty:
      env.push_back("PATH=");
      break;
    case ChoiceCase::WithoutCmd:
      env.push_back("PATH=" + dir_ + "/none:" + pathDir_);
      break;
    case ChoiceCase::WithCmd:
      // The first directory is not created here, so the search has to go on past a missing entry
      // to reach the one with the file.
      env.push_back("PATH=" + dir_ + "/none:" + pathDir_);
      break;
  }
  ChildRun r = boxhop({"prog", "x"}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // No command processor may have run, so there is no record to read.
  if (!c.argv0) {
    EXPECT_FALSE(recorded());
    return;
  }
  StartRecord rec = record();
  ASSERT_GE(rec.argv.size(), 2u);
  EXPECT_EQ(rec.argv[0], std::string(c.argv0) == "COMSPEC" ? comspec : c.argv0);
  // Argument 0 was checked just above and is repeated on the expected side, so this compares the
  // words after it and their number.
  EXPECT_THAT(rec.argv, ElementsAreArray({rec.argv[0], std::string("/c"), std::string("START"), std::string("prog"),
                                          std::string("x")}));
}

// 255 is kStartFailed: the exit code keeps the low byte of -1. These rows also expect an empty
// standard error, since system() says nothing when it finds no command processor.
INSTANTIATE_TEST_SUITE_P(
    Table, BoxhopChoice,
    ::testing::Values(ChoiceCase{"ComspecFile", ChoiceCase::Recorder, ChoiceCase::Unset, 0, "COMSPEC"},
                      ChoiceCase{"ComspecFileBeatsPath", ChoiceCase::Recorder, ChoiceCase::WithCmd, 0, "COMSPEC"},
                      ChoiceCase{"ComspecMissingPathHoldsCmd", ChoiceCase::Missing, ChoiceCase::WithCmd, 0, "cmd.exe"},
                      ChoiceCase{"ComspecDirectory", ChoiceCase::Directory, ChoiceCase::WithCmd, 0, "cmd.exe"},
                      ChoiceCase{"ComspecNoSuchFile", ChoiceCase::NoSuchFile, ChoiceCase::WithCmd, 0, "cmd.exe"},
                      ChoiceCase{"ComspecTooLong", ChoiceCase::TooLong, ChoiceCase::WithCmd, 0, "cmd.exe"},
                      ChoiceCase{"NoComspecNoPath", ChoiceCase::Missing, ChoiceCase::Unset, 255, nullptr},
                      ChoiceCase{"NoComspecEmptyPath", ChoiceCase::Missing, ChoiceCase::Empty, 255, nullptr},
                      ChoiceCase{"DirectoryComspecPathWithoutCmd", ChoiceCase::Directory, ChoiceCase::WithoutCmd, 255,
                                 nullptr}),
    CaseName());

TEST_F(BoxhopRun, ComspecQueryFailureIsAnInternalError) {
  // A symbolic link loop cannot be queried: not one of the answers that pass
  // COMSPEC over, so the run stops with the diagnostic.
  std::string loop = dir_ + "/loop";
  // The link points to itself, so following it can never reach a file.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  // A usable command processor waits on PATH, so the missing record proves that the run stopped
  // instead of falling back to it.
  CopyExecutable(kRecorder, pathDir_ + "/cmd");
  auto env = baseEnv();
  env.push_back("COMSPEC=" + loop);
  env.push_back("PATH=" + pathDir_);
  ChildRun r = boxhop({"prog"}, env);
  ASSERT_TRUE(r.exited);
  // kAbnormalEnd, not the 255 of a command processor that was merely not found.
  EXPECT_EQ(r.code, 99);
  EXPECT_THAT(r.err, HasSubstr("system"));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(recorded());
}

struct ExitCase {
  const char* name;
  // Variables that tell the recorder how to end; boxhop only hands them on.
  std::vector<std::string> recorderEnv;
  int code;
};

class BoxhopExit : public BoxhopRun, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(BoxhopExit, EndsWithTheCommandProcessorsResult) {
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  for (const auto& e : GetParam().recorderEnv) env.push_back(e);
  ChildRun r = boxhop({"prog"}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, GetParam().code);
  // An abnormal end gives 99 without a message, unlike an internal error, which gives 99 with one.
  EXPECT_EQ(r.err, "");
}

// A normal end passes codeResult through, here 42. An end by a signal shows as a codeTerminate
// other than 0, and system() then answers 99 whatever the signal was.
INSTANTIATE_TEST_SUITE_P(Table, BoxhopExit,
                         ::testing::Values(ExitCase{"Zero", {}, 0},
                                           ExitCase{"PassedThrough", {"STARTRECORD_EXIT=42"}, 42},
                                           ExitCase{"KilledIs99", {"STARTRECORD_SIGNAL=9"}, 99},
                                           ExitCase{"TrapIs99", {"STARTRECORD_SIGNAL=11"}, 99}),
                         CaseName());

// What passes one of boxhop's bounds is refused with its error exit and a
// line that names the bound; nothing is started.
struct BoundCase {
  const char* name;
  std::vector<std::string> args;
  int extraVariables;  // added to the environment
  std::string said;    // its standard error: one line that begins with this
  std::string end;     // and ends with this
};

class BoxhopBound : public BoxhopRun, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoxhopBound, IsNamedAndNothingStarts) {
  const BoundCase& c = GetParam();
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  for (int i = 0; i < c.extraVariables; ++i) env.push_back("BOXHOP_FILL" + std::to_string(i) + "=x");
  ChildRun r = boxhop(c.args, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
  // Without this guard the subtraction below would wrap for a short text and substr would throw.
  ASSERT_GE(r.err.size(), c.end.size());
  EXPECT_EQ(r.err.substr(r.err.size() - c.end.size()), c.end) << r.err;
  // The first line end is also the last character, so there is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(recorded());
}

// Gives n words in one argument, for example "a", tab, "a", tab, "a" for 3. NeedsQuotes looks for
// blanks only, so the argument goes in unquoted and SplitCommandLine takes it apart at the tabs.
std::string TabbedWords(int n) {
  std::string s = "a";
  for (int i = 1; i < n; ++i) s += "\ta";
  return s;
}

// Each row passes one bound and stays inside those checked before it. 300 tabbed words are 599
// characters, so the command fits its area, but with argument 0, "/c", START and prog they make
// 304 words against 256. The environment row is checked by its beginning and end because the
// number between them depends on the variables the test process itself has.
INSTANTIATE_TEST_SUITE_P(
    Bounds, BoxhopBound,
    ::testing::Values(
        BoundCase{"CommandTooLong",
                  {std::string(1594, 'x')},
                  0,
                  "boxhop: the command is too long (START and the arguments: more than 1599 characters)\n",
                  ""},
        // A tab separates words without quotes, so one argument makes many.
        BoundCase{"TooManyWords",
                  {"prog", TabbedWords(300)},
                  0,
                  "boxhop: the command has too many words (more than 256 arguments, or 8192 bytes, for the command "
                  "processor)\n",
                  ""},
        BoundCase{"EnvironmentTooLarge",
                  {"prog"},
                  2100,
                  "boxhop: the environment is too large (",
                  " variables, more than 2048)\n"}),
    CaseName());

// The refusal is for more than kMaxEnvironment variables, so exactly 2048 must pass. COMSPEC is
// added before the filling and therefore counts as one of them.
TEST_F(BoxhopRun, EnvironmentAtItsBoundStillStarts) {
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  while (env.size() < boxhop::kMaxEnvironment) env.push_back("BOXHOP_FILL" + std::to_string(env.size()) + "=x");
  ChildRun r = boxhop({"prog"}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(recorded());
}

TEST_F(BoxhopRun, NoArgumentsRunsBareStartAndKeepsStandardOutputClean) {
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  ChildRun r = boxhop({}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");  // the usage goes to the terminal only
  EXPECT_EQ(r.err, "");
  // With no arguments AppendStartArguments adds nothing, not even the blank, and START is still
  // run after the usage has been shown.
  EXPECT_THAT(record().argv, ElementsAreArray({kRecorder, std::string("/c"), std::string("START")}));
}

// main takes "--help" for itself only when it is the sole argument. The text then goes to standard
// output, not to the terminal as in a run without arguments.
TEST_F(BoxhopRun, LoneHelpPrintsUsageAndStartsNothing) {
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  ChildRun r = boxhop({"--help"}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("BOXHOP is a START command"));
  EXPECT_FALSE(recorded());
}

TEST_F(BoxhopRun, ArgumentOutsideTheCodePageIsRefused) {
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  ChildRun r = boxhop({"prog", "\u65e5"}, env);
  ASSERT_TRUE(r.exited);
  // ERROR_INVALID_PARAMETER from main: the conversion fails before a command is built, so this is
  // neither the 255 nor the 99 of system().
  EXPECT_EQ(r.code, 87);
  EXPECT_NE(r.err, "");
  EXPECT_FALSE(recorded());
}

// The usage text reaches the terminal of the program's session byte for byte.
TEST_F(BoxhopRun, UsageGoesToTheTerminal) {
  // O_NOCTTY keeps the test from acquiring a controlling terminal, and O_CLOEXEC keeps the master
  // side out of the program that is started.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied at once, because ptsname answers a pointer to a buffer that a later call may overwrite.
  std::string slave = ptsname(master);
  auto envStrings = baseEnv();
  envStrings.push_back("COMSPEC=" + kRecorder);
  // The pointers refer into envStrings, which must not change from here until execve. Everything
  // is built before the fork, so the child has little left to do but system calls.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = "boxhop";
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal yet, and its leader gets one by opening the
    // terminal below.
    setsid();
    int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    termios t{};
    if (tty < 0 || tcgetattr(tty, &t) != 0) _exit(120);
    // Raw mode switches off output processing; otherwise each line feed would gain a carriage
    // return and the byte comparison would fail.
    cfmakeraw(&t);
    if (tcsetattr(tty, TCSANOW, &t) != 0) _exit(121);
    int null = open("/dev/null", O_RDWR);
    // With all three standard handles on the null device, whatever arrives at the master was
    // written to the terminal itself.
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(122);
    execve(kBoxhop.c_str(), argv, envp.data());
    // Reached only when execve fails. The codes 120 to 123 tell the failed set-up steps apart.
    _exit(123);
  }
  ASSERT_GT(pid, 0);
  std::string shown;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short wait lets the loop look at its deadline again even when nothing arrives.
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the terminal's last holder has gone
      shown.append(buf, static_cast<std::size_t>(n));
    }
    // The text without its terminating zero is complete, so there is no need to wait for the
    // terminal to close.
    if (shown.size() >= sizeof boxhop::usageText - 1) break;
  }
  int status = 0;
  // waitpid answers 0 while the child runs; 2000 rounds of 10 ms allow it about 20 seconds. Once
  // it answers the child's id, status is filled and the child is gone.
  for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  // Answers 0 only if the child is still running. After the loop has collected it, this call fails
  // and leaves status alone, so no signal is sent.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Closed only after the child has ended, since closing the master earlier would hang up its
  // terminal.
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shown, std::string(boxhop::usageText));
}

// ---------------------------------------------------------------------------
// The DOS part.

TEST_F(BoxhopRun, DosPartReturnsAtOnceWhileItsOs2PartRunsOn) {
  // The recorder is held until this file exists, which makes "boxhop came back first" certain
  // rather than a matter of timing.
  std::string go = dir_ + "/go";
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  env.push_back("KELHUB_SESSION=dos");
  env.push_back("STARTRECORD_WAIT=" + go);
  env.push_back("STARTRECORD_SAY=said by the OS/2 part's command processor");
  ChildRun r = boxhop({"/C", "/MIN", "KELHUB.CMD", "/K", "E:\\a.txt", "E:\\a1.txt"}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // The command processor is still waiting for the go: boxhop did not wait.
  EXPECT_FALSE(recorded());
  // Creating the file releases the recorder. A failed open hands -1 to close, which fails too, so
  // this one check covers both.
  ASSERT_EQ(close(open(go.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
  // boxhop has long ended and its end says nothing about the recorder, so the record has to be
  // waited for.
  StartRecord rec = ParseStartRecord(WaitForFile(record_));
  EXPECT_THAT(rec.argv, ElementsAreArray({kRecorder, std::string("/c"), std::string("START"), std::string("/C"),
                                          std::string("/MIN"), std::string("KELHUB.CMD"), std::string("/K"),
                                          std::string("E:\\a.txt"), std::string("E:\\a1.txt")}));
  // The OS/2 part must not inherit the mark of the DOS session, or it would take the DOS path
  // again instead of running the command.
  EXPECT_FALSE(rec.hasEnv("KELHUB_SESSION"));
  EXPECT_TRUE(rec.hasEnv("COMSPEC"));
  EXPECT_TRUE(rec.stdinNull);
  // What the OS/2 part's session prints goes to the log.
  EXPECT_NE(ReadWholeFile(prefix_ + "/log/kelhub.log").find("said by the OS/2 part's command processor"),
            std::string::npos);
}

TEST_F(BoxhopRun, DosPartCarriesUmlautsAsTheSameFileName) {
  // The daemon's command holds OEM bytes (code page 850: 0x84 is "ä", 0x82
  // is "é"); WinExec handed them over decoded from 1252 ("„" and "‚").
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  env.push_back("KELHUB_SESSION=dos");
  // Fixes the OEM code page, because the expected letters hold only for the bytes as code page 850
  // reads them.
  env.push_back("KELHUB_OEMCP=850");
  ChildRun r = boxhop({"/L", "E:\\L\u201Enge n\u201Ame.txt", "E:\\L\u201Enge1.txt"}, env);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  StartRecord rec = ParseStartRecord(WaitForFile(record_));
  EXPECT_THAT(rec.argv,
              ElementsAreArray({kRecorder, std::string("/c"), std::string("START"), std::string("/L"),
                                std::string("E:\\L\u00e4nge n\u00e9me.txt"), std::string("E:\\L\u00e4nge1.txt")}));
}

TEST_F(BoxhopRun, DosPartRefusedWritesTheDosMessage) {
  // A character that 1252 lacks cannot have come through a DOS command tail.
  auto env = baseEnv();
  env.push_back("COMSPEC=" + kRecorder);
  env.push_back("KELHUB_SESSION=dos");
  ChildRun r = boxhop({"\u65e5"}, env);
  ASSERT_TRUE(r.exited);
  // The DOS part's own failure code. The same character given outside a DOS session ends with 87
  // instead.
  EXPECT_EQ(r.code, 1);
  // The line that names the character goes to standard error, so standard output holds this
  // message alone, with its doubled carriage return.
  EXPECT_EQ(r.out, "This program cannot be run in a DOS session.\r\r\n");
  EXPECT_FALSE(recorded());
}

}  // namespace
