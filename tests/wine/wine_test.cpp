// Requests served from end to end with real Windows programs under Wine: a
// console program built with the MinGW compiler and 16-bit programs
// assembled with nasm, each opened through "kelhub open --wait" on a long
// name with umlauts and blanks; the long file is checked byte for byte.
//
// One prefix, prepared for Wine once by "kelhub init --wine" (WinePrefix.
// Prepare, the fixture's setup), serves the tests one after the other;
// WinePrefix.Remove takes it away. Where Wine or a program's tool is missing
// a test reports itself skipped; in CI (CI=true) it fails instead.
//
// On a machine whose kernel cannot run 32-bit programs, Wine's 32-bit part
// (and with it every 16-bit program) runs only through qemu, which
// scripts/win16-emulation.sh turns on; KELHUB_WIN16_ENV names the file it
// writes, whose KELHUB_WINE is the Wine to test with. Without it the 16-bit
// tests are skipped there, in CI too.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/prefix.h"
#include "platform/host/spawn.h"
#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"
#include "tests/wine/winehost.h"

namespace {

const std::string kPrefix = KEL_WINE_PREFIX;
const std::string kNeExe = KEL_NE_EXE;
const std::string kNeQuitExe = KEL_NE_QUIT_EXE;
const std::string kNeMboxExe = KEL_NE_MBOX_EXE;
const std::string kConsoleExe = KEL_CONSOLE_EXE;
const std::string kHandOffExe = KEL_HANDOFF_EXE;
const std::string kLongDos = "E:\\Quarterly Reports\\Übersicht für März 2027.txt";
const std::string kLongRel = "Quarterly Reports/Übersicht für März 2027.txt";
const std::string kBefore = "Zeile 1: Grüße zum Quartal\r\n";

// kelhub with words on the tests' prefix, in KelEnv(kPrefix) and the settings extra.
ChildRun Kelhub(const std::vector<std::string>& words, int timeoutSeconds = 60,
                const std::vector<std::string>& extra = {}) {
  return KelhubOn(kPrefix, words, timeoutSeconds, extra);
}

void StopWineServer() { ::StopWineServer(kPrefix); }

bool Prepared() { return PreparedForWine(kPrefix); }

TEST(WinePrefix, Prepare) {
  NEED(!Wine().path.empty(), Wine().why);
  StopWineServer();
  RemoveTree(kPrefix);
  ChildRun r = Kelhub({"init", "--wine"}, 600);
  ASSERT_TRUE(r.exited) << r.out << r.err;
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("takes a while"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("is prepared for Wine"), std::string::npos) << r.out;
  EXPECT_TRUE(Prepared());
  char target[8] = "";
  EXPECT_EQ(readlink((kPrefix + "/dosdevices/z:").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "/");

  ChildRun s = Kelhub({"status"});
  EXPECT_NE(s.out.find("wine: " + Wine().path + " (KELHUB_WINE, for a daemon started from here)"), std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("wine prefix: prepared\n"), std::string::npos) << s.out;
}

TEST(WinePrefix, Remove) {
  StopWineServer();
  RemoveTree(kPrefix);
  EXPECT_NE(access(kPrefix.c_str(), F_OK), 0);
}

// A 16-bit program as a loader reads it: the MZ stub leads to the NE header,
// whose tables lie inside the file and agree with one another, and each
// relocation record patches the address of a far call to the function
// wanted (module reference 1 KERNEL, 2 USER; by ordinal); the data segment
// holds text.
void CheckNeLayout(const std::string& exe, const std::string& module,
                   const std::vector<std::pair<unsigned, unsigned>>& wanted, const std::string& text) {
  SCOPED_TRACE(exe);
  std::string f = ReadWholeFile(exe);
  ASSERT_GT(f.size(), 0x40u);
  auto u8 = [&](std::size_t at) {
    return at < f.size() ? static_cast<unsigned>(static_cast<unsigned char>(f[at])) : 0u;
  };
  auto u16 = [&](std::size_t at) { return u8(at) | u8(at + 1) << 8; };
  auto pstr = [&](std::size_t at) { return f.substr(at + 1, u8(at)); };
  ASSERT_EQ(f.substr(0, 2), "MZ");
  std::size_t ne = u16(0x3C) | static_cast<std::size_t>(u16(0x3E)) << 16;
  ASSERT_LT(ne + 0x40, f.size());
  ASSERT_EQ(f.substr(ne, 2), "NE");
  EXPECT_EQ(u8(ne + 0x36), 2u) << "target system Windows";
  EXPECT_EQ(u16(ne + 0x0C) & 0x8000u, 0u) << "a program, not a library";
  unsigned segments = u16(ne + 0x1C), autoData = u16(ne + 0x0E), shift = u16(ne + 0x32);
  ASSERT_EQ(segments, 2u);
  EXPECT_EQ(autoData, 2u);
  EXPECT_EQ(u16(ne + 0x16), 1u) << "starts in segment 1";
  EXPECT_EQ(u16(ne + 0x1A), autoData) << "the stack lies in the automatic data segment";
  EXPECT_EQ(u16(ne + 0x24), u16(ne + 0x26)) << "no resources";
  EXPECT_EQ(pstr(ne + u16(ne + 0x26)), module);

  // Module references name KERNEL and USER in the imported names.
  std::size_t refs = ne + u16(ne + 0x28), names = ne + u16(ne + 0x2A);
  ASSERT_EQ(u16(ne + 0x1E), 2u);
  EXPECT_EQ(pstr(names + u16(refs)), "KERNEL");
  EXPECT_EQ(pstr(names + u16(refs + 2)), "USER");
  std::size_t nonres = u16(ne + 0x2C) | static_cast<std::size_t>(u16(ne + 0x2E)) << 16;
  EXPECT_LE(nonres + u16(ne + 0x20), f.size());
  EXPECT_EQ(pstr(nonres).substr(0, 8), "Kel-Hub ") << "the description";
  EXPECT_EQ(u8(ne + u16(ne + 0x04)), 0u) << "an empty entry table";

  // Segment 1: code with relocations; each record patches the operand of a
  // CALL FAR (9A) whose offset word ends its chain (FFFF).
  std::size_t table = ne + u16(ne + 0x22);
  std::size_t code = static_cast<std::size_t>(u16(table)) << shift;
  std::size_t codeLen = u16(table + 2);
  EXPECT_EQ(u16(table + 4) & 0x0101u, 0x0100u) << "code with relocation records";
  std::size_t data = static_cast<std::size_t>(u16(table + 8)) << shift;
  EXPECT_EQ(u16(table + 12) & 1u, 1u) << "segment 2 holds data";
  EXPECT_LE(data + u16(table + 10), f.size());
  std::size_t rel = code + codeLen;
  unsigned count = u16(rel);
  ASSERT_EQ(count, wanted.size());
  std::vector<std::pair<unsigned, unsigned>> imports;
  for (unsigned i = 0; i < count; ++i) {
    std::size_t r = rel + 2 + 8 * i;
    EXPECT_EQ(u8(r), 3u) << "a far address";
    EXPECT_EQ(u8(r + 1), 1u) << "imported by ordinal";
    std::size_t at = code + u16(r + 2);
    ASSERT_LT(at + 4, code + codeLen);
    EXPECT_EQ(u8(at - 1), 0x9Au) << "record " << i;
    EXPECT_EQ(u16(at), 0xFFFFu) << "record " << i;
    imports.emplace_back(u16(r + 4), u16(r + 6));
  }
  EXPECT_EQ(imports, wanted);
  EXPECT_NE(f.find(text, data), std::string::npos);
}

TEST(WineProgram, NeLayoutIsConsistent) {
  NEED(!kNeExe.empty(), "nasm was not found when the tests were built");
  // Every program starts with InitTask, WaitEvent and InitApp.
  std::vector<std::pair<unsigned, unsigned>> start = {{1, 91}, {1, 30}, {2, 5}};
  auto with = [&](std::vector<std::pair<unsigned, unsigned>> more) {
    more.insert(more.begin(), start.begin(), start.end());
    return more;
  };
  // Then OpenFile, _llseek, _lwrite, _lclose; nothing; MessageBox.
  CheckNeLayout(kNeExe, "NEWRITE", with({{1, 74}, {1, 84}, {1, 86}, {1, 81}}), "written by a 16-bit program\r\n");
  CheckNeLayout(kNeQuitExe, "NEQUIT", start, "");
  CheckNeLayout(kNeMboxExe, "NEMBOX", with({{2, 1}}), "says hello.");
}

class WineServe : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED(!Wine().path.empty(), Wine().why);
    NEED(Prepared(), "the test prefix was not prepared for Wine (see the test wine.prepare)");
    unsetenv("DISPLAY");
    logAt_ = ReadWholeFile(kPrefix + "/log/kelhub.log").size();
  }
  void TearDown() override {
    if (Wine().path.empty() || !Prepared()) return;
    Kelhub({"stop"});
    StopWineServer();
    unlink((kPrefix + "/dosdevices/e:").c_str());
  }

