// A write-back keeps the long file the user had: its other names, owner,
// group, mode, extended attributes and attribute flags, also in a folder the
// user may not change; and it tells the truth when the long file was
// renamed, removed or replaced while the program ran. Each case runs the
// copy script as the daemon does (/K, the program's edit, /L).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "kelcopy/kelcopy.h"
#include "support/casename.h"
#include "support/copyfixture.h"
#include "support/failing_seam.h"

namespace {

constexpr char kOriginal[] = "original\r\n";
constexpr char kEdit[] = "edited in the copy, and longer than before\r\n";
constexpr char kOther[] = "someone else's file\r\n";
constexpr char kAttr[] = "user.kelhub-test";

// Sets or clears flag (FS_*_FL) on path; false where the file system refuses.
bool SetFlag(const std::string& path, int flag, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

int FlagsOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  if (fd >= 0) close(fd);
  return flags;
}

std::string AttrOf(const std::string& path) {
  char v[256];
  ssize_t n = lgetxattr(path.c_str(), kAttr, v, sizeof v);
  return n < 0 ? "" : std::string(v, static_cast<std::size_t>(n));
}

class Identity : public CopyFixture {
 protected:
  void SetUp() override { LayOut("Reports/Long report.txt", "Longrep1.txt", kOriginal, 0640); }
  void TearDown() override {
    for (const std::string& p : flagged_) SetFlag(p, FS_IMMUTABLE_FL | FS_NODUMP_FL, false);
  }

  // Stages the long file, lets the program edit the copy; answers the ticket.
  std::string StageAndEdit() {
    Ticket t;
    EXPECT_TRUE(JournalStaging(1, "C:\\EDIT.EXE E:\\Reports\\Long report.txt", "E:\\Reports\\Long report.txt",
                               "E:\\Longrep1.txt", t));
    EXPECT_EQ(Script({"/K", "E:\\Reports\\Long", "report.txt", "E:\\Longrep1.txt"}).code, 0);
    WriteFile(shortFile_, kEdit);
    return std::string(t.view());
  }
  // The write-back; answers the outcome.
  std::string Back(const std::string& ticket) {
    NoteWriteBack(ticket, "E:\\Longrep1.txt", "");
    ChildRun r = Script({"/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"});
    EXPECT_TRUE(r.exited) << r.err;
    Text<4095> how;
    return ReadOutcome(ticket, how) ? std::string(how.view()) : "";
  }

