// Tests of WinExec and GetModuleUsage against real processes in a temporary
// prefix: program lookup, argument handling, the DOS-session mark, return
// codes, instance handles and reaping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/host/names.h"
#include "platform/host/procinfo.h"
#include "platform/win16/instances.h"
#include "platform/win16/internal/winreal.h"
#include "platform/win16/win16.h"
#include "tests/support/casename.h"
#include "tests/support/winprefix.h"

namespace {

const std::string kPrograms = KEL_TEST_PROGRAMS_DIR;
const std::string kArgDump = kPrograms + "/wx_argdump";
const std::string kSleeper = kPrograms + "/wx_sleeper";
const std::string kFakeWine = kPrograms + "/fakewine";

// What wx_argdump recorded: its facts and its arguments from argv[0] on.
struct Dump {
  std::map<std::string, std::string> facts;
  std::vector<std::string> args;
};

Dump ParseDump(const std::string& text) {
  Dump d;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::size_t eq = line.find('=');
    if (line.compare(0, 4, "arg=") == 0)
      d.args.push_back(line.substr(4));
    else if (eq != std::string::npos)
      d.facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return d;
}

class WinExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = prefix_.base() + "/work";
    pathDir_ = prefix_.base() + "/pathdir";
    MakeDirs(work_);
    MakeDirs(pathDir_);
    ASSERT_EQ(chdir(work_.c_str()), 0);
    prefix_.setEnv("PATH", (pathDir_ + ":/usr/bin:/bin").c_str());
    prefix_.setEnv("KELHUB_SESSION", "os2");
    HostPath self;
    ASSERT_TRUE(SelfDir(self));
    selfDir_ = self.c_str();
  }
  void TearDown() override {
    for (const std::string& f : selfDirFiles_) unlink(f.c_str());
  }

  // Runs cmdLine with WinExec, the dump going to a new file; the dump once
  // the child has written it.
  Dump execAndDump(const std::string& cmdLine, UINT* handle = nullptr) {
    std::string out = prefix_.base() + "/dump" + std::to_string(++dumps_);
    prefix_.setEnv("WX_ARGDUMP_OUT", out.c_str());
    UINT h = WinExec(cmdLine.c_str(), SW_SHOWNORMAL);
    if (handle) *handle = h;
    EXPECT_GE(h, 32u) << cmdLine;
    if (h < 32) return {};
    EXPECT_TRUE(WaitUntil([&] { return FileExists(out); })) << "no dump from " << cmdLine;
    return ParseDump(ReadWholeFile(out));
  }
  // A copy of the dumping program in the running program's directory, which
  // other test programs share: a name of this process's own, removed after.
  std::string placeInSelfDir(const std::string& name) {
    std::string path = selfDir_ + "/" + name;
    CopyExecutable(kArgDump, path);
    selfDirFiles_.push_back(path);
    return path;
  }

  TempWinPrefix prefix_;
  std::string work_, pathDir_, selfDir_;
  std::vector<std::string> selfDirFiles_;
  int dumps_ = 0;
};

// --- Finding the program -------------------------------------------------------

enum Place { kCwd = 1, kWinDir = 2, kSelfDir = 4, kPath = 8 };

