// Tests of the Linux front end kelhub, run as a real process on a throwaway
// prefix: what open refuses before it files anything, the slot it files
// into, how open --wait reads the recorded outcome of its own request (a
// fake daemon in a child process holds the daemon's lock and writes the
// records), the prefix guards, start and stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "journal/journal.h"
#include "platform/host/prefix.h"
#include "platform/host/procinfo.h"
#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/kelhubuser.h"
#include "tests/support/startrecord.h"
#include "tests/support/tempprefix.h"
#include "tests/support/winprefix.h"

namespace {

const std::string kKelhub = std::string(KEL_BIN_DIR) + "/kelhub";
const std::string kRecorder = std::string(KEL_TEST_PROGRAMS_DIR) + "/startrecord";

void Pause(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The value of slot n in the slot file's bytes ("" when empty or missing).
std::string SlotOf(const std::string& body, int n) {
  std::string key = "\r\nApp" + std::to_string(n) + "=";
  std::size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find("\r\n", at) - at);
}

class KelhubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPrefixCache();  // the journal calls below go to this test's prefix
    env_ = ProgramEnv(
        prefix_, {"STARTRECORD_FILE", "STARTRECORD_WAIT", "STARTRECORD_EXIT", "STARTRECORD_SIGNAL", "STARTRECORD_SAY"});
    env_.push_back("STARTRECORD_FILE=" + prefix_.path("keld.record"));
    ChildRun init = kelhub({"init"});
    ASSERT_EQ(init.code, 0) << init.err;
    docs_ = prefix_.path("docs");
    MakeDirs(docs_);
    ASSERT_EQ(kelhub({"drive", "E:", docs_}).code, 0);
    edit_ = prefix_.path("drive_c/apps/edit.exe");
    WriteFile(edit_, "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(docs_ + "/Plan.txt", "plan\r\n");
    ini_ = prefix_.path("drive_c/windows/KELHUB.INI");
    WriteFile(ini_, SlotBody({}));
    // A stand-in for the daemon start script that only notes it was run,
    // so no real daemon comes up.
    CopyExecutable(kRecorder, prefix_.path("drive_c/windows/KELD.CMD"));
  }

  ChildRun kelhub(const std::vector<std::string>& args, int timeoutSeconds = 30) {
    return RunKelhub(env_, args, timeoutSeconds);
  }
  bool keldStarted() const { return FileExists(prefix_.path("keld.record")); }

  TempPrefix prefix_;
  std::vector<std::string> env_;
  std::string docs_, edit_, ini_;
};

// --- Refusals before filing --------------------------------------------------

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // after "open"; @E is the editor, @D the docs directory
  int code;
  std::vector<std::string> words;                 // each in the message
  std::vector<std::pair<int, std::string>> busy;  // slots busy beforehand
};

std::vector<Refusal> Refusals() {
  std::string full = "C:\\apps\\edit.exe E:\\Other.txt";
  return {
      {"Directory", {"@E", "@D/Folder.d"}, 20, {"Folder.d is a directory", "only a regular file"}, {}},
      {"Fifo", {"@E", "@D/pipe.txt"}, 20, {"pipe.txt is a FIFO"}, {}},
      {"DosPathOfADirectory", {"@E", "E:\\Folder.d"}, 20, {"is a directory"}, {}},
      {"MissingFile", {"@E", "@D/none.txt"}, 22, {"no such file", "none.txt"}, {}},
      {"MissingFileByDosPath", {"@E", "E:\\none.txt"}, 22, {"no such file", "/docs/none.txt"}, {}},
      {"DosPathOnNoDrive", {"@E", "Q:\\x.txt"}, 25, {"Q:\\x.txt: no such drive in the prefix"}, {}},
      {"Unreadable", {"@E", "@D/Secret.txt"}, 21, {"cannot read", "Secret.txt", "Permission denied"}, {}},
      {"MissingProgram", {"@D/none.exe", "@D/Plan.txt"}, 23, {"no such program", "none.exe"}, {}},
      {"ProgramNotExecutable", {"@D/plain.exe", "@D/Plan.txt"}, 23, {"plain.exe is not executable"}, {}},
      {"ProgramIsADirectory", {"@D/Folder.d", "@D/Plan.txt"}, 23, {"is a directory, not a program file"}, {}},
      {"EmojiInADosPath", {"@E", "E:\\a\xF0\x9F\x98\x80.txt"}, 24, {"U+1F600", "at position 5"}, {}},
      {"OnNoDrive", {"@E", "/etc/hostname"}, 25, {"lies on no drive of the prefix"}, {}},
      {"StandInTooLong",
       {"@E", "@D/" + std::string(130, 'x') + "\xE2\x82\xAC.txt"},
       26,
       {"U+20AC", "the path is longer than 127 characters", "rename the file"},
       {}},
      {"AlreadyOpen",
       {"@E", "@D/Plan.txt"},
       27,
       {"already open in slot App3", "--force"},
       {{1, full}, {3, "C:\\APPS\\EDIT.EXE E:\\PLAN.TXT"}}},
      {"AllSlotsTaken",
       {"@E", "@D/Plan.txt"},
       28,
       {"all nine slots are taken"},
       {{1, full}, {2, full}, {3, full}, {4, full}, {5, full}, {6, full}, {7, full}, {8, full}, {9, full}}},
      {"OneWordOnly", {"@E"}, 2, {"usage"}, {}},
  };
}

class KelhubRefusal : public KelhubTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KelhubRefusal, SaysWhyAndFilesNothing) {
  const Refusal& c = GetParam();
  MakeDirs(docs_ + "/Folder.d");
  ASSERT_EQ(mkfifo((docs_ + "/pipe.txt").c_str(), 0644), 0);
  WriteFile(docs_ + "/Secret.txt", "x", 0);
  WriteFile(docs_ + "/plain.exe", "#!/bin/sh\n", 0644);
  WriteFile(docs_ + "/" + std::string(130, 'x') + "\xE2\x82\xAC.txt", "x");
  WriteFile(ini_, SlotBody(c.busy));
  std::string before = ReadWholeFile(ini_);
  // Without a drive for the root (as a Wine prefix has in Z:) a host path
  // can lie on no drive.
  unlink(prefix_.path("dosdevices/z:").c_str());

