// What a request's copy helper takes, moves and writes back, when another
// user shares the drive's folder: the short copy is its user's alone, a file
// another user put at the short name is never moved or written back, a
// device is never read as the long file, and a write-back acts only on the
// request it was started for.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "kelcopy/kelcopy.h"
#include "platform/host/lockfile.h"
#include "platform/host/prefixnames.h"
#include "support/casename.h"
#include "support/childrun.h"
#include "support/copyfixture.h"
#include "support/failing_seam.h"
#include "support/tempprefix.h"

namespace {

constexpr char kOriginal[] = "the owner's plan\r\n";
constexpr char kEdit[] = "the owner's edit\r\n";
constexpr char kTheirs[] = "another user's text\r\n";

// Runs fn as the unprivileged user in a forked child; whether it did all
// it meant to.
bool AsOtherUser(const std::function<bool()>& fn) {
  ForkResult r = RunForked([&] { _exit(DropPrivileges() && fn() ? 0 : 1); });
  return r.exited && r.status == 0;
}

// Writes bytes to a new file beside path and renames it over path: a save
// that makes a new file, as many programs do.
bool SaveByRename(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Claims : public CopyFixture {
 protected:
  void SetUp() override {
    LayOut("Private/Private Plan.txt", "Private1.txt", kOriginal, 0644);
    ticket_ = Stage();
  }

  // The drive's folder shared with everyone (mode bits mode), the long
  // file's own folder kept to its owner; the prefix passable for others.
  void Share(unsigned mode) {
    ASSERT_EQ(chmod(prefix_.dir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(docs_.c_str(), mode), 0);
    ASSERT_EQ(chmod((docs_ + "/Private").c_str(), 0700), 0);
  }

  // Journals a staging of slot 1 as the daemon does; answers its ticket.
  std::string Stage() {
    Ticket t;
    EXPECT_TRUE(JournalStaging(1, "C:\\EDIT.EXE " + longDos_, longDos_, kShortDos, t));
    return std::string(t.view());
  }
  ChildRun Copy() { return Script({"/K", "E:\\Private\\Private", "Plan.txt", kShortDos}); }
  ChildRun Back(const std::string& ticket) {
    NoteWriteBack(ticket, kShortDos, "");
    return Script({"/L", longDos_, kShortDos});
  }
  std::string Outcome(const std::string& ticket) {
    Text<4095> t;
    return ReadOutcome(ticket, t) ? std::string(t.view()) : "";
  }
  bool Recorded() { return PathExists(prefix_.path("run/copies/E__PRIVATE1.TXT.rec")); }

  static constexpr const char* kShortDos = "E:\\Private1.txt";
  const std::string longDos_ = "E:\\Private\\Private Plan.txt";
  std::string ticket_;
};

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root"

TEST_F(Claims, ShortCopyIsItsUsersAloneAndTheLongFileKeepsItsMode) {
  SKIP_UNLESS_ROOT();
  Share(0777);
  ASSERT_EQ(Copy().code, 0);
  EXPECT_EQ(ModeOf(shortFile_), 0600u);
  const std::string copy = shortFile_;
  EXPECT_TRUE(AsOtherUser([&] { return open(copy.c_str(), O_RDONLY) < 0 && errno == EACCES; }));
  WriteFile(shortFile_, kEdit);
  ChildRun b = Back(ticket_);
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(Outcome(ticket_), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  EXPECT_EQ(ModeOf(longFile_), 0644u);
}

// Another user's file at the short name before the staging: never moved
// (a sticky folder would refuse it, a shared one would let it be moved
// into our prefix); the request is refused naming it and its owner.
struct FolderCase {
  const char* name;
  unsigned mode;
};
class ForeignAtShortName : public Claims, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ForeignAtShortName, IsLeftAndTheRequestRefusedNamingItsOwner) {
  SKIP_UNLESS_ROOT();
  Share(GetParam().mode);
  const std::string theirs = shortFile_;
  ASSERT_TRUE(AsOtherUser([&] { return SaveByRename(theirs, kTheirs); }));
  ChildRun r = Copy();
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string how = Outcome(ticket_);
  EXPECT_EQ(how.rfind("refused: the short name E:\\Private1.txt is taken by a file of user ", 0), 0u) << how;
  EXPECT_NE(how.find("uid 65534"), std::string::npos) << how;
  EXPECT_NE(how.find("ask its owner to remove it"), std::string::npos) << how;
  EXPECT_EQ(ReadWholeFile(shortFile_), kTheirs);
  EXPECT_EQ(OwnerOf(shortFile_), kUnprivilegedUser);
  EXPECT_TRUE(DirEntries(prefix_.path("run/displaced")).empty());
  EXPECT_FALSE(Recorded());
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
}

TEST_P(ForeignAtShortName, IsLeftByAWriteBackRunByHand) {
  SKIP_UNLESS_ROOT();
  Share(GetParam().mode);
  const std::string theirs = shortFile_;
  ASSERT_TRUE(AsOtherUser([&] { return SaveByRename(theirs, kTheirs); }));
  ChildRun r = Script({"/L", longDos_, kShortDos});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(shortFile_), kTheirs);
  EXPECT_EQ(OwnerOf(shortFile_), kUnprivilegedUser);
  EXPECT_TRUE(DirEntries(prefix_.path("run/displaced")).empty());
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
}

INSTANTIATE_TEST_SUITE_P(Folders, ForeignAtShortName,
                         ::testing::Values(FolderCase{"Shared", 0777}, FolderCase{"SharedSticky", 01777}), CaseName());

// The copy replaced while the program runs. The program's own save by
// rename makes a new file of its user: written back. Another user's file
// there is never written back (nor moved), and neither is a file of the
// user's own that was there before the copy was made and that another user
// moved over the copy (the drive's root has no sticky bit): the long file
// stays as it was.
enum class Replacer { Program, OtherUsersFile, OwnOlderFileMovedThere, AnotherRequestsCopyMovedThere };
struct ReplaceCase {
  const char* name;
  Replacer by;
  const char* outcomeStart;
  const char* longAfter;
};
class ReplacedCopy : public Claims, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplacedCopy, IsWrittenBackOnlyWhenItIsTheUsersOwnSave) {
  SKIP_UNLESS_ROOT();
  const ReplaceCase c = GetParam();
  Share(0777);
  constexpr char kOlder[] = "the owner's shopping list\r\n";
  const std::string older = docs_ + "/Shopping.txt";
  WriteFile(older, kOlder);
  ASSERT_EQ(Copy().code, 0);
  const std::string copy = shortFile_;
  std::string left;  // what is left at the short path
  switch (c.by) {
    case Replacer::Program:
      ASSERT_TRUE(SaveByRename(copy, kEdit));
      break;
    case Replacer::OtherUsersFile:
      ASSERT_TRUE(AsOtherUser([&] { return SaveByRename(copy, kTheirs); }));
      left = kTheirs;
      break;
    case Replacer::OwnOlderFileMovedThere:
      ASSERT_TRUE(AsOtherUser([&] { return rename(older.c_str(), copy.c_str()) == 0; }));
      left = kOlder;
      break;
    case Replacer::AnotherRequestsCopyMovedThere: {
      // A second request of the user's on the same drive, staged after this
      // one: its copy is newer than this request's.
      constexpr char kSecond[] = "the owner's second plan\r\n";
      WriteFile(docs_ + "/Private/Second plan.txt", kSecond);
      Ticket t;
      ASSERT_TRUE(JournalStaging(2, "C:\\EDIT.EXE E:\\Private\\Second plan.txt", "E:\\Private\\Second plan.txt",
                                 "E:\\Secondp2.txt", t));
      ASSERT_EQ(Script({"/K", "E:\\Private\\Second", "plan.txt", "E:\\Secondp2.txt"}).code, 0);
      const std::string second = docs_ + "/Secondp2.txt";
      ASSERT_TRUE(AsOtherUser([&] { return rename(second.c_str(), copy.c_str()) == 0; }));
      left = kSecond;
      break;
    }
  }
  ChildRun b = Back(ticket_);
  ASSERT_TRUE(b.exited) << b.err;
  const std::string how = Outcome(ticket_);
  EXPECT_EQ(how.rfind(c.outcomeStart, 0), 0u) << how;
  EXPECT_EQ(ReadWholeFile(longFile_), c.longAfter);
  EXPECT_EQ(OwnerOf(longFile_), 0u);
  if (c.by == Replacer::OtherUsersFile) {
    EXPECT_NE(how.find("uid 65534"), std::string::npos) << how;
  }
  if (left.empty()) {
    EXPECT_FALSE(PathExists(shortFile_));
  } else {
    EXPECT_EQ(ReadWholeFile(shortFile_), left);  // left where it is, as it is
    EXPECT_TRUE(DirEntries(prefix_.path("run/kept")).empty());
  }
  EXPECT_FALSE(Recorded());
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplacedCopy,
    ::testing::Values(ReplaceCase{"ProgramSavedByRename", Replacer::Program, "written back", kEdit},
                      ReplaceCase{"AnotherUsersFile", Replacer::OtherUsersFile,
                                  "write-back failed: E:\\Private1.txt was replaced by a file of user ", kOriginal},
                      ReplaceCase{"OwnOlderFileMovedThere", Replacer::OwnOlderFileMovedThere,
                                  "write-back failed: E:\\Private1.txt was replaced by a file that was there before "
                                  "the copy was made",
                                  kOriginal},
                      ReplaceCase{"AnotherRequestsCopyMovedThere", Replacer::AnotherRequestsCopyMovedThere,
                                  "write-back failed: E:\\Private1.txt was replaced by the copy of another request",
                                  kOriginal}),
    CaseName());

// A device or FIFO as the long file, or a link to one: never copied at the
// staging, never read at the write-back (a read of /dev/zero has no end).
struct DeviceCase {
  const char* name;
  std::function<bool(const std::string&)> make;  // puts it in place of the long file
};
class DeviceAsLongFile : public Claims, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceAsLongFile, IsRefusedAtTheStaging) {
  ASSERT_EQ(unlink(longFile_.c_str()), 0);
  ASSERT_TRUE(GetParam().make(longFile_));
  ChildRun r = Copy();
  ASSERT_TRUE(r.exited) << "the staging did not end";
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Outcome(ticket_).rfind("copy failed: is not a regular file: ", 0), 0u) << Outcome(ticket_);
  EXPECT_FALSE(PathExists(shortFile_));
}

