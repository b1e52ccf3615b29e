// Tests of the slot file lock and the atomic replace.
#include "platform/host/slotlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/oserr.h"
#include "tests/support/casename.h"
#include "tests/support/failing_seam.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;

namespace {

class SlotLockTest : public ::testing::Test {
 protected:
  // Names in the directory other than the ones given (leftover temporaries).
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(SlotLockTest, SecondHolderWaitsThenGetsLockViolation) {
  fs::path ini = dir_ / "kelhub.ini";
  WriteFile(ini, "x");
  SlotLock a, b;
  ASSERT_EQ(SlotLockAcquire(ini.c_str(), &a), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "kelhub.ini.lock"));
  EXPECT_EQ(SlotLockAcquire(ini.c_str(), &b, 100), unsigned{ERROR_LOCK_VIOLATION});
  EXPECT_EQ(b.fd, -1);
  SlotLockRelease(&a);
  EXPECT_EQ(SlotLockAcquire(ini.c_str(), &b, 100), 0u);
  SlotLockRelease(&b);
}

TEST_F(SlotLockTest, LockIsCloseOnExec) {
  fs::path ini = dir_ / "kelhub.ini";
  WriteFile(ini, "x");
  SlotLock a;
  ASSERT_EQ(SlotLockAcquire(ini.c_str(), &a), 0u);
  int flags = fcntl(a.fd, F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  SlotLockRelease(&a);
}

TEST_F(SlotLockTest, LinkAndTargetShareOneLockBesideTheTarget) {
  fs::create_directory(dir_ / "real");
  WriteFile(dir_ / "real" / "KELHUB.INI", "x");
  fs::create_symlink("real/KELHUB.INI", dir_ / "kelhub.ini");
  SlotLock viaLink, viaTarget;
  ASSERT_EQ(SlotLockAcquire((dir_ / "kelhub.ini").c_str(), &viaLink), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "real" / "KELHUB.INI.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "kelhub.ini.lock"));
  EXPECT_EQ(SlotLockAcquire((dir_ / "real" / "KELHUB.INI").c_str(), &viaTarget, 100), unsigned{ERROR_LOCK_VIOLATION});
  SlotLockRelease(&viaLink);
}

TEST_F(SlotLockTest, MissingDirectoryIsPathNotFound) {
  SlotLock a;
  EXPECT_EQ(SlotLockAcquire((dir_ / "nodir" / "kelhub.ini").c_str(), &a, 100), unsigned{ERROR_PATH_NOT_FOUND});
}

TEST_F(SlotLockTest, ReplaceTargetFollowsChainsAndRefusesLoops) {
  fs::create_directories(dir_ / "a" / "b");
  WriteFile(dir_ / "a" / "b" / "f", "x");
  fs::create_symlink("b/f", dir_ / "a" / "l1");                   // relative to its own directory
  fs::create_symlink((dir_ / "a" / "l1").string(), dir_ / "l2");  // absolute
  HostPath out;
  ASSERT_TRUE(ReplaceTarget((dir_ / "l2").c_str(), out));
  EXPECT_EQ(fs::path(out.c_str()), dir_ / "a" / "b" / "f");
  ASSERT_TRUE(ReplaceTarget((dir_ / "missing").c_str(), out));
  EXPECT_EQ(fs::path(out.c_str()), dir_ / "missing");
  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  EXPECT_FALSE(ReplaceTarget((dir_ / "loop1").c_str(), out));
}

TEST_F(SlotLockTest, ReplaceKeepsModeAndLinkAndLeavesNoTemporary) {
  fs::create_directory(dir_ / "real");
  fs::path target = dir_ / "real" / "slots.ini";
  WriteFile(target, "old content that is longer\r\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  fs::path link = dir_ / "kelhub.ini";
  fs::create_symlink(target, link);
  ASSERT_EQ(ReplaceFileContent(link.c_str(), "new\r\n"), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(target), "new\r\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::directory_iterator(dir_ / "real")->path().filename(), "slots.ini");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
}

TEST_F(SlotLockTest, ReplaceCreatesMissingFile) {
  fs::path ini = dir_ / "new.ini";
  ASSERT_EQ(ReplaceFileContent(ini.c_str(), "a=b\r\n"), 0u);
  EXPECT_EQ(ReadWholeFile(ini), "a=b\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"new.ini"});
}

// Each step of a replace fails in turn; open and rename only on the
// temporary file, so the lock and the old file are not what fails.
struct FailCase {
  const char* name;
  SeamFault fault;
  unsigned expected;
};

class ReplaceFailureTest : public SlotLockTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ReplaceFailureTest, OldFileStaysWholeAndNoTemporaryIsLeft) {
  fs::path ini = dir_ / "kelhub.ini";
  WriteFile(ini, "[Kel-Hub]\r\nApp1=old\r\n");
  unsigned rc;
  {
    FailingSeam seam;
    seam.OnlyPaths(".tmp");
    seam.Arm(GetParam().fault);
    rc = ReplaceFileContent(ini.c_str(), "[Kel-Hub]\r\nApp1=new request\r\n");
  }
  EXPECT_EQ(rc, GetParam().expected);
  EXPECT_EQ(ReadWholeFile(ini), "[Kel-Hub]\r\nApp1=old\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"kelhub.ini"});
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ReplaceFailureTest,
                         ::testing::Values(FailCase{"Open", {SeamCall::Open, EACCES}, ERROR_ACCESS_DENIED},
                                           FailCase{"Write", {SeamCall::Write, EIO}, ERROR_GEN_FAILURE},
                                           FailCase{"ShortWrite", {SeamCall::Write, ENOSPC, true}, ERROR_DISK_FULL},
                                           FailCase{"Fsync", {SeamCall::Fsync, EIO}, ERROR_GEN_FAILURE},
                                           FailCase{"Close", {SeamCall::Close, EIO}, ERROR_GEN_FAILURE},
                                           FailCase{"Rename", {SeamCall::Rename, EROFS}, ERROR_WRITE_PROTECT}),
                         CaseName());

TEST_F(SlotLockTest, StepwiseReplaceWithPositionAndSize) {
  fs::path ini = dir_ / "kelhub.ini";
  WriteFile(ini, "old");
  SlotReplace r;
  ASSERT_EQ(ReplaceBegin(ini.c_str(), &r), 0u);
  std::size_t written = 0;
  ASSERT_EQ(ReplaceWrite(&r, "abcdef", 6, &written), 0u);
  EXPECT_EQ(written, 6u);
  ASSERT_EQ(ReplacePosition(&r, 4), 0u);
  ASSERT_EQ(ReplaceSetSize(&r, 4), 0u);
  EXPECT_EQ(ReadWholeFile(ini), "old");  // nothing visible before the commit
  ReplaceStep step = ReplaceStep::Rename;
  ASSERT_EQ(ReplaceCommit(&r, &step), 0u);
  EXPECT_EQ(step, ReplaceStep::None);
  EXPECT_EQ(ReadWholeFile(ini), "abcd");
  ReplaceAbandon(&r);  // after a commit: nothing to remove, the file stays
  EXPECT_EQ(ReadWholeFile(ini), "abcd");
}

// Many processes each take the lock, read a counter and write it back one
// higher through the replace: with the lock no increment is lost, and a
// reader never sees a torn file.
TEST_F(SlotLockTest, ConcurrentWritersLoseNothing) {
  fs::path counter = dir_ / "counter";
  WriteFile(counter, "0");
  constexpr int kProcs = 6, kRounds = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        SlotLock lock;
        if (SlotLockAcquire(counter.c_str(), &lock) != 0) _exit(2);
        std::string s = ReadWholeFile(counter);
        if (s.empty()) _exit(3);
        if (ReplaceFileContent(counter.c_str(), std::to_string(std::stoi(s) + 1)) != 0) _exit(4);
        SlotLockRelease(&lock);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ReadWholeFile(counter), std::to_string(kProcs * kRounds));
}

// A writer killed between ReplaceBegin and the rename leaves its temporary
// file; the next writer, holding the lock, removes it (also when its id now
// belongs to a later process), but never one whose owner still runs nor a
// file of another name.
TEST_F(SlotLockTest, NextWriterRemovesTemporariesOfDeadWritersOnly) {
  fs::path ini = dir_ / "KELHUB.INI";
  WriteFile(ini, "old");
  // Each child takes the lock, starts a replace, writes, lets the lock go
  // and then waits for a byte on its pipe (or is killed) before it commits.
  auto writer = [&](int* release) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[1]);
      SlotLock lock;
      SlotReplace r;
      std::size_t n = 0;
      if (SlotLockAcquire(ini.c_str(), &lock) != 0 || ReplaceBegin(ini.c_str(), &r) != 0 ||
          ReplaceWrite(&r, "half", 4, &n) != 0)
        _exit(1);
      SlotLockRelease(&lock);
      char byte;
      if (read(fds[0], &byte, 1) < 0) _exit(2);
      _exit(0);
    }
    close(fds[0]);
    *release = fds[1];
    return pid;
  };
  auto temps = [&] {
    std::vector<std::string> t;
    for (const std::string& name : Entries())
      if (name.ends_with(".tmp")) t.push_back(name);
    return t;
  };
  auto waitForTemps = [&](std::size_t n) {
    for (int i = 0; i < 2000 && temps().size() < n; ++i) usleep(5000);
    return temps().size() == n;
  };
  int livePipe = -1, killedPipe = -1;
  const pid_t live = writer(&livePipe);
  ASSERT_TRUE(waitForTemps(1));
  const std::string liveTemp = temps()[0];
  const pid_t killed = writer(&killedPipe);
  ASSERT_TRUE(waitForTemps(2));
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  close(killedPipe);
  std::string deadTemp;
  for (const std::string& t : temps())
    if (t != liveTemp) deadTemp = t;
  EXPECT_TRUE(deadTemp.starts_with(".KELHUB.INI." + std::to_string(killed) + ".")) << deadTemp;

  // Names that are not a temporary of this file, though the dead id is in them.
  const std::string dead = std::to_string(killed);
  const std::vector<std::string> strangers = {
      ".KELHUB.INI." + dead + ".0.tmp.keep", ".OTHER.INI." + dead + ".0.tmp", ".KELHUB.INI.+" + dead + ".0.tmp",
      ".KELHUB.INI." + dead + ".tmp",        "KELHUB.INI." + dead + ".0.tmp", ".KELHUB.INI." + dead + ".x.tmp",
  };
  for (const std::string& name : strangers) WriteFile(dir_ / name, "not ours");
  // A file under the live writer's id, last written long before that process
  // started: its id was given again, the owner is gone.
  const std::string reused = ".KELHUB.INI." + std::to_string(live) + ".99.tmp";
  WriteFile(dir_ / reused, "half");
  const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / reused).c_str(), hourAgo, 0), 0);

  ASSERT_EQ(ReplaceFileContent(ini.c_str(), "new"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / deadTemp));
  EXPECT_FALSE(fs::exists(dir_ / reused));
  EXPECT_TRUE(fs::exists(dir_ / liveTemp));
  for (const std::string& name : strangers) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_EQ(ReadWholeFile(ini), "new");

  // Once the live writer is gone too, the next writer removes its file.
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  close(livePipe);
  ASSERT_EQ(ReplaceFileContent(ini.c_str(), "newer"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / liveTemp));
}

}  // namespace