  std::vector<std::string> args = {"kelhub", "open"};
  for (std::string a : c.args) {
    if (a == "@E") a = edit_;
    if (a.rfind("@D", 0) == 0) a = docs_ + a.substr(2);
    args.push_back(a);
  }
  // Root reads every file: a refusal of what the user may not read is seen
  // as a user who may not (the user nobody when the tests run as root).
  bool unprivileged = std::string(c.name) == "Unreadable";
  if (std::string why = unprivileged ? UnprivilegedCannotRun(kKelhub) : ""; !why.empty()) GTEST_SKIP() << why;
  if (unprivileged) {
    prefix_.OpenToEveryone();
    ASSERT_EQ(chmod((docs_ + "/Secret.txt").c_str(), 0), 0);
  }
  ChildRun r = unprivileged ? RunChildUnprivileged(kKelhub, args, env_) : RunChild(kKelhub, args, env_);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, c.code) << r.err;
  for (const std::string& w : c.words)
    EXPECT_NE(r.err.find(w), std::string::npos) << "want \"" << w << "\" in " << r.err;
  EXPECT_EQ(ReadWholeFile(ini_), before);
  EXPECT_FALSE(keldStarted());
  EXPECT_EQ(r.out.find("filed"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, KelhubRefusal, ::testing::ValuesIn(Refusals()),
                         [](const auto& p) { return std::string(p.param.name); });

// A copy of the file still being written back counts as open as well.
TEST_F(KelhubTest, RefusesAFileWhoseCopyIsInFlight) {
  CopyRecord rec;
  rec.longHost.assign(RealPath(docs_ + "/Plan.txt"));
  HostPath path;
  ASSERT_TRUE(RunName("copies", "E:\\PLAN3.TXT", ".rec", path));
  ASSERT_TRUE(WriteRecord(path.c_str(), rec));
  std::string before = ReadWholeFile(ini_);
  ChildRun r = kelhub({"open", edit_, docs_ + "/Plan.txt"});
  EXPECT_EQ(r.code, 27) << r.err;
  EXPECT_NE(r.err.find("already open: a copy of it is recorded"), std::string::npos) << r.err;
  EXPECT_EQ(ReadWholeFile(ini_), before);
}

// One long file has many DOS paths: another drive letter mapping its folder,
// other letter cases, a folder reached through a link. A request in flight
// for it under any of them makes the file open already, however the file is
// named to kelhub open.
struct SameFileCase {
  const char* name;
  std::string inSlot;  // the file as the request in slot 3 names it
  std::string opened;  // as kelhub open is given it; @D the docs directory
};

class KelhubSameFile : public KelhubTest, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(KelhubSameFile, RefusesTheFileAsAlreadyOpen) {
  const SameFileCase& c = GetParam();
  WriteFile(docs_ + "/Reports/Plan.txt", "plan\r\n");
  ASSERT_EQ(symlink("Reports", (docs_ + "/Linked").c_str()), 0);
  ASSERT_EQ(kelhub({"drive", "F:", docs_}).code, 0);
  WriteFile(ini_, SlotBody({{3, "C:\\apps\\edit.exe " + c.inSlot}}));
  const std::string before = ReadWholeFile(ini_);
  std::string opened = c.opened;
  if (opened.rfind("@D", 0) == 0) opened = docs_ + opened.substr(2);
  ChildRun r = kelhub({"open", edit_, opened});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 27) << r.out << r.err;
  EXPECT_NE(r.err.find("already open in slot App3"), std::string::npos) << r.err;
  EXPECT_EQ(ReadWholeFile(ini_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KelhubSameFile,
    ::testing::Values(SameFileCase{"OtherDriveInSlot", "F:\\Reports\\Plan.txt", "@D/Reports/Plan.txt"},
                      SameFileCase{"OtherDriveOpened", "E:\\Reports\\Plan.txt", "F:\\Reports\\Plan.txt"},
                      SameFileCase{"OtherCaseInSlot", "e:\\REPORTS\\plan.TXT", "@D/Reports/Plan.txt"},
                      SameFileCase{"OtherCaseOpened", "E:\\Reports\\Plan.txt", "E:\\reports\\PLAN.txt"},
                      SameFileCase{"LinkedFolderInSlot", "E:\\Linked\\Plan.txt", "@D/Reports/Plan.txt"},
                      SameFileCase{"LinkedFolderOpened", "F:\\Reports\\Plan.txt", "E:\\Linked\\Plan.txt"},
                      SameFileCase{"LinkedFolderByHostPath", "E:\\Reports\\Plan.txt", "@D/Linked/Plan.txt"}),
    CaseName());

// Names that differ only in an accent are two files: one in flight leaves
// the other free to be opened.
TEST_F(KelhubTest, FileWhoseNameDiffersFromOneInFlightOnlyInAnAccentIsFiled) {
  WriteFile(docs_ + "/p\xC3\xA2te.txt", "one\r\n");  // pâte.txt
  WriteFile(docs_ + "/pate.txt", "two\r\n");
  WriteFile(ini_, SlotBody({{3, "C:\\apps\\edit.exe E:\\p\x83te.txt"}}));  // â in code page 850
  ChildRun r = kelhub({"open", edit_, docs_ + "/pate.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "filed in slot App1: C:\\apps\\edit.exe E:\\pate.txt\nthe program is given E:\\pate1.txt\n");
}

// --- Stand-ins ----------------------------------------------------------------

// The stand-in folders on drive K: and their notes under run/.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file whose path no request can carry as it stands is filed through a
// stand-in on drive K:: a link in a folder of its own, named as a request
// can carry it; the program is told the short name that comes of it.
TEST_F(KelhubTest, NamesAFileNoRequestCanCarryThroughAStandIn) {
  struct Case {
    const char* name;
    const char* standIn;  // the link's name (UTF-8)
    const char* told;     // the short path the program is given
  } cases[] = {
      {"Plan \xE2\x80\x93 2027.txt", "Plan - 2027.txt", "K:\\Plan-201.txt"},
      {"Preis \xE2\x82\xAC.txt", "Preis EUR.txt", "K:\\PreisEU1.txt"},
      {"\xCE\xA3\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF.txt", "______.txt", "K:\\______1.txt"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC.txt", "__.txt", "K:\\__1.txt"},
      {"notes \xF0\x9F\x98\x80.txt", "notes _.txt", "K:\\notes_1.txt"},
      {"caf\xE9.txt", "caf_.txt", "K:\\caf_1.txt"},
      {"two  blanks.txt", "two _blanks.txt", "K:\\two_bla1.txt"},
      {"tab\there.txt", "tab_here.txt", "K:\\tab_her1.txt"},
      {"say \"hi\".txt", "say _hi_.txt", "K:\\say_hi_1.txt"},
  };
  const std::string root = prefix_.path("standins");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standIn);
    WriteFile(ini_, SlotBody({}));
    const std::string file = docs_ + "/" + c.name;
    WriteFile(file, "x");
    ChildRun r = kelhub({"open", edit_, file});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string slot = SlotOf(ReadWholeFile(ini_), 1);
    // C:\apps\edit.exe "K:\ID\NAME" (quoted when the name holds a blank)
    ASSERT_EQ(slot.rfind("C:\\apps\\edit.exe ", 0), 0u) << slot;
    std::string dos = slot.substr(17);
    if (dos.front() == '"') dos = dos.substr(1, dos.size() - 2);
    ASSERT_EQ(dos.rfind("K:\\", 0), 0u) << dos;
    std::string id = dos.substr(3, dos.find('\\', 3) - 3);
    EXPECT_EQ(id.size(), 7u) << dos;
    EXPECT_EQ(RealPath(root + "/" + id + "/" + c.standIn), RealPath(file));
    EXPECT_NE(r.out.find("a stand-in kelhub made"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("the program is given ") + c.told + "\n"), std::string::npos) << r.out;
    // Its request gone (the slot emptied by hand), the next sweep removes it.
    WriteFile(ini_, SlotBody({}));
    ASSERT_EQ(kelhub({"clean"}).code, 0);
    EXPECT_EQ(Entries(root), std::vector<std::string>{}) << c.standIn;
    EXPECT_EQ(Entries(prefix_.path("run/standins")), std::vector<std::string>{});
  }
}

// The same file is one file under its real path and its stand-in: a second
// request is refused as already open; once the first is gone (killed, its
// slot emptied) the next request's stand-in replaces its stand-in.
TEST_F(KelhubTest, AStandInIsTheFileItLeadsTo) {
  const std::string file = docs_ + "/Preis \xE2\x82\xAC.txt";
  WriteFile(file, "x");
  ASSERT_EQ(kelhub({"open", edit_, file}).code, 0);
  std::vector<std::string> first = Entries(prefix_.path("standins"));
  ASSERT_EQ(first.size(), 1u);
  ChildRun again = kelhub({"open", edit_, file});
  EXPECT_EQ(again.code, 27) << again.err;
  EXPECT_NE(again.err.find("already open in slot App1"), std::string::npos) << again.err;
  ChildRun status = kelhub({"status"});
  EXPECT_NE(status.out.find(RealPath(file) + " (the program was given it under the stand-in name K:\\"),
            std::string::npos)
      << status.out;
  // Refused, the second made nothing that stays.
  EXPECT_EQ(Entries(prefix_.path("standins")), first);

  WriteFile(ini_, SlotBody({}));  // the request is gone without an outcome
  WriteFile(docs_ + "/two  blanks.txt", "x");
  ChildRun next = kelhub({"open", edit_, docs_ + "/two  blanks.txt"});
  ASSERT_EQ(next.code, 0) << next.err;
  std::vector<std::string> now = Entries(prefix_.path("standins"));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(Entries(prefix_.path("standins/" + now[0])), std::vector<std::string>{"two _blanks.txt"});
}

// A file whose DOS path would be longer than 127 characters is named
// through a stand-in when that is short enough.
TEST_F(KelhubTest, NamesAFileTooDeepForADosPathThroughAStandIn) {
  std::string dir = docs_;
  for (int i = 0; i < 6; ++i) dir += "/" + std::string(20, static_cast<char>('a' + i));
  MakeDirs(dir);
  WriteFile(dir + "/Plan.txt", "x");
  ChildRun r = kelhub({"open", edit_, dir + "/Plan.txt"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the path is longer than 127 characters"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the program is given K:\\Plan1.txt\n"), std::string::npos) << r.out;
}

// Drive K: is the stand-ins' own: kelhub drive refuses it.
TEST_F(KelhubTest, DriveRefusesTheStandInLetter) {
  ChildRun r = kelhub({"drive", "K:", docs_});
  EXPECT_EQ(r.code, 60);
  EXPECT_NE(r.err.find("stand-in"), std::string::npos) << r.err;
}

// A program under a folder whose name the code page cannot spell is named
// through a link under C:\WINDOWS\KELPROGS, as one under a folder with a
// blank is.
TEST_F(KelhubTest, NamesAProgramUnderAFolderInCjkThroughALink) {
  const std::string dir = docs_ + "/\xE6\x9D\xB1\xE4\xBA\xAC";
  MakeDirs(dir);
  WriteFile(dir + "/edit.exe", "#!/bin/sh\nexit 0\n", 0755);
  ChildRun r = kelhub({"open", dir + "/edit.exe", docs_ + "/Plan.txt"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SlotOf(ReadWholeFile(ini_), 1), "C:\\windows\\KELPROGS\\__\\edit.exe E:\\Plan.txt");
  EXPECT_EQ(RealPath(prefix_.path("drive_c/windows/KELPROGS/__")), RealPath(dir));
}

// --- Filing -------------------------------------------------------------------

// kelhub open says the 8.3 name the program will be given; a name without
// an extension is served, its short name without one.
TEST_F(KelhubTest, SaysTheShortNameTheProgramIsGiven) {
  struct Case {
    const char* name;
    const char* told;
  } cases[] = {
      {"report.final.v2.docx", "E:\\reportf1.doc"},
      {"README", "E:\\README1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ini_, SlotBody({}));
    WriteFile(docs_ + "/" + c.name, "x");
    ChildRun r = kelhub({"open", edit_, docs_ + "/" + c.name});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("filed in slot App1: C:\\apps\\edit.exe E:\\") + c.name + "\nthe program is given " +
                         c.told + "\n");
  }
}

TEST_F(KelhubTest, FilesIntoTheFirstFreeSlotAndSaysWhich) {
  std::string other = "C:\\apps\\edit.exe E:\\Other.txt";
  WriteFile(ini_, SlotBody({{1, other}, {2, other}, {4, other}}));
  ChildRun r = kelhub({"open", edit_, docs_ + "/Plan.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "filed in slot App3: C:\\apps\\edit.exe E:\\Plan.txt\nthe program is given E:\\Plan3.txt\n");
  EXPECT_EQ(ReadWholeFile(ini_),
            SlotBody({{1, other}, {2, other}, {3, "C:\\apps\\edit.exe E:\\Plan.txt"}, {4, other}}));
  // The daemon start script was run, as kel runs it.
  EXPECT_FALSE(ParseStartRecord(WaitForFile(prefix_.path("keld.record"))).argv.empty());
}

TEST_F(KelhubTest, ForceFilesAFileThatIsAlreadyOpen) {
  std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  WriteFile(ini_, SlotBody({{3, plan}}));
  ChildRun r = kelhub({"open", "--force", edit_, docs_ + "/Plan.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "filed in slot App1: " + plan + "\nthe program is given E:\\Plan1.txt\n");
  EXPECT_EQ(ReadWholeFile(ini_), SlotBody({{1, plan}, {3, plan}}));
}

// An edit that an earlier write-back of the file could not put back is kept
// in run/kept/; a new request of the file is filed all the same and says
// where that edit lies. Kept edits of other files, or that no outcome names,
// are not its own.
TEST_F(KelhubTest, FilesAFileWithAKeptEditAndSaysWhereTheEditLies) {
  const std::string kept = prefix_.path("run/kept");
  MakeDirs(kept);
  const std::string own = kept + "/App2-17 Plan.txt";
  WriteFile(own, "the edit\r\n");
  ASSERT_TRUE(RecordOutcome("App2-17", "write-back failed: cannot write back to " + docs_ +
                                           "/Plan.txt: No space left on device; the edit is kept in " + own));
  WriteFile(kept + "/App2-18 Other.txt", "another file's edit\r\n");
  ASSERT_TRUE(
      RecordOutcome("App2-18", "write-back failed: I/O error; the edit is kept in " + kept + "/App2-18 Other.txt"));
  WriteFile(kept + "/App2-19 Plan.txt", "written back after all\r\n");
  ASSERT_TRUE(RecordOutcome("App2-19", "written back"));
  ChildRun r = kelhub({"open", edit_, docs_ + "/Plan.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "filed in slot App1: C:\\apps\\edit.exe E:\\Plan.txt\nthe program is given E:\\Plan1.txt\nan earlier edit of " +
          RealPath(docs_ + "/Plan.txt") + " is kept in '" + own +
          "' (its write-back failed); this request opens the file as it is\n");
  EXPECT_EQ(ReadWholeFile(ini_), SlotBody({{1, "C:\\apps\\edit.exe E:\\Plan.txt"}}));
  EXPECT_EQ(ReadWholeFile(own), "the edit\r\n");
}

// Opened at the same moment, each process reports the slot it really got;
// the same file twice at once is filed once.
TEST_F(KelhubTest, OpensAtOnceEachKnowTheirOwnSlot) {
  for (const char* name : {"A.txt", "B.txt", "C.txt"}) WriteFile(docs_ + "/" + name, "x");
  std::vector<ProgramRun> runs;
  for (const char* name : {"A.txt", "B.txt", "C.txt", "C.txt"})
    runs.push_back({docs_, kKelhub, {"kelhub", "open", edit_, docs_ + "/" + name}, env_});
  std::vector<ForkResult> res = RunProgramsAtOnce(runs);
  std::string ini = ReadWholeFile(ini_);
  int refused = 0;
  for (std::size_t i = 0; i < res.size(); ++i) {
    ASSERT_TRUE(res[i].exited);
    if (res[i].status == 27) {
      ++refused;
      EXPECT_NE(res[i].err.find("already open in slot App"), std::string::npos) << res[i].err;
      continue;
    }
    ASSERT_EQ(res[i].status, 0) << res[i].err;
    // "filed in slot AppN: REQUEST": slot N holds exactly that request.
    const std::string& out = res[i].out;
    ASSERT_EQ(out.rfind("filed in slot App", 0), 0u) << out;
    int slot = out[17] - '0';
    EXPECT_EQ(SlotOf(ini, slot), out.substr(20, out.find('\n') - 20)) << ini;
  }
  EXPECT_EQ(refused, 1);
  int busy = 0;
  for (int n = 1; n <= 9; ++n) busy += SlotOf(ini, n).empty() ? 0 : 1;
  EXPECT_EQ(busy, 3) << ini;
}

// --- Waiting for the outcome (a fake daemon) ----------------------------------

// What the fake daemon does with the first request it finds in a slot.
enum class Act {
  Outcome,             // records a ticket, then the outcome, each a little later
  Vanish,              // records a ticket and ends without an outcome
  EmptySlot,           // empties the slot a second later and records nothing
  Hold,                // only holds the lock
  Leave,               // ends without a word a little after a request is filed
  EndWriteBack,        // removes the note of an issued write-back a second later
  BackAfterLeaving,    // records a ticket, issues the write-back and closes; its helper records the outcome later
  OutcomeWithoutNote,  // records the outcome under a ticket whose note it could not write, empties the slot, closes
};

// A fake daemon: a child process that holds the daemon's lock (a flock on
// the prefix folder), waits for a request in the slot file and acts on it;
// it then stays until killed.
class FakeDaemon {
 public:
  // afterOther: it takes the lock only when the daemon before it has let
  // go (the constructor does not wait for that).
  FakeDaemon(const TempPrefix& prefix, const std::string& ini, Act act, const std::string& outcome,
             bool afterOther = false) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(prefix.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (afterOther) {
        // Comes up a moment after the other one has gone, as a restarted
        // daemon does.
        flock(fd, LOCK_UN);
        Pause(500);
        if (flock(fd, LOCK_EX) != 0) _exit(1);
      }
      if (!afterOther && write(ready[1], "r", 1) != 1) _exit(1);
      close(ready[1]);
      Run(ini, act, outcome, fd);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && (afterOther || read(ready[0], &c, 1) == 1);
    close(ready[0]);
  }
  ~FakeDaemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Waits for it to end by itself; its wait status.
  int Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  static void Run(const std::string& ini, Act act, const std::string& outcome, int lock) {
    if (act == Act::Hold) return;
    if (act == Act::EndWriteBack) {
      Pause(1000);
      HostPath note;
      if (RunName("copies", "E:\\PLAN2.TXT", ".wb", note)) unlink(note.c_str());
      return;
    }
    for (int i = 0; i < 2000; ++i) {
      std::string body = ReadWholeFile(ini);
      for (int n = 1; n <= 9; ++n) {
        std::string request = SlotOf(body, n);
        if (request.empty()) continue;
        if (act == Act::Leave) {
          Pause(500);  // long enough for the waiter to see it run
          _exit(0);
        }
        if (act == Act::EmptySlot) {
          Pause(1000);
          body = ReadWholeFile(ini);
          body.replace(body.find("App" + std::to_string(n) + "=") + 5, request.size(), "");
          WriteFile(ini, body);
          return;
        }
        Pause(300);  // long enough for the waiter to see what was there before
        Ticket ticket;
        if (act == Act::OutcomeWithoutNote) {
          NewTicket("App" + std::to_string(n), RealTimeNs(), ticket);
          RecordOutcome(ticket.view(), outcome);
          body.replace(body.find("App" + std::to_string(n) + "=") + 5, request.size(), "");
          WriteFile(ini, body);
          _exit(0);
        }
        JournalStaging(static_cast<unsigned>(n), request, "", "", ticket);
        if (act == Act::BackAfterLeaving) {
          // As the daemon issues a write-back: its note, the slot emptied,
          // the helper started; then it closes before the helper is at work.
          NoteWriteBack(ticket.view(), "E:\\PLAN1.TXT", "");
          body.replace(body.find("App" + std::to_string(n) + "=") + 5, request.size(), "");
          WriteFile(ini, body);
          flock(lock, LOCK_UN);
          Pause(1500);
          RecordOutcome(ticket.view(), outcome);
          ForgetWriteBack("E:\\PLAN1.TXT");
          _exit(0);
        }
        if (act == Act::Vanish) _exit(0);
        Pause(200);
        RecordOutcome(ticket.view(), outcome);
        return;
      }
      Pause(10);
    }
  }

  pid_t pid_ = -1;
  bool ok_ = false;
};

struct OutcomeCase {
  const char* name;
  std::string recorded;  // the outcome line the daemon records
  int code;
  std::vector<std::string> words;  // in standard output and error together
};

class KelhubWait : public KelhubTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(KelhubWait, ReportsTheRecordedOutcomeOfItsOwnRequest) {
  const OutcomeCase& c = GetParam();
  std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  // An earlier request of the same text in the same slot, with its own
  // outcome: not this one's.
  HostPath old;
  ASSERT_TRUE(RunName("requests", "App1", "", old));
  ASSERT_TRUE(WriteSmallFile(old.c_str(), "ticket=App1-1000\ntime=1000\nrequest=" + plan + "\n"));
  ASSERT_TRUE(RecordOutcome("App1-1000", "copy failed: an old one"));
  FakeDaemon dmn(prefix_, ini_, Act::Outcome, c.recorded);
  ASSERT_TRUE(dmn.ok());
  ChildRun r = kelhub({"open", "--wait", edit_, docs_ + "/Plan.txt"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, c.code) << r.out << r.err;
  EXPECT_NE(r.out.find("filed in slot App1: " + plan), std::string::npos) << r.out;
  for (const std::string& w : c.words)
    EXPECT_NE((r.out + r.err).find(w), std::string::npos) << "want \"" << w << "\" in " << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("an old one"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KelhubWait,
    ::testing::Values(
        OutcomeCase{"WrittenBack", "written back", 0, {"written back: ", "/docs/Plan.txt"}},
        OutcomeCase{"Unchanged", "unchanged", 10, {"unchanged: the program did not change", "/docs/Plan.txt"}},
        OutcomeCase{"InPlace", "in place", 11, {"in place: the program worked on", "itself"}},
        OutcomeCase{"Conflict",
                    "conflict: /d/Plan (edited 20270101-120000).txt",
                    12,
                    {"conflict: ", "changed meanwhile", "kept in '/d/Plan (edited 20270101-120000).txt'"}},
        OutcomeCase{"Refused",
                    "refused: the short name E:\\PLAN1.TXT is taken by a file in use",
                    13,
                    {"refused: the short name E:\\PLAN1.TXT is taken by a file in use"}},
        OutcomeCase{"CopyFailed", "copy failed: No space left on device", 14, {"copy failed: No space left"}},
        OutcomeCase{"NotStarted",
                    "not started: wine ended with 53: no display",
                    15,
                    {"not started: wine ended with 53: no display"}},
        OutcomeCase{"UnknownKind", "frobbed", 18, {"no known kind", "frobbed"}},
        OutcomeCase{"WriteBackFailed",
                    "write-back failed: cannot write back to /d/Plan.txt: No space left on device; the edit is kept "
                    "in /p/run/kept/App1-7 Plan.txt",
                    19,
                    {"write-back failed: ", "/docs/Plan.txt", "No space left on device",
                     "edit is kept in '/p/run/kept/App1-7 Plan.txt'"}},
        OutcomeCase{"WriteBackFailedNamingNoPlace",
                    "write-back failed: the helper kept ending",
                    19,
                    {"write-back failed: ", "/docs/Plan.txt: the helper kept ending"}},
        OutcomeCase{"WrittenBackWithANote",
                    "written back: the program ended with exit code 3",
                    30,
                    {"written back: ", "/docs/Plan.txt", "the program ended with exit code 3"}},
        OutcomeCase{"UnchangedWithANote",
                    "unchanged: the program was ended by signal 9",
                    31,
                    {"unchanged: the program did not change", "/docs/Plan.txt", "the program was ended by signal 9"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A daemon started in another session (another DISPLAY, or none) serves the
// request, and the user is told where its windows go and how to restart it.
TEST_F(KelhubTest, ADaemonOfAnotherDisplayIsNamed) {
  unsetenv("DISPLAY");  // the fake daemon, forked from here, has none
  unsetenv("WAYLAND_DISPLAY");
  std::erase_if(env_,
                [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY="); });
  FakeDaemon dmn(prefix_, ini_, Act::Outcome, "written back");
  ASSERT_TRUE(dmn.ok());
  std::vector<std::string> desktop = env_;
  desktop.push_back("DISPLAY=:77");
  ChildRun r = RunKelhub(desktop, {"open", "--wait", edit_, docs_ + "/Plan.txt"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("warning: the daemon (process "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("runs with DISPLAY none, not :77 as here: a program with windows shows there, or not at all; "
                       "kelhub stop (once its requests are done), then kelhub open again starts one here"),
            std::string::npos)
      << r.err;
  WriteFile(ini_, SlotBody({}));
  r = kelhub({"open", edit_, docs_ + "/Plan.txt"});  // filed only: the fake serves once
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "the same display: no word of it";
}

// A daemon that serves takes a filing by itself: no start script is run for
// it. One that holds its lock but never takes the request (hung, or closing)
// still gets the start script, which is harmless if it runs after all.
TEST_F(KelhubTest, StartScriptRunsOnlyWhenNoDaemonTakesTheRequest) {
  {
    FakeDaemon serving(prefix_, ini_, Act::Outcome, "written back");
    ASSERT_TRUE(serving.ok());
    ChildRun r = kelhub({"open", "--wait", edit_, docs_ + "/Plan.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(keldStarted());
  }
  WriteFile(ini_, SlotBody({}));
  FakeDaemon hung(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(hung.ok());
  ChildRun r = kelhub({"open", edit_, docs_ + "/Plan.txt"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(ParseStartRecord(WaitForFile(prefix_.path("keld.record"))).argv.empty());
}

// A daemon that closes before it took the request: the start script may
// bring up another, which then serves it.
TEST_F(KelhubTest, WaitOutlastsADaemonThatClosedBeforeTakingTheRequest) {
  FakeDaemon closing(prefix_, ini_, Act::Leave, "");
  ASSERT_TRUE(closing.ok());
  FakeDaemon next(prefix_, ini_, Act::Outcome, "written back", true);
  ChildRun r = kelhub({"open", "--wait", edit_, docs_ + "/Plan.txt"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("written back: "), std::string::npos) << r.out;
}

// The daemon goes away: after it took the request (said at once), or
// before, with no other coming up.
TEST_F(KelhubTest, WaitSaysWhenTheDaemonGoesAway) {
  for (Act act : {Act::Vanish, Act::Leave}) {
    WriteFile(ini_, SlotBody({}));
    FakeDaemon dmn(prefix_, ini_, act, "");
    ASSERT_TRUE(dmn.ok());
    ChildRun r = kelhub({"open", "--wait", edit_, docs_ + "/Plan.txt"});
    EXPECT_EQ(r.code, 16) << r.out << r.err;
    EXPECT_NE(r.err.find("the daemon went away before the request of slot App1 was finished"), std::string::npos)
        << r.err;
  }
}

// The outcome is reported whenever there is one, also when the daemon has
// closed meanwhile: a write-back it issued just before closing records it
// later, and an outcome whose ticket note could not be written is found as
// the earliest outcome of the slot.
TEST_F(KelhubTest, WaitReportsAnOutcomeRecordedAfterTheDaemonClosed) {
  for (Act act : {Act::BackAfterLeaving, Act::OutcomeWithoutNote}) {
    WriteFile(ini_, SlotBody({}));
    FakeDaemon dmn(prefix_, ini_, act, "written back");
    ASSERT_TRUE(dmn.ok());
    ChildRun r = kelhub({"open", "--wait", edit_, docs_ + "/Plan.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("written back: " + docs_ + "/Plan.txt"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(dmn.Reap(), 0);
  }
}

TEST_F(KelhubTest, WaitSaysWhenTheRequestLeavesItsSlotWithNoOutcome) {
  FakeDaemon dmn(prefix_, ini_, Act::EmptySlot, "");
  ASSERT_TRUE(dmn.ok());
  ChildRun r = kelhub({"open", "--wait", edit_, docs_ + "/Plan.txt"});
  EXPECT_EQ(r.code, 17) << r.out << r.err;
  EXPECT_NE(r.err.find("left slot App1 and no outcome was recorded"), std::string::npos) << r.err;
}

// A slot file that is a FIFO: open and status end at once with an error,
// nothing filed, nothing started.
TEST_F(KelhubTest, SlotFileThatIsAFifoEndsOpenAndStatusAtOnce) {
  ASSERT_EQ(unlink(ini_.c_str()), 0);
  ASSERT_EQ(mkfifo(ini_.c_str(), 0644), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"open", edit_, docs_ + "/Plan.txt"}, std::vector<std::string>{"status"}}) {
    ChildRun r = kelhub(args, 10);
    ASSERT_TRUE(r.exited) << args[0] << " did not end";
    EXPECT_EQ(r.code, args[0] == "status" ? 5 : 1) << args[0] << r.out << r.err;
    EXPECT_NE(r.err.find("the slot file " + ini_ + " is a FIFO, not a regular file"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(keldStarted());
}

// --- The prefix guarded, start and stop -----------------------------------------

TEST_F(KelhubTest, MissingPrefixIsSaidAndNothingIsMade) {
  std::string gone = prefix_.path("elsewhere");
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX", "PATH"});
  env.push_back("KELHUB_PREFIX=" + gone);
  env.push_back(std::string("PATH=") + KEL_BIN_DIR + ":/usr/bin:/bin");
  std::vector<std::vector<std::string>> commands = {
      {"status"}, {"drive", "E:", docs_}, {"open", edit_, docs_ + "/Plan.txt"}, {"start"}, {"stop"}};
  for (const auto& args : commands) {
    std::vector<std::string> argv = {"kelhub"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildRun r = RunChild(kKelhub, argv, env);
    EXPECT_EQ(r.code, 3) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("no prefix at " + gone + "; run kelhub init"), std::string::npos) << args[0] << ": " << r.err;
  }
  EXPECT_FALSE(FileExists(gone));
}

// --- Command lines it cannot take ---------------------------------------------

struct Misuse {
  const char* name;
  std::vector<std::string> args;
  std::string said;  // the first line on standard error
};

class KelhubMisuse : public KelhubTest, public ::testing::WithParamInterface<Misuse> {};

// Names the word it did not take (with the nearest known one when one is
// near) and points to --help in place of printing the whole usage; touches
// nothing.
TEST_P(KelhubMisuse, NamesTheWordAndPointsToHelp) {
  const Misuse& c = GetParam();
  std::string before = ReadWholeFile(ini_);
  ChildRun r = kelhub(c.args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.said);
  EXPECT_NE(r.err.find("'kelhub --help'"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(ReadWholeFile(ini_), before);
  EXPECT_FALSE(keldStarted());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KelhubMisuse,
    ::testing::Values(Misuse{"OptionSwapped", {"--wiat"}, "kelhub: unknown option --wiat (did you mean --wait?)"},
                      Misuse{"OptionFarFromAll", {"--verbose"}, "kelhub: unknown option --verbose"},
                      Misuse{"CommandMisspelt", {"stauts"}, "kelhub: unknown command stauts (did you mean status?)"},
                      Misuse{"CommandUnknown", {"frobnicate"}, "kelhub: unknown command frobnicate"},
                      Misuse{"HelpOfAMisspelt", {"help", "stpo"}, "kelhub: unknown command stpo (did you mean stop?)"},
                      Misuse{"HelpOfTwo", {"help", "open", "wait"}, "kelhub: usage: kelhub help [COMMAND]"},
                      Misuse{"OptionOfOpen",
                             {"open", "--wiat", "edit.exe", "Plan.txt"},
                             "kelhub: unknown option --wiat (did you mean --wait?)"},
                      Misuse{"OptionOfAnotherCommand", {"stop", "--force"}, "kelhub: unknown option --force"},
                      Misuse{"OptionOfStop", {"stop", "--nwo"}, "kelhub: unknown option --nwo (did you mean --now?)"},
                      Misuse{"OneWordTooMany", {"status", "now"}, "kelhub: usage: kelhub status [--json]"},
                      Misuse{"DriveWithoutFolder",
                             {"drive", "E:"},
                             "kelhub: usage: kelhub drive [[--force] X: DIR | --remove [--force] X:]"},
                      Misuse{"OpenWithOneWord",
                             {"open", "edit.exe"},
                             "kelhub: usage: kelhub open [--wait] [--force] [--notify] PROG FILE"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(KelhubTest, DriveAloneListsTheDrivesAndTheirFolders) {
  ASSERT_EQ(symlink(prefix_.path("gone").c_str(), prefix_.path("dosdevices/f:").c_str()), 0);
  ChildRun r = kelhub({"drive"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "C: " + RealPath(prefix_.path("drive_c")) + "\nE: " + RealPath(docs_) +
                       "\nF: " + prefix_.path("gone") + " (missing)\nZ: /\n");
}

TEST_F(KelhubTest, DriveToAFolderThatIsNotThereIsSaidAndMapsNothing) {
  std::string link = prefix_.path("dosdevices/e:");
  std::string before = RealPath(link);
  ChildRun r = kelhub({"drive", "E:", "/no/such/folder"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kelhub: no such folder: /no/such/folder\n");
  ChildRun file = kelhub({"drive", "E:", docs_ + "/Plan.txt"});
  EXPECT_EQ(file.code, 1);
  EXPECT_EQ(file.err, "kelhub: not a folder: " + docs_ + "/Plan.txt\n");
  EXPECT_EQ(RealPath(link), before);
}

TEST_F(KelhubTest, DriveCIsThePrefixsOwn) {
  std::string link = prefix_.path("dosdevices/c:");
  std::string before = RealPath(link);
  ChildRun r = kelhub({"drive", "C:", docs_});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("C: is the prefix's own drive"), std::string::npos) << r.err;
  EXPECT_EQ(RealPath(link), before);
  ChildRun forced = kelhub({"drive", "--force", "c:", docs_});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(RealPath(link), RealPath(docs_));
}

TEST_F(KelhubTest, StopNamesTheRequestsInFlightAndWaitsForThem) {
  std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  WriteFile(ini_, SlotBody({{2, plan}}));
  // Empties the slot a little after it is found busy, then stays until the
  // stop's SIGINT ends it.
  FakeDaemon dmn(prefix_, ini_, Act::EmptySlot, "");
  ASSERT_TRUE(dmn.ok());
  ChildRun r = kelhub({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("in flight: slot App2: " + plan), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("daemon closed"), std::string::npos) << r.out;
  int status = dmn.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_EQ(SlotOf(ReadWholeFile(ini_), 2), "");  // it waited for the slot
}

// A write-back the daemon has issued (the slot is empty already) is in
// flight as well.
TEST_F(KelhubTest, StopWaitsForAnIssuedWriteBack) {
  HostPath note;
  ASSERT_TRUE(RunName("copies", "E:\\PLAN2.TXT", ".wb", note));
  WriteFile(note.c_str(), "ticket=App2-1\n");
  FakeDaemon dmn(prefix_, ini_, Act::EndWriteBack, "");
  ASSERT_TRUE(dmn.ok());
  ChildRun r = kelhub({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("in flight: write-back noted in " + std::string(note.c_str())), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("daemon closed"), std::string::npos) << r.out;
  int status = dmn.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_FALSE(FileExists(note.c_str()));  // it waited for the write-back
}

TEST_F(KelhubTest, StopNowDoesNotWait) {
  std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  WriteFile(ini_, SlotBody({{5, plan}}));
  FakeDaemon dmn(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(dmn.ok());
  ChildRun r = kelhub({"stop", "--now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("left in flight: slot App5: " + plan), std::string::npos) << r.out;
  // What to do next, also in the log that a waiter is sent to.
  const std::string advice = "kelhub start (or the next kelhub open) starts a daemon that finishes them";
  EXPECT_NE(r.out.find(advice), std::string::npos) << r.out;
  EXPECT_NE(ReadWholeFile(prefix_.path("log/kelhub.log")).find(advice), std::string::npos);
  int status = dmn.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

// start brings the real daemon up in the background and returns; status
// and stop see it.
TEST_F(KelhubTest, StartRunsTheDaemonInTheBackground) {
  RemoveTree(prefix_.path("drive_c/windows/KELD.CMD"));
  WriteFile(ini_, "[Kel-Hub]\r\nApp1=\r\nPause=0\r\nDmnTimeout=600\r\n");
  ChildRun r = kelhub({"start"}, 20);
  ASSERT_TRUE(r.exited) << "start did not return";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("daemon: running (process "), std::string::npos) << r.out;
  ChildRun again = kelhub({"start"});
  EXPECT_NE(again.out.find("daemon: already running"), std::string::npos) << again.out;
  ChildRun status = kelhub({"status"});
  EXPECT_NE(status.out.find("daemon: running"), std::string::npos) << status.out;
  ChildRun stop = kelhub({"stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(stop.out.find("daemon closed"), std::string::npos) << stop.out;
}

// --- Waiting for a slot, Ctrl-C and kelhub wait --------------------------------

// The slot file with all nine slots taken by requests for other files.
std::string FullSlots() {
  std::vector<std::pair<int, std::string>> busy;
  for (int n = 1; n <= 9; ++n) busy.push_back({n, "C:\\apps\\edit.exe E:\\Other" + std::to_string(n) + ".txt"});
  return SlotBody(busy);
}

// kelhub started in the background with its output going to files, so a
// test can watch it and send it a signal; every wait is bounded.
class Background {
 public:
  // unprivileged: run as the unprivileged user when this process is root.
  Background(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
             bool unprivileged = false)
      : out_(dir + "/bg.out"), err_(dir + "/bg.err") {
    pid_ = fork();
    if (pid_ == 0) {
      if (unprivileged && !DropPrivileges()) _exit(126);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || in < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || setsid() < 0) _exit(127);
      std::vector<char*> argv, envp;
      static std::vector<std::string> keep;
      keep = {"kelhub"};
      keep.insert(keep.end(), args.begin(), args.end());
      for (auto& a : keep) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> envCopy = env;
      for (auto& v : envCopy) envp.push_back(v.data());
      envp.push_back(nullptr);
      execve(kKelhub.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (at most 20 s) until its standard output or error holds text.
  bool Says(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if ((ReadWholeFile(out_) + ReadWholeFile(err_)).find(text) != std::string::npos) return true;
      Pause(50);
    }
    return false;
  }
  // Waits (at most 20 s) for it to end; its exit code, or -1.
  int End() {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Pause(50);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return ReadWholeFile(out_); }
  std::string err() const { return ReadWholeFile(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// With all nine slots taken, open --wait says so once, waits until the
// daemon frees one, files its request there and waits for its outcome.
TEST_F(KelhubTest, OpenWaitWaitsForAFreeSlotAndThenFiles) {
  WriteFile(ini_, FullSlots());
  FakeDaemon dmn(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(dmn.ok());
  Background bg(prefix_.dir(), {"open", "--wait", edit_, docs_ + "/Plan.txt"}, env_);
  ASSERT_TRUE(bg.Says("waiting for one to free up")) << bg.err();
  Pause(300);  // it keeps waiting while none is free
  EXPECT_EQ(ReadWholeFile(ini_), FullSlots());
  // The daemon frees slot 5, and serves what is filed there.
  std::string body = FullSlots();
  body.replace(body.find("App5=") + 5, SlotOf(body, 5).size(), "");
  WriteFile(ini_, body);
  const std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  bool filed = false;
  for (int i = 0; i < 400 && !filed; ++i) {
    filed = SlotOf(ReadWholeFile(ini_), 5) == plan;
    if (!filed) Pause(50);
  }
  ASSERT_TRUE(filed) << ReadWholeFile(ini_);
  Ticket ticket;
  ASSERT_TRUE(JournalStaging(5, plan, "", "", ticket));
  ASSERT_TRUE(RecordOutcome(ticket.view(), "written back"));
  EXPECT_EQ(bg.End(), 0) << bg.out() << bg.err();
  EXPECT_NE(bg.out().find("filed in slot App5: " + plan), std::string::npos) << bg.out();
  EXPECT_NE(bg.out().find("written back: "), std::string::npos) << bg.out();
  EXPECT_EQ(bg.err(), "kelhub: all nine slots are taken; waiting for one to free up\n");
}

struct InterruptCase {
  const char* name;
  bool full;         // all slots taken: it is interrupted waiting for one
  std::string said;  // in standard error; @F the file's path, each ' in it written '\'' as a shell reads it
  const char* file = "Plan.txt";
};

class KelhubInterrupt : public KelhubTest, public ::testing::WithParamInterface<InterruptCase> {};

// Ctrl-C ends the wait with 130 and says what becomes of the request; a
// request filed stays filed.
TEST_P(KelhubInterrupt, SaysWhatGoesOnAndEndsWith130) {
  const InterruptCase& c = GetParam();
  WriteFile(ini_, c.full ? FullSlots() : SlotBody({}));
  const std::string before = ReadWholeFile(ini_);
  FakeDaemon dmn(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(dmn.ok());
  const std::string file = docs_ + "/" + c.file;
  if (!std::filesystem::exists(file)) WriteFile(file, "plan\r\n");
  Background bg(prefix_.dir(), {"open", "--wait", edit_, file}, env_);
  ASSERT_TRUE(bg.Says(c.full ? "waiting for one to free up" : "waiting for its outcome")) << bg.out() << bg.err();
  ASSERT_EQ(kill(bg.pid(), SIGINT), 0);
  EXPECT_EQ(bg.End(), 130) << bg.out() << bg.err();
  std::string said = c.said, shown = RealPath(file);
  for (std::size_t q = shown.find('\''); q != std::string::npos; q = shown.find('\'', q + 4))
    shown.replace(q, 1, "'\\''");
  std::size_t at = said.find("@F");
  if (at != std::string::npos) said.replace(at, 2, shown);
  EXPECT_NE(bg.err().find(said), std::string::npos) << bg.err();
  if (c.full) {
    EXPECT_EQ(ReadWholeFile(ini_), before);
  } else if (std::string_view(c.file) == "Plan.txt") {
    EXPECT_EQ(SlotOf(ReadWholeFile(ini_), 1), "C:\\apps\\edit.exe E:\\Plan.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KelhubInterrupt,
    ::testing::Values(InterruptCase{"WaitingForTheOutcome", false,
                                    "kelhub: stopped waiting; the request goes on (slot App1). Follow it with kelhub "
                                    "status, or wait for its outcome with: kelhub wait '@F'"},
                      InterruptCase{"WaitingForASlot", true,
                                    "kelhub: stopped waiting for a free slot; nothing was filed"},
                      InterruptCase{"AnApostropheInTheName", false, "or wait for its outcome with: kelhub wait '@F'\n",
                                    "Ann's Plan.txt"}),
    [](const auto& p) { return std::string(p.param.name); });

// On a terminal a long wait says once a minute that the program still runs:
// its name, since when (its start, to the minute) and its process.
TEST_F(KelhubTest, AWaitOnATerminalSaysEachMinuteThatTheProgramStillRuns) {
  FakeDaemon dmn(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(dmn.ok());
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  std::vector<std::string> args = {"kelhub", "open", "--wait", edit_, docs_ + "/Plan.txt"}, envCopy = env_;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : envCopy) envp.push_back(v.data());
  envp.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY), in = open("/dev/null", O_RDONLY);
    if (tty < 0 || in < 0 || dup2(in, 0) < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0) _exit(127);
    execve(kKelhub.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  std::string shown;
  // Reads the terminal until it shows text, for at most seconds.
  auto shows = [&](const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 10 && shown.find(text) == std::string::npos; ++i) {
      struct pollfd p = {master, POLLIN, 0};
      char buf[512];
      ssize_t n = poll(&p, 1, 100) == 1 ? read(master, buf, sizeof buf) : 0;
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
    return shown.find(text) != std::string::npos;
  };
  EXPECT_TRUE(shows("waiting for its outcome", 20)) << shown;
  // The daemon's part: the request staged, its program (this process) runs.
  Ticket ticket;
  Owner program{static_cast<long>(getpid()), 0};
  ASSERT_TRUE(LiveStartTime(program.pid, &program.start));
  ASSERT_TRUE(JournalStaging(1, "C:\\apps\\edit.exe E:\\Plan.txt", "E:\\Plan.txt", "E:\\PLAN1.TXT", ticket));
  ASSERT_TRUE(NoteRequestState(1, ticket.view(), RequestState::Running, program));
  time_t started = static_cast<time_t>(StartTimeSeconds(program.start));
  struct tm at;
  char since[8] = "";
  ASSERT_TRUE(localtime_r(&started, &at) && std::strftime(since, sizeof since, "%H:%M", &at) > 0);
  const std::string line =
      "still running: edit.exe since " + std::string(since) + ", process " + std::to_string(getpid()) + "\r\n";
  EXPECT_TRUE(shows(line, 90)) << shown;
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(59));
  EXPECT_EQ(shown.find("still running"), shown.find(line));  // once in the first minute
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
}

// --- Files the user cannot write --------------------------------------------------

struct WritableCase {
  const char* name;
  unsigned fileMode, folderMode;
  std::vector<std::string> warnings;  // each a line on standard error; @F the file, @D its folder
};

class KelhubUnwritable : public KelhubTest, public ::testing::WithParamInterface<WritableCase> {};

// Before filing, open warns when the file or its folder is not writable for
// the user, and files the request all the same. Root may write every file,
// so as root it runs kelhub as the user nobody.
TEST_P(KelhubUnwritable, WarnsAndFilesAllTheSame) {
  const WritableCase& c = GetParam();
  if (std::string why = UnprivilegedCannotRun(kKelhub); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = docs_ + "/Shared", file = folder + "/Notes.txt";
  WriteFile(file, "notes\r\n", c.fileMode);
  // nobody must reach the prefix, the program and the start script, and
  // write the slot file's folder.
  if (geteuid() == 0) prefix_.OpenToEveryone();
  ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
  ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
  Background bg(prefix_.dir(), {"open", edit_, file}, env_, true);
  ASSERT_EQ(bg.End(), 0) << bg.out() << bg.err();
  EXPECT_NE(bg.out().find("filed in slot App1: C:\\apps\\edit.exe E:\\Shared\\Notes.txt"), std::string::npos)
      << bg.out() << bg.err();
  std::string want;
  for (std::string w : c.warnings) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"@F", RealPath(file)}, {"@D", RealPath(folder)}})
      if (std::size_t at = w.find(key); at != std::string::npos) w.replace(at, 2, value);
    want += "kelhub: warning: " + w + "\n";
  }
  EXPECT_EQ(bg.err(), want);
  chmod(folder.c_str(), 0755);  // so the prefix can be removed
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KelhubUnwritable,
    ::testing::Values(
        WritableCase{"Writable", 0666, 0777, {}},
        WritableCase{
            "ReadOnlyFile",
            0444,
            0777,
            {"@F is not writable for you (Permission denied); the program's edit may not be written back to it"}},
        // A file in a folder the user may not change is written in place.
        WritableCase{"ReadOnlyFolder", 0666, 0555, {}},
        WritableCase{
            "Both",
            0444,
            0555,
            {"@F is not writable for you (Permission denied); the program's edit may not be written back to it"}}),
    [](const auto& p) { return std::string(p.param.name); });

// kelhub wait FILE finds the request of FILE (named by host or DOS path) in
// its slot and waits for its outcome; with none in flight it reports the
// last outcome recorded for the file; with none at all it says so.
TEST_F(KelhubTest, WaitFollowsTheRequestInFlightForAFile) {
  const std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  WriteFile(ini_, SlotBody({{2, "C:\\apps\\edit.exe E:\\Other.txt"}, {3, plan}}));
  FakeDaemon dmn(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(dmn.ok());
  Ticket ticket;
  ASSERT_TRUE(JournalStaging(3, plan, "", "", ticket));
  {
    // Named by its host path, it waits until Ctrl-C.
    Background bg(prefix_.dir(), {"wait", docs_ + "/Plan.txt"}, env_);
    ASSERT_TRUE(bg.Says("waiting for its outcome")) << bg.out() << bg.err();
    EXPECT_NE(bg.out().find("in flight in slot App3: " + plan), std::string::npos) << bg.out();
    ASSERT_EQ(kill(bg.pid(), SIGINT), 0);
    EXPECT_EQ(bg.End(), 130) << bg.out() << bg.err();
  }
  {
    // Named by its DOS path, it reports the outcome once there is one.
    Background bg(prefix_.dir(), {"wait", "E:\\PLAN.TXT"}, env_);
    ASSERT_TRUE(bg.Says("waiting for its outcome")) << bg.out() << bg.err();
    Pause(200);
    EXPECT_EQ(waitpid(bg.pid(), nullptr, WNOHANG), 0);  // still waiting
    ASSERT_TRUE(RecordOutcome(ticket.view(), "unchanged"));
    EXPECT_EQ(bg.End(), 10) << bg.out() << bg.err();
    EXPECT_NE(bg.out().find("unchanged: the program did not change " + RealPath(docs_ + "/Plan.txt")),
              std::string::npos)
        << bg.out();
  }
  // Out of its slot: the last outcome recorded for it, at once.
  WriteFile(ini_, SlotBody({}));
  ChildRun last = kelhub({"wait", docs_ + "/Plan.txt"});
  EXPECT_EQ(last.code, 10) << last.out << last.err;
  EXPECT_NE(last.out.find("unchanged: the program did not change"), std::string::npos) << last.out;
  WriteFile(docs_ + "/Never.txt", "x");
  ChildRun none = kelhub({"wait", docs_ + "/Never.txt"});
  EXPECT_EQ(none.code, 17);
  EXPECT_NE(none.err.find("no request for " + RealPath(docs_ + "/Never.txt") + " is in flight or recorded"),
            std::string::npos)
      << none.err;
}

// kelhub wait TICKET waits for the request that has the ticket (as kelhub
// status shows it) and reports its outcome; once recorded, at once; a word
// of a ticket's shape that no request has is taken for a file.
TEST_F(KelhubTest, WaitFollowsARequestByItsTicket) {
  const std::string plan = "C:\\apps\\edit.exe E:\\Plan.txt";
  WriteFile(ini_, SlotBody({{3, plan}}));
  FakeDaemon dmn(prefix_, ini_, Act::Hold, "");
  ASSERT_TRUE(dmn.ok());
  Ticket ticket;
  ASSERT_TRUE(JournalStaging(3, plan, "", "", ticket));
  {
    Background bg(prefix_.dir(), {"wait", std::string(ticket.view())}, env_);
    ASSERT_TRUE(bg.Says("waiting for its outcome")) << bg.out() << bg.err();
    EXPECT_EQ(waitpid(bg.pid(), nullptr, WNOHANG), 0);  // still waiting
    ASSERT_TRUE(RecordOutcome(ticket.view(), "written back"));
    EXPECT_EQ(bg.End(), 0) << bg.out() << bg.err();
    EXPECT_NE(bg.out().find("written back: " + RealPath(docs_ + "/Plan.txt")), std::string::npos) << bg.out();
  }
  // Recorded: at once, also with the slot word in capitals and the request
  // out of its slot.
  WriteFile(ini_, SlotBody({}));
  std::string upper(ticket.view());
  upper.replace(0, 3, "APP");
  ChildRun done = kelhub({"wait", upper});
  EXPECT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("written back: " + RealPath(docs_ + "/Plan.txt")), std::string::npos) << done.out;
  ChildRun unknown = kelhub({"wait", "App4-123"});
  EXPECT_EQ(unknown.code, 17) << unknown.out << unknown.err;
  EXPECT_NE(unknown.err.find("no request with ticket App4-123 is in flight or recorded"), std::string::npos)
      << unknown.err;
}

// --- init and the daemon's idle count -----------------------------------------

TEST(KelhubInit, AFreshSlotFileKeepsTheDaemonUpThroughAWorkingSession) {
  TempPrefix prefix;
  ChildRun r = RunKelhub(ProgramEnv(prefix, {}), {"init"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string body = ReadWholeFile(prefix.path("drive_c/windows/KELHUB.INI"));
  EXPECT_NE(body.find("\r\nPause=1\r\nDmnTimeout=32767\r\n"), std::string::npos) << body;
}

struct TimeoutCase {
  const char* name;
  std::string before;  // the DmnTimeout line, "" for none
  std::string after;
  bool told;  // init says that it raised it
};

class KelhubInitTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// init raises the old default 60 of an existing slot file and says so; a
// value the user set, or none, stays, and the rest of the file stays as it was.
TEST_P(KelhubInitTimeout, RaisesOnlyTheOldDefault) {
  const TimeoutCase& c = GetParam();
  TempPrefix prefix;
  std::vector<std::string> env = ProgramEnv(prefix, {});
  ASSERT_EQ(RunKelhub(env, {"init"}).code, 0);
  std::string ini = prefix.path("drive_c/windows/KELHUB.INI");
  const std::string head = "[Kel-Hub]\r\nApp1=C:\\apps\\edit.exe E:\\Plan.txt\r\nPause=1\r\n";
  WriteFile(ini, head + c.before + "; mine\r\n");
  ChildRun r = RunKelhub(env, {"init"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(ini), head + c.after + "; mine\r\n");
  EXPECT_EQ(r.out.find("raised DmnTimeout in " + ini + " from 60") != std::string::npos, c.told) << r.out;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, KelhubInitTimeout,
    ::testing::Values(TimeoutCase{"OldDefault", "DmnTimeout=60\r\n", "DmnTimeout=32767\r\n", true},
                      TimeoutCase{"OldDefaultWithBlanks", "DmnTimeout = 60 \r\n", "DmnTimeout=32767\r\n", true},
                      TimeoutCase{"UsersValue", "DmnTimeout=600\r\n", "DmnTimeout=600\r\n", false},
                      TimeoutCase{"UsersSixtyOne", "DmnTimeout=61\r\n", "DmnTimeout=61\r\n", false},
                      TimeoutCase{"NoValue", "", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