struct LookupCase {
  const char* name;
  int places;    // where a program of the name lies
  Place winner;  // the one that must run
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class WinExecLookupTest : public WinExecTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(WinExecLookupTest, BareNameFollowsWinExecOrder) {
  const LookupCase& c = GetParam();
  std::string name = "wxprobe" + std::to_string(getpid());
  std::map<Place, std::string> where;
  if (c.places & kCwd) CopyExecutable(kArgDump, where[kCwd] = work_ + "/" + name);
  if (c.places & kWinDir) CopyExecutable(kArgDump, where[kWinDir] = prefix_.windowsDir() + "/" + name);
  if (c.places & kSelfDir) where[kSelfDir] = placeInSelfDir(name);
  if (c.places & kPath) CopyExecutable(kArgDump, where[kPath] = pathDir_ + "/" + name);

  // Upper case and with a DOS suffix, as a Windows program names it.
  std::string upper;
  for (char ch : name) upper += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  Dump d = execAndDump(upper + ".EXE one");
  ASSERT_EQ(d.args.size(), 2u) << c.name;
  EXPECT_EQ(RealPath(d.args[0]), where[c.winner]) << c.name;
  EXPECT_EQ(d.args[1], "one");
}

INSTANTIATE_TEST_SUITE_P(Order, WinExecLookupTest,
                         ::testing::Values(LookupCase{"CurrentDirOnly", kCwd, kCwd},
                                           LookupCase{"WindowsDirOnly", kWinDir, kWinDir},
                                           LookupCase{"ProgramsDirOnly", kSelfDir, kSelfDir},
                                           LookupCase{"PathOnly", kPath, kPath},
                                           LookupCase{"Everywhere", kCwd | kWinDir | kSelfDir | kPath, kCwd},
                                           LookupCase{"WindowsDirBeforeTheRest", kWinDir | kSelfDir | kPath, kWinDir},
                                           LookupCase{"ProgramsDirBeforePath", kSelfDir | kPath, kSelfDir}),
                         CaseName());

TEST_F(WinExecTest, ProgramByDosPathMapsThroughTheDrives) {
  MakeDirs(prefix_.driveC() + "/tools");
  CopyExecutable(kArgDump, prefix_.driveC() + "/tools/writer");
  Dump d = execAndDump("C:\\TOOLS\\WRITER.EXE  E:\\SummerP3.rev2");
  ASSERT_EQ(d.args.size(), 2u);
  EXPECT_EQ(RealPath(d.args[0]), prefix_.driveC() + "/tools/writer");
  EXPECT_EQ(d.args[1], "E:\\SummerP3.rev2");  // DOS paths in arguments stay as they are
}

TEST_F(WinExecTest, ProgramByHostPath) {
  Dump d = execAndDump(kArgDump + " x");
  ASSERT_EQ(d.args.size(), 2u);
  EXPECT_EQ(d.args[1], "x");
}

struct FailCase {
  const char* name;
  const char* cmdLine;
  UINT expected;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << '"' << c.cmdLine << '"'; }

class WinExecFailTest : public WinExecTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WinExecFailTest, AnswersWindowsErrorCode) {
  WriteFile(work_ + "/notes.txt", "just text\n", 0644);
  WriteFile(work_ + "/noshebang", "echo hi\n", 0755);
  EXPECT_EQ(WinExec(GetParam().cmdLine, SW_HIDE), GetParam().expected) << GetParam().cmdLine;
}

INSTANTIATE_TEST_SUITE_P(Codes, WinExecFailTest,
                         ::testing::Values(FailCase{"NoSuchProgram", "NOSUCHPROGRAM.EXE arg", 2},
                                           FailCase{"Empty", "", 2}, FailCase{"OnlyBlanks", "   ", 2},
                                           FailCase{"NoSuchDirectory", "C:\\NODIR\\X.EXE", 3},
                                           FailCase{"UnmappedDrive", "Q:\\X.EXE", 3},
                                           // Not executable: not a program.
                                           FailCase{"NotExecutable", "notes.txt", 2},
                                           // Executable, but of no format.
                                           FailCase{"NoFormat", "noshebang arg", 11}),
                         CaseName());

TEST_F(WinExecTest, NullCommandLineIsNotFound) { EXPECT_EQ(WinExec(nullptr, SW_HIDE), 2u); }

TEST_F(WinExecTest, ScriptRunsThroughItsInterpreterLine) {
  WriteFile(work_ + "/kelhub.cmd", "#!" + kArgDump + "\n", 0755);
  Dump d = execAndDump("KELHUB.CMD /K E:\\a");
  ASSERT_EQ(d.args.size(), 4u);
  EXPECT_EQ(RealPath(d.args[1]), work_ + "/kelhub.cmd");
  EXPECT_EQ(d.args[2], "/K");
  EXPECT_EQ(d.args[3], "E:\\a");
}

