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
  // The command it names is one the shell takes as it is told: the path
  // holds a blank.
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
  EXPECT_NE(u.err.find("changed since its write-back; kelhub undo --force '" + longFile_ + "' writes"),
            std::string::npos)
      << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), "a later change\r\n");
  ChildRun f = Kelhub({"undo", "--force", longFile_});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  EXPECT_EQ(Kelhub({"undo", longFile_}).code, 0);  // and back to what it held when forced
  EXPECT_EQ(ReadWholeFile(longFile_), "a later change\r\n");
}

// An undo whose write fails (here: the version passes the file size limit
// the shell sets) puts back what the file held and says so; once the cause
// is gone, undo goes as ever, without --force: the file is as the write-back
// left it.
TEST_F(Undo, FailedUndoCanBeTriedAgain) {
  const std::string big(200000, 'v');
  WriteFile(longFile_, big);
  ASSERT_EQ(Serve(), "written back\n");
  const std::string kelhub = std::string(KEL_BIN_DIR) + "/kelhub";
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX"});
  env.push_back("KELHUB_PREFIX=" + prefix_.dir());
  ChildRun u =
      RunChild("/bin/sh", {"sh", "-c", "ulimit -f 100; trap '' XFSZ; exec \"$0\" undo \"$1\"", kelhub, longFile_}, env);
  EXPECT_EQ(u.code, 55) << u.out << u.err;
  EXPECT_NE(u.err.find("; it holds what it held"), std::string::npos) << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  ChildRun again = Kelhub({"undo", longFile_});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(ReadWholeFile(longFile_), big);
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

// A long file on another file system than the prefix: its version is kept
// by a second name of the replaced file at the top of the long file's own
// file system (TOP/.kelhub-UID, 0700), not copied into run/; undo brings it
// back, status counts it and clean --versions drops it there too.
TEST_F(Undo, VersionOnAnotherFileSystemIsKeptAtItsTopByASecondName) {
  char dir[] = "/dev/shm/kelhub-test-XXXXXX";
  struct stat shm, pre;
  if (!mkdtemp(dir)) GTEST_SKIP() << "no second file system at /dev/shm";
  struct Remove {
    std::string dir;
    ~Remove() { RemoveTree(dir); }
  } remove{dir};
  if (stat(dir, &shm) != 0 || stat(prefix_.dir().c_str(), &pre) != 0 || shm.st_dev == pre.st_dev)
    GTEST_SKIP() << "/dev/shm lies on the prefix's file system";
  docs_ = std::string(dir) + "/docs";
  prefix_.MapDrive('e', docs_);
  longFile_ = docs_ + "/Reports/Long report.txt";
  shortFile_ = docs_ + "/Longrep1.txt";
  WriteFile(longFile_, kOriginal, 0640);
  const ino_t before = Inode(longFile_);

  ASSERT_EQ(Serve(), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  Version v;
  ASSERT_TRUE(ReadVersion(RealPath(longFile_), &v));
  const std::string data(v.data.view()), folder = data.substr(0, data.rfind('/'));
  EXPECT_EQ(folder.substr(folder.rfind('/') + 1), ".kelhub-" + std::to_string(geteuid())) << data;
  EXPECT_EQ(docs_.rfind(folder.substr(0, folder.rfind('/') + 1), 0), 0u) << data << " above " << docs_;
  struct stat fs, ds;
  ASSERT_EQ(lstat(folder.c_str(), &fs), 0);
  EXPECT_EQ(fs.st_mode & 0777, 0700u);
  EXPECT_EQ(fs.st_dev, shm.st_dev);
  ASSERT_EQ(lstat(data.c_str(), &ds), 0);
  EXPECT_EQ(ds.st_ino, before) << "the replaced file itself, not a copy";
  EXPECT_NE(Kelhub({"status"}).out.find("can be undone: " + RealPath(longFile_)), std::string::npos);

  ChildRun u = Kelhub({"undo", longFile_});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
  ChildRun c = Kelhub({"clean", "--versions"});
  EXPECT_EQ(c.code, 0) << c.err;
  ASSERT_TRUE(!ReadVersion(RealPath(longFile_), &v));
  EXPECT_NE(access(data.c_str(), F_OK), 0) << c.out;
  rmdir(folder.c_str());  // shared by whoever else keeps versions there
}

// kelhub status names a version's file as it is: a '%' as it stands (the
// note keeps it escaped), a byte that is no UTF-8 as \xHH.
TEST_F(Undo, StatusNamesTheVersionsFileAsItIs) {
  const std::string name = docs_ + "/100% caf\xE9.txt";
  WriteFile(name, kEdit);
  const std::string data = prefix_.path("run/versions/App1-1.old");
  WriteFile(data, kOriginal);
  Version v;
  v.ticket.assign("App1-1");
  v.longHost.assign(name);
  v.data.assign(data);
  ASSERT_TRUE(StampOf(name.c_str(), &v.after));
  ASSERT_TRUE(WriteVersion(v));
  ChildRun s = Kelhub({"status"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_NE(s.out.find("can be undone: " + docs_ + "/100% caf\\xE9.txt (its version from before takes 10 bytes"),
            std::string::npos)
      << s.out;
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
  } else if (name == "ConflictAfterAWriteBack") {
    // The version of the earlier write-back is still kept; the last request
    // is what counts.
    ASSERT_EQ(Serve(), "written back\n");
    ASSERT_EQ(Serve("edited again\r\n", true).rfind("conflict: ", 0), 0u);
  }
  const std::string before = ReadWholeFile(longFile_);
  ChildRun u = Kelhub({"undo", longFile_});
  EXPECT_EQ(u.code, c.code) << u.out << u.err;
  EXPECT_NE(u.err.find(c.says), std::string::npos) << u.err;
  EXPECT_EQ(ReadWholeFile(longFile_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndoRefused,
    ::testing::Values(Refusal{"InFlight", 50, "is in flight"},
                      Refusal{"NothingToUndo", 52, "nothing to undo: no write-back"}, Refusal{"Swept", 53, "was swept"},
                      Refusal{"Conflict", 54, "ended in a conflict; its edit lies in '"},
                      Refusal{"ConflictAfterAWriteBack", 54, "ended in a conflict; its edit lies in '"}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

}  // namespace