TEST_P(DeviceAsLongFile, IsNeverReadAtTheWriteBack) {
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  ASSERT_EQ(unlink(longFile_.c_str()), 0);
  ASSERT_TRUE(GetParam().make(longFile_));
  ChildRun b = Back(ticket_);
  ASSERT_TRUE(b.exited) << "the write-back did not end";
  const std::string how = Outcome(ticket_);
  EXPECT_EQ(how.rfind("write-back failed: ", 0), 0u) << how;
  EXPECT_NE(how.find("not a regular file"), std::string::npos) << how;
  // The edit is kept where the outcome says.
  std::string_view kept = how;
  std::size_t at = kept.rfind("; the edit is kept in ");
  ASSERT_NE(at, std::string::npos) << how;
  std::string keptPath(kept.substr(at + 22, kept.size() - at - 23));
  EXPECT_EQ(ReadWholeFile(keptPath), kEdit);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceAsLongFile,
    ::testing::Values(DeviceCase{"LinkToDevZero",
                                 [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; }},
                      DeviceCase{"Fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }}),
    CaseName());

// A write-back started for a request, held up until that request was
// finished by another run and the next request of the same file was staged
// under the same short name: it leaves the next request alone.
TEST_F(Claims, LateWriteBackLeavesTheNextRequestOfTheSameFileAlone) {
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  NoteWriteBack(ticket_, kShortDos, "");
  HostPath lockPath;
  ASSERT_TRUE(RunName(kRunLocks, "E:\\PRIVATE1.TXT", ".lock", lockPath));
  int lock = TakeLockFile(lockPath.c_str(), 5000);
  ASSERT_GE(lock, 0);

  // The late run: it learns its request, then waits for the short path.
  pid_t late = StartScript(prefix_.dir(), {"/L", longDos_, kShortDos}, "");
  ASSERT_GT(late, 0);
  // Waiting: it holds the lock file open.
  auto holdsLockFile = [&] {
    std::string fds = "/proc/" + std::to_string(late) + "/fd";
    for (const std::string& fd : DirEntries(fds)) {
      char target[4096];
      ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == lockPath.c_str()) return true;
    }
    return false;
  };
  for (int waited = 0; !holdsLockFile(); waited += 10) {
    ASSERT_LT(waited, 30000) << "the late write-back never waited for the lock";
    usleep(10000);
  }

  // Meanwhile another run finished the request, and the next was staged.
  ASSERT_TRUE(RecordOutcome(ticket_, "written back"));
  ForgetWriteBack(kShortDos);
  CopyRecord rec;
  const std::string recPath = prefix_.path("run/copies/E__PRIVATE1.TXT.rec");
  ASSERT_TRUE(ReadRecord(recPath.c_str(), &rec));
  WriteFile(longFile_, kEdit);
  const std::string next = Stage();
  rec.ticket.assign(next);
  WriteFile(shortFile_, "the next request's copy, its program still at work\r\n");
  ASSERT_TRUE(WriteRecord(recPath.c_str(), rec));
  close(lock);

  int status = WaitBounded(late);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Outcome(next), "");  // still in flight
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  EXPECT_EQ(ReadWholeFile(shortFile_), "the next request's copy, its program still at work\r\n");
  CopyRecord after;
  ASSERT_TRUE(ReadRecord(recPath.c_str(), &after));
  EXPECT_EQ(std::string(after.ticket.view()), next);
}

