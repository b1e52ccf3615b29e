// kelhub undo FILE after a write-back, as a user meets it: the built kelhub
// on a throwaway prefix whose copy script served the request. Undo writes
// the version from before into the file (the same file, by every name) and
// a second undo brings the edit back; it refuses, each with its own exit
// code, while a request is in flight, after a later change (unless
// --force), with nothing to undo, once the version was swept, and after a
// conflict (naming the conflict copy).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/versions.h"
#include "support/copyfixture.h"
#include "support/kelhubuser.h"
#include "support/winprefix.h"

namespace {

constexpr char kOriginal[] = "original\r\n";
constexpr char kEdit[] = "edited in the copy\r\n";

class Undo : public CopyFixture {
 protected:
  void SetUp() override {
    LayOut("Reports/Long report.txt", "Longrep1.txt", kOriginal, 0640);
    ini_ = prefix_.path("drive_c/windows/KELHUB.INI");
    WriteFile(ini_, SlotBody({}));
  }

  // One request served: staged, edited (to edit) and written back; answers
  // its outcome.
  std::string Serve(const std::string& edit = kEdit, bool conflict = false) {
    Ticket t;
    EXPECT_TRUE(JournalStaging(1, "C:\\EDIT.EXE E:\\Reports\\Long report.txt", "E:\\Reports\\Long report.txt",
                               "E:\\Longrep1.txt", t));
    EXPECT_EQ(Script({"/K", "E:\\Reports\\Long", "report.txt", "E:\\Longrep1.txt"}).code, 0);
    WriteFile(shortFile_, edit);
    if (conflict) WriteFile(longFile_, "changed meanwhile\r\n");
    NoteWriteBack(std::string(t.view()), "E:\\Longrep1.txt", "");
    EXPECT_TRUE(Script({"/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"}).exited);
    Text<4095> how;
    return ReadOutcome(t.view(), how) ? std::string(how.view()) : "";
  }

  ChildRun Kelhub(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"kelhub"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX"});
    env.push_back("KELHUB_PREFIX=" + prefix_.dir());
    return RunChild(std::string(KEL_BIN_DIR) + "/kelhub", argv, env);
  }

  ino_t Inode(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string ini_;
};

// Undo and redo, the file keeping its inode and its second name, whichever
// way the write-back went (a rename, or in place for a file with two names).
class UndoTwice : public Undo, public ::testing::WithParamInterface<bool> {};

TEST_P(UndoTwice, BringsTheVersionBackAndThenTheEdit) {
  const bool twoNames = GetParam();
  const std::string second = docs_ + "/Reports/Second name.txt";
  if (twoNames) {
    ASSERT_EQ(link(longFile_.c_str(), second.c_str()), 0);
  }
  ASSERT_EQ(Serve(), "written back\n");
  const ino_t ino = Inode(longFile_);
  ChildRun u = Kelhub({"undo", longFile_});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(u.out.rfind("undone: ", 0), 0u) << u.out;
  // The command to take it back names the file quoted for the shell.
  EXPECT_NE(u.out.find("; kelhub undo '" + longFile_ + "' brings the edit back\n"), std::string::npos) << u.out;
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  if (twoNames) {
    EXPECT_EQ(ReadWholeFile(second), kOriginal);
  }
  EXPECT_EQ(Inode(longFile_), ino);
  ChildRun r = Kelhub({"undo", "E:\\Reports\\Long report.txt"});  // by its DOS path too
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("redone: ", 0), 0u) << r.out;
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  if (twoNames) {
    EXPECT_EQ(ReadWholeFile(second), kEdit);
  }
  EXPECT_EQ(Inode(longFile_), ino);
  EXPECT_EQ(Kelhub({"undo", longFile_}).code, 0);
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
}

INSTANTIATE_TEST_SUITE_P(Ways, UndoTwice, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& p) {
  return std::string(p.param ? "InPlaceWithTwoNames" : "ByRename");
});

TEST_F(Undo, RefusedAfterALaterChangeUnlessForced) {
  ASSERT_EQ(Serve(), "written back\n");
  WriteFile(longFile_, "a later change\r\n");
  ChildRun u = Kelhub({"undo", longFile_});
  EXPECT_EQ(u.code, 51) << u.err;
  EXPECT_NE(u.err.find("changed since its write-back"), std::string::npos) << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), "a later change\r\n");
  ChildRun f = Kelhub({"undo", "--force", longFile_});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  EXPECT_EQ(Kelhub({"undo", longFile_}).code, 0);  // and back to what it held when forced
  EXPECT_EQ(ReadWholeFile(longFile_), "a later change\r\n");
}

// kelhub status names the files that can be undone and what their versions
// take; kelhub clean --versions drops them all.
TEST_F(Undo, StatusShowsVersionsAndCleanDropsThem) {
  ASSERT_EQ(Serve(), "written back\n");
  ChildRun s = Kelhub({"status"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("can be undone: " + RealPath(longFile_) + " (its version from before takes 10 bytes"),
            std::string::npos)
      << s.out;
  ChildRun c = Kelhub({"clean", "--versions"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "removed 1 version for undo (10 bytes); no write-back before now can be undone\n");
  EXPECT_EQ(Kelhub({"undo", longFile_}).code, 52);
  EXPECT_EQ(Kelhub({"status"}).out.find("can be undone"), std::string::npos);
}

// A version past its keep (30 days) is swept with the outcomes; undo then
// says so.
TEST_F(Undo, VersionPastItsKeepIsSweptAndUndoSaysSo) {
  ASSERT_EQ(Serve(), "written back\n");
  HostPath note;
  ASSERT_TRUE(VersionNoteOf(RealPath(longFile_), note));
  struct timespec old[2] = {{time(nullptr) - 31 * 24 * 3600, 0}, {time(nullptr) - 31 * 24 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, note.c_str(), old, 0), 0);
  ChildRun c = Kelhub({"clean"});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("1 version for undo past its keep (10 bytes)"), std::string::npos) << c.out;
  ChildRun u = Kelhub({"undo", longFile_});
  EXPECT_EQ(u.code, 53) << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
}

// Each refusal: its exit code, words of its message, and the file untouched.
struct Refusal {
  const char* name;
  int code;
  const char* says;
};

class UndoRefused : public Undo, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UndoRefused, SaysWhyAndLeavesTheFile) {
  const Refusal& c = GetParam();
  const std::string name = c.name;
  if (name == "Swept") {
    ASSERT_EQ(Serve(), "written back\n");
    Version v;
    ASSERT_TRUE(ReadVersion(RealPath(longFile_), &v));
    ASSERT_EQ(unlink(v.data.c_str()), 0);
  } else if (name == "InFlight") {
    ASSERT_EQ(Serve(), "written back\n");
    WriteFile(ini_, SlotBody({{4, "C:\\apps\\edit.exe E:\\Reports\\Long report.txt"}}));
  } else if (name == "Conflict") {
    ASSERT_EQ(Serve(kEdit, true).rfind("conflict: ", 0), 0u);
  }
  const std::string before = ReadWholeFile(longFile_);
  ChildRun u = Kelhub({"undo", longFile_});
  EXPECT_EQ(u.code, c.code) << u.out << u.err;
  EXPECT_NE(u.err.find(c.says), std::string::npos) << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UndoRefused,
                         ::testing::Values(Refusal{"InFlight", 50, "is in flight"},
                                           Refusal{"NothingToUndo", 52, "nothing to undo: no write-back"},
                                           Refusal{"Swept", 53, "was swept"},
                                           Refusal{"Conflict", 54, "ended in a conflict; its edit lies in '"}),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

}  // namespace