  // Opens the long file, made anew with kBefore, with program prog (a host
  // path) through "kelhub open --wait", kelhub and its daemon with the
  // settings extra; the log's new lines land in log_.
  ChildRun Open(const std::string& prog, const std::vector<std::string>& extra = {}) {
    WriteFile(longFile_, kBefore);
    ChildRun d = Kelhub({"drive", "E:", eDir_}, 60, extra);
    EXPECT_EQ(d.code, 0) << d.err;
    ChildRun r = Kelhub({"open", "--wait", prog, kLongDos}, 300, extra);
    log_ = ReadWholeFile(kPrefix + "/log/kelhub.log").substr(logAt_);
    return r;
  }

  // Only the long file's folder is left in the drive's root; every line of
  // the log has its time and program, Wine's own too; logName is there.
  void ExpectTidyAndLogged(const std::string& logName) {
    EXPECT_EQ(NamesIn(eDir_), std::vector<std::string>{"Quarterly Reports"});
    std::istringstream lines(log_);
    std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \S+\[\d+\] .*)");
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, stamped)) << l;
    EXPECT_NE(log_.find(logName), std::string::npos) << log_;
  }

  // Serves the long file with program prog (a host path); the program
  // appends line.
  void Serve(const std::string& prog, const std::string& line, const std::string& logName) {
    ChildRun r = Open(prog);
    ASSERT_TRUE(r.exited) << r.out << r.err << log_;
    // Exit code 0 with --wait is the outcome "written back", and kelhub
    // names the long file it went back to.
    ASSERT_EQ(r.code, 0) << r.out << r.err << log_;
    std::size_t said = r.out.find("written back: ");
    EXPECT_NE(said, std::string::npos) << r.out << log_;
    EXPECT_NE(r.out.find(std::string("/") + kLongRel + "\n", said), std::string::npos) << r.out;
    EXPECT_EQ(ReadWholeFile(longFile_), kBefore + line) << log_;
    ExpectTidyAndLogged(logName);
    out_ = r.out;
  }

  // Serves the long file with the 16-bit program exe (copied under tools/),
  // which leaves it alone and ends through DOS with code: the outcome is
  // "unchanged". Wine ends the process of a 16-bit program with 0 whatever
  // the program's own code, so a note of the code follows the outcome only
  // where Wine reports it; the code itself shows in Wine's trace of the
  // DOS calls (WINEDEBUG=+int21), which the daemon passes on to Wine and
  // whose lines reach the log.
  void ServeUnchanged16(const std::string& exe, unsigned code) {
    std::string name = exe.substr(exe.rfind('/') + 1);
    std::string prog = (work_ / "tools" / name).string();
    WriteFile(prog, ReadWholeFile(exe), 0755);
    ChildRun r = Open(prog, {"WINEDEBUG=+int21"});
    ASSERT_TRUE(r.exited) << r.out << r.err << log_;
    std::string note = "(the program ended with exit code " + std::to_string(code) + ")";
    if (r.code == 31) {
      EXPECT_NE(r.out.find("unchanged: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
    } else {
      ASSERT_EQ(r.code, 10) << r.out << r.err << log_;
      EXPECT_NE(r.out.find("unchanged: the program did not change "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("(the program"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadWholeFile(longFile_), kBefore);
    ExpectTidyAndLogged(name + " as process");
    EXPECT_NE(log_.find("EXIT with return code " + std::to_string(code) + "\n"), std::string::npos) << log_;
  }

  TempDir work_;
  std::string eDir_ = (work_ / "e").string();
  std::string longFile_ = eDir_ + "/" + kLongRel;
  std::string out_;
  std::string log_;
  std::size_t logAt_ = 0;
};

// The console program lives under a folder with a blank, so the request
// names it through the link kelhub makes; what it says on standard error
// reaches the log under its name.
TEST_F(WineServe, ConsoleProgram) {
  NEED(!kConsoleExe.empty(), "x86_64-w64-mingw32-gcc was not found when the tests were built");
  std::string prog = (work_ / "Program Files/Kel Tools/APPENDLN.EXE").string();
  WriteFile(prog, ReadWholeFile(kConsoleExe), 0755);
  Serve(prog, "written by a console program\r\n", "APPENDLN.EXE[");
  EXPECT_NE(out_.find("is named C:\\windows\\KELPROGS\\Kel_Tools\\APPENDLN.EXE"), std::string::npos) << out_;
  EXPECT_NE(ReadWholeFile(kPrefix + "/log/kelhub.log").find("] appended a line to E:\\"), std::string::npos);
}

// A console program that starts a detached Windows process of its own and
// ends at once; that process edits the file 2 s later. The request waits
// for it (it inherits the program's mark through Wine), and only for it:
// the first request on a cold Wine session is not held by Wine's own
// session processes, which carry no mark or are left out by name.
TEST_F(WineServe, ProgramThatHandsItsFileOn) {
  NEED(!kHandOffExe.empty(), "x86_64-w64-mingw32-gcc was not found when the tests were built");
  std::string prog = (work_ / "tools/HANDOFF.EXE").string();
  WriteFile(prog, ReadWholeFile(kHandOffExe), 0755);
  Serve(prog, "written later\r\n", "HANDOFF.EXE[");
  EXPECT_NE(log_.find("waiting for the processes it started: "), std::string::npos) << log_;
}

// Why 16-bit programs do not run here although Wine's 32-bit part starts
// (its loader answers --version): NEWRITE.EXE, run once by Wine itself in
// the prepared prefix without Kel-Hub in between, did not write its line (a
// Wine without its 16-bit support, a kernel that refuses 16-bit segments).
// Empty when it did: a 16-bit test that fails then fails on Kel-Hub's road.
const std::string& Win16DoesNotRun() {
  static std::string why;
  static bool known = false;
  if (known) return why;
  known = true;
  const std::string file = kPrefix + "/drive_c/PROBE16.TXT";
  WriteFile(file, "");
  auto env = EnvWithout({"WINEPREFIX", "WINEDEBUG", "DISPLAY", "WAYLAND_DISPLAY"});
  env.push_back("WINEPREFIX=" + kPrefix);
  env.push_back("WINEDEBUG=-all");
  ChildRun r = RunChild(Wine().path, {Wine().path, kNeExe, "C:\\PROBE16.TXT"}, env, 120);
  const std::string got = ReadWholeFile(file);
  unlink(file.c_str());
  if (got == "written by a 16-bit program\r\n") return why;
  std::string said = r.err.substr(r.err.rfind('\n', r.err.size() > 1 ? r.err.size() - 2 : 0) + 1);
  why = "Wine's 32-bit part starts (" + Wine().path +
        " --version answers), but 16-bit programs do not run here: NEWRITE.EXE run by Wine itself, without "
        "Kel-Hub, did not write its line (" +
        (r.exited ? "exit code " + std::to_string(r.code) : std::string("it did not end")) + "; " + said + ")";
  return why;
}

// Skips a 16-bit test (in CI too) where this machine cannot run Wine's
// 32-bit part; fails it in CI when anything else is missing: Wine's 32-bit
// part, or (with it starting) 16-bit programs run by Wine itself. Past
// these, a failure is one of Kel-Hub's road.
#define NEED16()                                                                                       \
  do {                                                                                                 \
    NEED(!kNeExe.empty(), "nasm was not found when the tests were built");                             \
    if (Wine().machineLimit) GTEST_SKIP() << "Wine's 32-bit part cannot be started: " << Wine().why16; \
    NEED(Wine().runs16, "Wine's 32-bit part cannot be started: " + Wine().why16);                      \
    NEED(Win16DoesNotRun().empty(), Win16DoesNotRun());                                                \
  } while (0);                                                                                         \
  SCOPED_TRACE(                                                                                        \
      "16-bit programs run here (NEWRITE.EXE run by Wine itself wrote its line): this failure "        \
      "is on Kel-Hub's road")

TEST_F(WineServe, Win16Program) {
  NEED16();
  std::string prog = (work_ / "tools/NEWRITE.EXE").string();
  WriteFile(prog, ReadWholeFile(kNeExe), 0755);
  Serve(prog, "written by a 16-bit program\r\n", "NEWRITE.EXE as process");
}

// A 16-bit program that ends through INT 21h, function 4Ch, with code 3.
TEST_F(WineServe, Win16ProgramEndsWithACode) {
  NEED16();
  ServeUnchanged16(kNeQuitExe, 3);
}

// A 16-bit program that shows a message box with no owner window. Without a
// display (the tests unset DISPLAY) Wine can make no box: MessageBox answers
// -1 at once, and the program ends with that answer's low byte, 255. With a
// display the box would wait for its OK.
TEST_F(WineServe, Win16MessageBox) {
  NEED16();
  ServeUnchanged16(kNeMboxExe, 255);
}

// A file that Wine cannot start: its exit code comes back to the caller and
// its last complaint is kept for the caller, and both of its lines are in
// the log under the program's name.
TEST_F(WineServe, BrokenProgramsLastLineIsKept) {
  std::string prog = (work_ / "BROKEN.EXE").string();
  WriteFile(prog, "MZ but no program follows", 0755);
  setenv("KELHUB_PREFIX", kPrefix.c_str(), 1);
  setenv("KELHUB_WINE", Wine().path.c_str(), 1);
  ResetPrefixCache();
  char* argv[] = {prog.data(), nullptr};
  SpawnSpec spec;
  spec.path = prog.c_str();
  spec.argv = argv;
  spec.newSession = true;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  pid_t pid = 0;
  ASSERT_EQ(SpawnProcess(spec, &pid), 0u);
  unsigned term = 9, result = 0;
  ASSERT_TRUE(WaitChild(pid, &term, &result));
  EXPECT_EQ(term, 0u);
  EXPECT_NE(result, 0u);
  Text<256> last;
  for (int i = 0; i < 200 && !LastOutputLine(pid, last); ++i) usleep(50 * 1000);
  EXPECT_FALSE(last.empty());
  std::string log = ReadWholeFile(kPrefix + "/log/kelhub.log");
  EXPECT_NE(log.find("BROKEN.EXE[" + std::to_string(pid) + "] " + std::string(last.view())), std::string::npos) << log;
  unsetenv("KELHUB_WINE");
}

}  // namespace