TEST_F(WinExecTest, TailReachesChildUnchangedAsUtf8WithoutAShell) {
  CopyExecutable(kArgDump, work_ + "/probe");
  // 1252 bytes: ä ö ü, the undefined 0x81, the euro sign 0x80.
  Dump d = execAndDump("probe a&b c;d \"x y\" \xE4\xF6\xFC\x81\x80 $HOME `id` |> \"\" 2\\\\\"q\" \\\"lit end");
  std::vector<std::string> want = {"a&b",   "c;d",   "x y", "\xC3\xA4\xC3\xB6\xC3\xBC\xC2\x81\xE2\x82\xAC",
                                   "$HOME", "`id`",  "|>",  "",
                                   "2\\q",  "\"lit", "end"};
  ASSERT_EQ(d.args.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(d.args[i + 1], want[i]) << i;
}

TEST_F(WinExecTest, ChildIsMarkedAsDosSessionAndLeadsItsOwnSession) {
  CopyExecutable(kArgDump, work_ + "/probe");
  Dump d = execAndDump("probe");
  EXPECT_EQ(d.facts["session"], "dos");  // replaces the os2 of this process
  EXPECT_EQ(d.facts["leader"], "1");
}

TEST_F(WinExecTest, MzProgramRunsThroughWineWithThePrefix) {
  WriteFile(work_ + "/old.exe", std::string("MZ\x90\0\3\0\0\0", 8), 0755);
  prefix_.setEnv("KELHUB_WINE", kArgDump.c_str());
  Dump d = execAndDump("OLD.EXE a&b");
  EXPECT_EQ(d.facts["wineprefix"], prefix_.root());
  ASSERT_GE(d.args.size(), 3u);
  EXPECT_EQ(d.args.back(), "a&b");
}

TEST_F(WinExecTest, MzProgramWithoutWineIs11AndLogged) {
  WriteFile(work_ + "/old.exe", std::string("MZ\x90\0\3\0\0\0", 8), 0755);
  prefix_.setEnv("KELHUB_WINE", (prefix_.base() + "/no-such-wine").c_str());
  EXPECT_EQ(WinExec("OLD.EXE", SW_SHOWNORMAL), 11u);
  EXPECT_NE(prefix_.logText().find("old.exe"), std::string::npos) << prefix_.logText();
}

// --- Instance handles and module usage -------------------------------------------

TEST_F(WinExecTest, ModuleUsageIsOneWhileRunningAndZeroAfter) {
  std::string stop = prefix_.base() + "/stop";
  UINT h = WinExec((kSleeper + " 30 " + stop).c_str(), SW_SHOWNORMAL);
  ASSERT_GE(h, 32u);
  EXPECT_EQ(GetModuleUsage(h), 1);
  EXPECT_EQ(GetModuleUsage(h), 1);
  WriteFile(stop, "");
  EXPECT_TRUE(WaitUntil([&] { return GetModuleUsage(h) == 0; }));
  EXPECT_EQ(GetModuleUsage(h), 0);
}

TEST_F(WinExecTest, ModuleUsageOfNonHandlesIsZero) {
  for (HINSTANCE v : {0, 1, 2, 3, 5, 11, 31, 32, 40000, 65535}) EXPECT_EQ(GetModuleUsage(v), 0) << v;
}

TEST_F(WinExecTest, HandlesInUseAreNeverHandedOutAgain) {
  std::string stop = prefix_.base() + "/stop";
  std::set<UINT> running;
  // The sleepers must outlive the 200 starts below, which take more than 30 s
  // on a busy machine in the sanitizer build; the stop file ends them.
  for (int i = 0; i < 20; ++i) {
    UINT h = WinExec((kSleeper + " 120 " + stop).c_str(), SW_HIDE);
    ASSERT_GE(h, 32u);
    EXPECT_TRUE(running.insert(h).second) << "handle " << h << " handed out twice";
  }
  // Many short programs meanwhile: none gets the handle of a running one, nor
  // one that another short program still holds.
  std::set<UINT> live;
  for (int i = 0; i < 200; ++i) {
    UINT h = WinExec(kArgDump.c_str(), SW_HIDE);
    ASSERT_GE(h, 32u);
    EXPECT_EQ(running.count(h), 0u) << h;
    for (auto it = live.begin(); it != live.end();) it = GetModuleUsage(*it) ? std::next(it) : live.erase(it);
    EXPECT_TRUE(live.insert(h).second) << h;
  }
  for (UINT h : running) EXPECT_EQ(GetModuleUsage(h), 1) << h;
  WriteFile(stop, "");
  for (UINT h : running) EXPECT_TRUE(WaitUntil([&] { return GetModuleUsage(h) == 0; })) << h;
}

// The daemon may start a new program before it asks about one that has just
// ended: the new one must not take the ended one's handle, or the old slot
// would watch the new program.
TEST_F(WinExecTest, HandleOfEndedProgramIsNotHandedToTheNextStart) {
  std::string stop = prefix_.base() + "/stop";
  UINT ended = WinExec(kArgDump.c_str(), SW_SHOWNORMAL);
  ASSERT_GE(ended, 32u);
  ASSERT_TRUE(WaitUntil([] {
    ChildCount c = CountChildren();
    return c.total == c.zombies;
  }));
  UINT next = WinExec((kSleeper + " 30 " + stop).c_str(), SW_SHOWNORMAL);
  ASSERT_GE(next, 32u);
  EXPECT_NE(next, ended);
  EXPECT_EQ(GetModuleUsage(ended), 0);
  EXPECT_EQ(GetModuleUsage(next), 1);
  WriteFile(stop, "");
  EXPECT_TRUE(WaitUntil([&] { return GetModuleUsage(next) == 0; }));
}

TEST_F(WinExecTest, HundredsOfLaunchesLeaveNoZombie) {
  std::vector<UINT> handles;
  for (int i = 0; i < 300; ++i) {
    UINT h = WinExec(kArgDump.c_str(), SW_HIDE);
    ASSERT_GE(h, 32u);
    handles.push_back(h);
  }
  // Nobody asks about these (as for the staging commands): they end, and the
  // next call of the layer reaps them.
  ASSERT_TRUE(WaitUntil([] {
    ChildCount c = CountChildren();
    return c.total == c.zombies;
  }));
  ReapEndedPrograms();
  EXPECT_EQ(CountChildren().total, 0);
  for (UINT h : handles) EXPECT_EQ(GetModuleUsage(h), 0) << h;

  // And those whose end is asked for are reaped by the asking.
  UINT h = WinExec(kArgDump.c_str(), SW_HIDE);
  ASSERT_GE(h, 32u);
  ASSERT_TRUE(WaitUntil([&] { return GetModuleUsage(h) == 0; }));
  EXPECT_EQ(CountChildren().total, 0);
}

// --- How a program ended, and programs taken over ----------------------------------

struct EndedCase {
  const char* name;
  bool windowsProgram;  // an MZ file, started through the stand-in Wine
  const char* exit;     // the exit code it ends with
  int code;
  bool neverRan;
  const char* wineScript = nullptr;            // a Wine of its own instead of the stand-in
  const char* lead = "wine: could not load ";  // how Wine's last line begins when it never ran
};

class WinExecEndedTest : public WinExecTest, public ::testing::WithParamInterface<EndedCase> {};

// The stand-in Wine always ends by saying "wine: could not load PROGRAM":
// only a Wine that then fails never ran the program; a host program that
// fails ran.
TEST_P(WinExecEndedTest, ProgramThatNeverRanIsToldApart) {
  const EndedCase& c = GetParam();
  std::string wine = kFakeWine;
  if (c.wineScript) {
    wine = prefix_.base() + "/wine";
    WriteFile(wine, c.wineScript, 0755);
  }
  prefix_.setEnv("KELHUB_WINE", wine.c_str());
  prefix_.setEnv("FAKEWINE_EXIT", c.exit);
  if (c.windowsProgram)
    WriteFile(work_ + "/old.exe", std::string("MZ\x90\0\3\0\0\0", 8), 0755);
  else
    WriteFile(work_ + "/old.exe", std::string("#!/bin/sh\nexit ") + c.exit + "\n", 0755);
  UINT h = WinExec("OLD.EXE", SW_SHOWNORMAL);
  ASSERT_GE(h, 32u);
  int code = 99, signal = 99;
  bool neverRan = !c.neverRan;
  Text<256> last;
  ASSERT_TRUE(WaitUntil([&] { return InstanceEnded(h, &code, &signal, &last, &neverRan); }));
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(neverRan, c.neverRan) << last.c_str();
  // Only a Wine that failed is waited for until its words have come.
  if (c.neverRan) {
    EXPECT_EQ(std::string(last.view()).rfind(c.lead, 0), 0u) << last.c_str();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WinExecEndedTest,
                         ::testing::Values(EndedCase{"WineCouldNotLoadIt", true, "53", 53, true},
                                           EndedCase{"WineRanItToItsEnd", true, "0", 0, false},
                                           EndedCase{"HostProgramFailed", false, "5", 5, false},
                                           EndedCase{"StartProgramCouldNotLoadIt", true, "1", 1, true,
                                                     "#!/bin/sh\necho 'Application could not be started.' >&2\n"
                                                     "echo 'ShellExecuteEx failed: File not found.' >&2\nexit 1\n",
                                                     "ShellExecuteEx failed"},
                                           EndedCase{"WineItselfCouldNotRun", true, "126", 126, true,
                                                     "#!/bin/sh\necho 'exec: /usr/lib/wine/wine: Exec format error' "
                                                     ">&2\nexit 126\n",
                                                     "exec: "},
                                           EndedCase{"WindowsProgramFailedAfterItRan", true, "3", 3, false,
                                                     "#!/bin/sh\necho 'saving failed' >&2\nexit 3\n", ""}),
                         CaseName());

TEST_F(WinExecTest, ProgramEndedByASignalSaysWhich) {
  std::string stop = prefix_.base() + "/stop";
  UINT h = WinExec((kSleeper + " 30 " + stop).c_str(), SW_SHOWNORMAL);
  ASSERT_GE(h, 32u);
  long pid = 0;
  unsigned long long start = 0;
  ASSERT_TRUE(InstanceProcess(h, &pid, &start));
  unsigned long long live = 0;
  ASSERT_TRUE(LiveStartTime(pid, &live));
  EXPECT_EQ(start, live);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSEGV), 0);
  int code = 0, signal = 0;
  bool neverRan = true;
  ASSERT_TRUE(WaitUntil([&] { return InstanceEnded(h, &code, &signal, nullptr, &neverRan); }));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(signal, SIGSEGV);
  EXPECT_FALSE(neverRan);
  EXPECT_FALSE(InstanceProcess(h, &pid, &start));  // ended: no process any more
}

