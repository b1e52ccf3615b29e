// Tests of the OS/2 file calls: the open actions (a missing file with and
// without create, 110 against created), names through the drive map, the
// read/write/position/size round trip, and a failure injected into each call
// through the file seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os2/os2.h"
#include "tests/support/childrun.h"
#include "tests/support/failing_seam.h"
#include "tests/support/tempprefix.h"

namespace {

// Runs the OS/2 file calls against real files and compares return codes, action codes and the
// content left on disk. Each test works in a directory of its own prefix that is made the current
// one, so bare names in the calls resolve there while the checks use the host path in dir_.
// Handles go from DosOpen through the read, write, position and size calls to DosClose. The last
// test arms a fault before each open and heals it before the handle is closed.
bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

class Os2File : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    dir_ = prefix_.path("work");
    MakeDirs(dir_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The current directory belongs to the whole process, so leaving it changed would shift the
  // relative names of later tests.
  void TearDown() override { ASSERT_EQ(chdir(oldCwd_.c_str()), 0); }
  TempPrefix prefix_;
  std::string dir_, oldCwd_;
};

// Open flags join one choice for a file that exists with one for a file that does not; the
// constants below are the pairs the tests use.
constexpr ULONG kOpen = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
constexpr ULONG kOpenOrCreate = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG kReplace = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG kCreateOnly = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG kRW = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

TEST_F(Os2File, OpenActions) {
  // Expected refusals: 110 for a missing file that may not be created, 3 for a missing directory
  // even when creating is allowed, 80 for a file that must not exist yet, 87 for two fail actions
  // together or an access value of 3.
  struct Case {
    const char* name;
    bool existsBefore;
    ULONG flags;
    ULONG mode;
    APIRET rc;
    ULONG action;
    const char* contentAfter;  // nullptr: no file
  } cases[] = {
      {"missing.ini", false, kOpen, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 110, 0, nullptr},
      {"missing.ini", false, kOpenOrCreate, kRW, 0, FILE_CREATED, ""},
      {"there.ini", true, kOpen, OPEN_ACCESS_READONLY, 0, FILE_EXISTED, "old"},
      {"there.ini", true, kOpenOrCreate, kRW, 0, FILE_EXISTED, "old"},  // not emptied
      {"there.ini", true, kReplace, kRW, 0, FILE_TRUNCATED, ""},
      {"there.ini", true, kCreateOnly, kRW, 80, 0, "old"},
      {"new.ini", false, kCreateOnly, kRW, 0, FILE_CREATED, ""},
      {"there.ini", true, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, kRW, 87, 0, "old"},
      {"there.ini", true, kOpen, 3, 87, 0, "old"},
      {"nodir\\x.ini", false, kOpenOrCreate, kRW, 3, 0, nullptr},
      {"nodir\\x.ini", false, kOpen, kRW, 3, 0, nullptr},
  };
  for (const Case& c : cases) {
    // For nodir\x.ini this is one host name with a backslash in it, so the last check also shows
    // that the name was not created unsplit.
    std::string host = dir_ + "/" + std::string(c.name);
    // Rows share names, so a file made by an earlier row has to go first; otherwise the second
    // missing.ini would decide what later rows find.
    unlink(host.c_str());
    if (c.existsBefore) WriteFile(host, "old");
    HFILE hf = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(c.name, &hf, &action, 0, FILE_NORMAL, c.flags, c.mode, nullptr);
    EXPECT_EQ(rc, c.rc) << c.name << " flags " << c.flags;
    if (rc == 0) {
      EXPECT_EQ(action, c.action) << c.name;
      // The handle is used as a host descriptor here. Close-on-exec keeps it from reaching a
      // program started by exec.
      EXPECT_NE(fcntl(static_cast<int>(hf), F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_EQ(DosClose(hf), 0u);
    }
    if (c.contentAfter) {
      EXPECT_EQ(ReadWholeFile(host), c.contentAfter) << c.name;
    } else {
      EXPECT_FALSE(Exists(host)) << c.name;
    }
  }
}

TEST_F(Os2File, NamesGoThroughLookupAndTheDriveMap) {
  prefix_.MapDrive('e', "../data");
  WriteFile(prefix_.path("data/Docs/kelhub.ini"), "via drive");
  WriteFile(dir_ + "/KelHub.Ini", "here");
  MakeDirs(dir_ + "/adir");
  // A drive without a mapping answers 3, like a missing directory; a directory in a file's place
  // answers 5.
  struct Case {
    const char* name;
    APIRET rc;
    const char* content;
  } cases[] = {
      {"E:\\DOCS\\KELHUB.INI", 0, "via drive"},
      {"kelhub.ini", 0, "here"},
      {"Q:\\KELHUB.INI", 3, nullptr},
      {"adir", 5, nullptr},
  };
  for (const Case& c : cases) {
    HFILE hf = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(c.name, &hf, &action, 0, FILE_NORMAL, kOpen, OPEN_ACCESS_READONLY, nullptr), c.rc) << c.name;
    if (c.rc != 0) continue;
    char buf[64];
    ULONG got = 0;
    EXPECT_EQ(DosRead(hf, buf, sizeof buf, &got), 0u);
    EXPECT_EQ(std::string(buf, got), c.content);
    EXPECT_EQ(DosClose(hf), 0u);
  }
  // A name that matches nothing is created as written.
  HFILE hf = 0;
  ULONG action = 0;
  // The byte 0x84 must come out as ä in the UTF-8 host name, while E:\Docs follows the drive map.
  ASSERT_EQ(DosOpen("E:\\Docs\\Neu \x84.txt", &hf, &action, 0, FILE_NORMAL, kOpenOrCreate, kRW, nullptr), 0u);
  EXPECT_EQ(DosClose(hf), 0u);
  EXPECT_TRUE(Exists(prefix_.path("data/Docs/Neu ä.txt")));
}

// Only regular files open: a FIFO, a socket or a device in a file's place is
// refused as a directory is, and a FIFO without a writer does not hold the
// open up (checked in a child, so a blocking open cannot hang the test).
TEST_F(Os2File, OpensNothingButARegularFile) {
  ASSERT_EQ(mkfifo((dir_ + "/pipe.ini").c_str(), 0644), 0);
  // The link itself leads to a device, so what counts is the type of the target, not that of the
  // link.
  ASSERT_EQ(symlink("/dev/null", (dir_ + "/null.ini").c_str()), 0);
  ForkResult r = RunForked(
      [] {
        for (const char* name : {"pipe.ini", "null.ini"}) {
          for (ULONG mode : {ULONG{OPEN_ACCESS_READONLY}, ULONG{OPEN_ACCESS_READWRITE}}) {
            HFILE hf = 0;
            ULONG action = 0;
            APIRET rc = DosOpen(name, &hf, &action, 0, FILE_NORMAL, kOpenOrCreate, mode | OPEN_SHARE_DENYNONE, nullptr);
            if (rc != ERROR_ACCESS_DENIED) {
              std::printf("%s mode %lu: %lu\n", name, static_cast<unsigned long>(mode), static_cast<unsigned long>(rc));
              // A test macro failing in the child would not reach the parent, so the child reports
              // through its printed line and exit status.
              std::exit(1);
            }
          }
        }
      },
      10000);
  EXPECT_TRUE(r.exited) << "an open waited";
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Os2File, WriteSeekCutReadBack) {
  HFILE hf = 0;
  ULONG action = 0;
  ASSERT_EQ(DosOpen("f.ini", &hf, &action, 0, FILE_NORMAL, kOpenOrCreate, kRW, nullptr), 0u);
  ULONG n = 0;
  ASSERT_EQ(DosWrite(hf, "hello world", 11, &n), 0u);
  EXPECT_EQ(n, 11u);
  ULONG pos = 99;
  // Six back from the end of 11 bytes is 5, just behind hello; cutting there drops the rest.
  ASSERT_EQ(DosChgFilePtr(hf, -6, FILE_END, &pos), 0u);
  EXPECT_EQ(pos, 5u);
  ASSERT_EQ(DosNewSize(hf, pos), 0u);
  ASSERT_EQ(DosChgFilePtr(hf, 0, FILE_BEGIN, &pos), 0u);
  char buf[32];
  ASSERT_EQ(DosRead(hf, buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "hello");
  // Reading at the end is no error: the code is 0 and the count is 0.
  ASSERT_EQ(DosRead(hf, buf, sizeof buf, &n), 0u);  // at the end
  EXPECT_EQ(n, 0u);
  // An unknown origin answers 87, a position before the start of the file 31.
  EXPECT_EQ(DosChgFilePtr(hf, 0, 7, &pos), 87u);
  EXPECT_EQ(DosChgFilePtr(hf, -1, FILE_BEGIN, &pos), 31u);
  ASSERT_EQ(DosClose(hf), 0u);
  EXPECT_EQ(ReadWholeFile(dir_ + "/f.ini"), "hello");
  // A new file with a size asked for holds that many zeros.
  ASSERT_EQ(DosOpen("g.ini", &hf, &action, 4, FILE_NORMAL, kOpenOrCreate, kRW, nullptr), 0u);
  ASSERT_EQ(DosClose(hf), 0u);
  EXPECT_EQ(ReadWholeFile(dir_ + "/g.ini"), std::string(4, '\0'));
}

TEST_F(Os2File, AFailureInjectedIntoEachCall) {
  struct Case {
    SeamFault fault;
    APIRET rc;
  } cases[] = {
      {{SeamCall::Open, EACCES}, 5},      {{SeamCall::Open, EMFILE}, 4},
      {{SeamCall::Read, EIO}, 31},        {{SeamCall::Write, EIO, true}, 31},  // half stored, then the error
      {{SeamCall::Close, EIO}, 31},       {{SeamCall::Lseek, EINVAL}, 31},
      {{SeamCall::Ftruncate, EROFS}, 19}, {{SeamCall::Write, ENOSPC, true}, 0},  // a short write, no error code
  };
  WriteFile(dir_ + "/s.ini", "0123456789");
  FailingSeam seam;
  for (const Case& c : cases) {
    HFILE hf = 0;
    ULONG action = 0, n = 0;
    // Armed before DosOpen so that an Open fault strikes there; the other faults wait until their
    // own call is made.
    seam.Arm(c.fault);
    APIRET rc = DosOpen("s.ini", &hf, &action, 0, FILE_NORMAL, kOpen, kRW, nullptr);
    if (c.fault.call == SeamCall::Open) {
      EXPECT_EQ(rc, c.rc);
      continue;
    }
    ASSERT_EQ(rc, 0u);
    char buf[8];
    switch (c.fault.call) {
      case SeamCall::Read:
        EXPECT_EQ(DosRead(hf, buf, sizeof buf, &n), c.rc);
        break;
      case SeamCall::Write:
        EXPECT_EQ(DosWrite(hf, "abcdefgh", 8, &n), c.rc);
        // Both write rows store 4 of the 8 bytes. EIO answers 31 but ENOSPC answers 0, so there
        // the count alone shows the loss.
        EXPECT_EQ(n, 4u);  // the caller sees the short count
        break;
      case SeamCall::Close:
        EXPECT_EQ(DosClose(hf), c.rc);
        // The handle counts as given up even when closing reports an error, so no second DosClose
        // follows.
        continue;
      case SeamCall::Lseek:
        EXPECT_EQ(DosChgFilePtr(hf, 0, FILE_END, &n), c.rc);
        break;
      case SeamCall::Ftruncate:
        EXPECT_EQ(DosNewSize(hf, 2), c.rc);
        break;
      default:
        break;
    }
    seam.Heal();
    EXPECT_EQ(DosClose(hf), 0u);
  }
}

}  // namespace