// The words of what went wrong on the way: the copy removed by the user
// after the program saved, a drive made read-only under the write-back.
TEST_F(Claims, CopyRemovedBeforeItsWriteBackIsNotCalledUnchanged) {
  ASSERT_EQ(Copy().code, 0);
  WriteFile(shortFile_, kEdit);
  ASSERT_EQ(unlink(shortFile_.c_str()), 0);
  ASSERT_EQ(Back(ticket_).code, 0);
  const std::string how = Outcome(ticket_);
  EXPECT_EQ(how.rfind("write-back failed: the copy E:\\Private1.txt was removed before it could be written back", 0),
            0u)
      << how;
  EXPECT_EQ(ReadWholeFile(longFile_), kOriginal);
}

TEST_F(Claims, CopyThatCannotBeRemovedIsNamedInTheOutcome) {
  ASSERT_EQ(Copy().code, 0);
  NoteWriteBack(ticket_, kShortDos, "");
  ForkResult r = RunForked([&] {
    FailingSeam seam;
    seam.OnlyPaths("Private1.txt");
    seam.Fail(SeamCall::Unlink, EROFS);
    std::vector<std::string> args = {"kelcopy", "hub", "/L", longDos_, kShortDos};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    _exit(KelcopyMain(static_cast<int>(args.size()), argv.data()));
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(Outcome(ticket_),
            "unchanged: the copy E:\\Private1.txt could not be removed (Read-only file system); remove it yourself\n");
  EXPECT_EQ(ReadWholeFile(shortFile_), kOriginal);
  HostPath log;
  LogDir(log);
  std::string logText;
  for (const std::string& n : DirEntries(log.c_str())) logText += ReadWholeFile(std::string(log.c_str()) + "/" + n);
  EXPECT_EQ(logText.find("removed the copy"), std::string::npos) << logText;
  EXPECT_NE(logText.find("the copy " + shortFile_ + " is left there"), std::string::npos) << logText;
}

}  // namespace