 public:
  std::vector<std::string> flagged_;  // cleared again at the end
};

// What the user relies on, set up before the staging (false: skip, with
// why), and checked after the write-back.
struct KeepCase {
  const char* name;
  std::function<bool(Identity&, const std::string& longFile, std::string& why)> setUp;
  std::function<void(const std::string& longFile, const struct stat& before)> check;
};

class KeepsIdentity : public Identity, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepsIdentity, WriteBackKeepsTheFileTheUserHad) {
  std::string why;
  if (!GetParam().setUp(*this, longFile_, why)) GTEST_SKIP() << why;
  struct stat before;
  ASSERT_EQ(lstat(longFile_.c_str(), &before), 0);
  const std::string t = StageAndEdit();
  EXPECT_EQ(Back(t), "written back\n");
  EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  struct stat after;
  ASSERT_EQ(lstat(longFile_.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
  EXPECT_FALSE(PathExists(shortFile_));
  GetParam().check(longFile_, before);
}

bool AsRootWithAttr(const std::string& f, std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to give the file to another user";
    return false;
  }
  if (lsetxattr(f.c_str(), kAttr, "team", 4, 0) != 0) {
    why = std::string("the file system keeps no user.* attributes: ") + std::strerror(errno);
    return false;
  }
  return true;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepsIdentity,
    ::testing::Values(
        // The other name sees the edit: the file is written in place.
        KeepCase{"SecondHardLink",
                 [](Identity&, const std::string& f, std::string&) {
                   return link(f.c_str(), (f.substr(0, f.rfind('/')) + "/Other name.txt").c_str()) == 0;
                 },
                 [](const std::string& f, const struct stat& before) {
                   EXPECT_EQ(ReadWholeFile(f.substr(0, f.rfind('/')) + "/Other name.txt"), kEdit);
                   struct stat st;
                   ASSERT_EQ(lstat(f.c_str(), &st), 0);
                   EXPECT_EQ(st.st_ino, before.st_ino);
                 }},
        // A team's file stays the team's, with its attribute.
        KeepCase{"AnotherOwnerAndGroup",
                 [](Identity&, const std::string& f, std::string& why) {
                   return AsRootWithAttr(f, why) && chown(f.c_str(), 65534, 65534) == 0 && chmod(f.c_str(), 0664) == 0;
                 },
                 [](const std::string& f, const struct stat&) {
                   struct stat st;
                   ASSERT_EQ(lstat(f.c_str(), &st), 0);
                   EXPECT_EQ(st.st_uid, 65534u);
                   EXPECT_EQ(st.st_gid, 65534u);
                   EXPECT_EQ(st.st_mode & 07777, 0664u);
                   EXPECT_EQ(AttrOf(f), "team");
                 }},
        // A flag that a rename would lose keeps the file: written in place.
        KeepCase{"AttributeFlag",
                 [](Identity& self, const std::string& f, std::string& why) {
                   if (!SetFlag(f, FS_NODUMP_FL, true)) {
                     why = std::string("the file system refuses chattr +d: ") + std::strerror(errno);
                     return false;
                   }
                   self.flagged_.push_back(f);
                   return true;
                 },
                 [](const std::string& f, const struct stat& before) {
                   EXPECT_NE(FlagsOf(f) & FS_NODUMP_FL, 0);
                   struct stat st;
                   ASSERT_EQ(lstat(f.c_str(), &st), 0);
                   EXPECT_EQ(st.st_ino, before.st_ino);
                 }},
        // A writable file in a folder nobody may change (chattr +i): the edit
        // goes into the file itself.
        KeepCase{"UnchangeableFolder",
                 [](Identity& self, const std::string& f, std::string& why) {
                   const std::string dir = f.substr(0, f.rfind('/'));
                   if (geteuid() != 0) {
                     why = "chattr +i needs root";
                     return false;
                   }
                   if (!SetFlag(dir, FS_IMMUTABLE_FL, true)) {
                     why = std::string("the file system refuses chattr +i: ") + std::strerror(errno);
                     return false;
                   }
                   self.flagged_.push_back(dir);
                   return true;
                 },
                 [](const std::string& f, const struct stat& before) {
                   struct stat st;
                   ASSERT_EQ(lstat(f.c_str(), &st), 0);
                   EXPECT_EQ(st.st_ino, before.st_ino);
                   EXPECT_EQ(DirEntries(f.substr(0, f.rfind('/'))), std::vector<std::string>{"Long report.txt"});
                 }}),
    CaseName());

// What happens to the long file while the program runs, and what the
// write-back must then do and say.
struct MovedCase {
  const char* name;
  std::function<void(const std::string& longFile)> meanwhile;
  bool written;                // the edit is at the long file's path afterwards
  const char* outcomeStarts;   // the outcome begins so ("" : as the case says)
  const char* elsewhere;       // a name in the folder that holds what it held before ("" : none)
  const char* elsewhereHolds;  // and what it holds
};

class LongFileMoved : public Identity, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(LongFileMoved, EditIsNeverLostAndTheOutcomeTellsTheTruth) {
  const MovedCase& c = GetParam();
  const std::string t = StageAndEdit();
  c.meanwhile(longFile_);
  const std::string how = Back(t);
  const std::string dir = longFile_.substr(0, longFile_.rfind('/'));
  if (c.written) {
    EXPECT_EQ(how.rfind(c.outcomeStarts, 0), 0u) << how;
    EXPECT_EQ(ReadWholeFile(longFile_), kEdit);
  } else {
    ASSERT_EQ(how.rfind("conflict: ", 0), 0u) << how;
    EXPECT_EQ(ReadWholeFile(how.substr(10, how.size() - 11)), kEdit);
    struct stat st;
    ASSERT_EQ(lstat(longFile_.c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) {
      EXPECT_FALSE(PathExists(dir + "/target.txt")) << "created through a link";
    }
  }
  if (*c.elsewhere) {
    EXPECT_EQ(ReadWholeFile(dir + "/" + c.elsewhere), c.elsewhereHolds);
  }
  EXPECT_FALSE(PathExists(shortFile_));
}

constexpr char kMovedNote[] = " was renamed or removed while the program ran; the edit is written to ";

INSTANTIATE_TEST_SUITE_P(
    Cases, LongFileMoved,
    ::testing::Values(MovedCase{"Removed", [](const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); }, true,
                                "written back: ", "", ""},
                      MovedCase{"Renamed",
                                [](const std::string& f) {
                                  ASSERT_EQ(rename(f.c_str(), (f.substr(0, f.rfind('/')) + "/Renamed.txt").c_str()), 0);
                                },
                                true, "written back: ", "Renamed.txt", kOriginal},
                      // Saved by a rename with the very content copied (a sync client):
                      // still the same file.
                      MovedCase{"ReplacedBySameContent",
                                [](const std::string& f) {
                                  const std::string tmp = f.substr(0, f.rfind('/')) + "/sync.tmp";
                                  WriteFile(tmp, kOriginal);
                                  ASSERT_EQ(rename(tmp.c_str(), f.c_str()), 0);
                                },
                                true, "written back\n", "", ""},
                      MovedCase{"ReplacedByOtherContent",
                                [](const std::string& f) {
                                  const std::string tmp = f.substr(0, f.rfind('/')) + "/save.tmp";
                                  WriteFile(tmp, kOther);
                                  ASSERT_EQ(rename(tmp.c_str(), f.c_str()), 0);
                                },
                                false, "", "Long report.txt", kOther},
                      // A link left where the file was: nothing is made through it.
                      MovedCase{"RemovedAndALinkPutThere",
                                [](const std::string& f) {
                                  ASSERT_EQ(unlink(f.c_str()), 0);
                                  ASSERT_EQ(symlink("target.txt", f.c_str()), 0);
                                },
                                false, "", "", ""}),
    CaseName());

// The outcome of a removed long file names what happened and where the edit
// went.
TEST_F(Identity, RemovedLongFileIsNamedInTheOutcome) {
  const std::string t = StageAndEdit();
  ASSERT_EQ(unlink(longFile_.c_str()), 0);
  EXPECT_EQ(Back(t), "written back: " + longFile_ + kMovedNote + longFile_ + " as a new file\n");
}

// A write into the long file that fails half-way (the second piece of a
// large file, once) puts its content back: the file holds what it held, by
// both names, and the edit is kept.
TEST_F(Identity, InPlaceWriteFailingHalfWayPutsTheContentBack) {
  std::string big(3u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(longFile_, big, 0640);
  const std::string second = docs_ + "/Reports/Second name.txt";
  ASSERT_EQ(link(longFile_.c_str(), second.c_str()), 0);
  struct stat before;
  ASSERT_EQ(lstat(longFile_.c_str(), &before), 0);
  const std::string t = StageAndEdit();
  const std::string edit = big + "and a line more\r\n";
  WriteFile(shortFile_, edit);
  NoteWriteBack(t, "E:\\Longrep1.txt", "");
  ForkResult r = RunForked([&] {
    FailingSeam seam;
    seam.OnlyFilesOf("Long report");
    seam.Fail(SeamCall::Write, EIO, 2);
    seam.FailTimes(1);
    std::string a[] = {"kelcopy", "hub", "/L", "E:\\Reports\\Long report.txt", "E:\\Longrep1.txt"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), nullptr};
    _exit(KelcopyMain(5, argv));
  });
  ASSERT_TRUE(r.exited) << r.err;
  Text<4095> how;
  ASSERT_TRUE(ReadOutcome(t, how));
  const std::string kept = prefix_.path("run/kept/" + t + " Long report.txt");
  EXPECT_EQ(std::string(how.view()), "write-back failed: cannot write back to " + longFile_ +
                                         ": Input/output error; the edit is kept in " + kept + "\n");
  EXPECT_TRUE(ReadWholeFile(longFile_) == big) << "the long file is not as it was";
  EXPECT_TRUE(ReadWholeFile(second) == big);
  EXPECT_TRUE(ReadWholeFile(kept) == edit);
  struct stat after;
  ASSERT_EQ(lstat(longFile_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
}

}  // namespace