TEST_F(WinExecTest, AdoptedProcessIsRunningUntilItEndsAndIsNeverReaped) {
  std::string stop = prefix_.base() + "/stop";
  pid_t pid = StartChild(kSleeper, {kSleeper, "30", stop});
  ASSERT_GT(pid, 0);
  unsigned long long start = 0;
  ASSERT_TRUE(WaitUntil([&] { return LiveStartTime(pid, &start); }));
  EXPECT_EQ(AdoptInstance(pid, start + 1), 0u);  // another process that had the id
  UINT h = AdoptInstance(pid, start);
  ASSERT_GE(h, 32u);
  EXPECT_EQ(GetModuleUsage(h), 1);
  long seenPid = 0;
  unsigned long long seenStart = 0;
  ASSERT_TRUE(InstanceProcess(h, &seenPid, &seenStart));
  EXPECT_EQ(seenPid, pid);
  EXPECT_EQ(seenStart, start);
  WriteFile(stop, "");
  // Ended (a zombie of this test's, which the layer must not reap) and
  // its end not known.
  EXPECT_TRUE(WaitUntil([&] { return GetModuleUsage(h) == 0; }));
  int code = 0, signal = 9;
  EXPECT_TRUE(InstanceEnded(h, &code, &signal));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(signal, 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(AdoptInstance(pid, start), 0u);
}

// A child that holds a file open until it is killed.
pid_t HoldOpen(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    char c = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  bool opened = read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
  return opened ? pid : -1;
}

void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(WinExecTest, FileHeldOpenSeesAnotherProcessAtWorkOnTheFile) {
  const std::string file = prefix_.driveC() + "/HELD1.TXT";
  WriteFile(file, "x");
  EXPECT_FALSE(FileHeldOpen("C:\\HELD1.TXT"));
  {
    // This process's own descriptors do not count.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(FileHeldOpen("C:\\HELD1.TXT"));
    close(fd);
  }
  pid_t holder = HoldOpen(file);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(FileHeldOpen("C:\\HELD1.TXT"));
  EXPECT_TRUE(FileHeldOpen("c:\\held1.txt"));  // a DOS path, as any other
  // Saved as a new file over the old one: the old one is still held.
  WriteFile(file + ".new", "y");
  ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
  EXPECT_TRUE(FileHeldOpen("C:\\HELD1.TXT"));
  EndChild(holder);
  EXPECT_FALSE(FileHeldOpen("C:\\HELD1.TXT"));
  EXPECT_FALSE(FileHeldOpen("C:\\NOSUCH.TXT"));
  EXPECT_FALSE(FileHeldOpen("Q:\\HELD1.TXT"));
}

}  // namespace
