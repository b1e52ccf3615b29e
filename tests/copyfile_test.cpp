// The copy helper's file work with a failing file seam: whatever call fails
// (opening, reading, writing, a short write, flushing, closing, renaming), a
// copy over a file leaves that file as it was and no temporary file behind,
// and says so; a copy that goes through is byte for byte the source. The
// same for a copy moved into a file's place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "tests/support/casename.h"
#include "tests/support/failing_seam.h"
#include "tests/support/tempprefix.h"

namespace {

struct SeamCase {
  const char* name;
  SeamFault fault;  // on the temporary file where a path is named
};

class CopyFileSeamBase : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_.MakeDriveC();
    seam_.OnlyPaths(".tmp");
    dir_ = prefix_.path("docs");
    MakeDirs(dir_);
    for (int i = 0; source_.size() < (3u << 20); ++i) source_ += "line " + std::to_string(i) + "\r\n";
    WriteFile(dir_ + "/source.txt", source_);
    WriteFile(dir_ + "/target.txt", "the old content\r\n", 0640);
  }
  TempPrefix prefix_;
  FailingSeam seam_;
  std::string dir_, source_;
};
class CopyFileSeam : public CopyFileSeamBase, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(CopyFileSeam, FailureLeavesTheTargetWholeAndNoTemporaryFile) {
  const SeamCase& c = GetParam();
  seam_.Arm(c.fault);
  const bool ok =
      CopyFileAtomic((dir_ + "/source.txt").c_str(), (dir_ + "/target.txt").c_str(), (dir_ + "/target.txt").c_str());
  const int err = errno;
  seam_.Heal();
  if (c.fault.err == 0) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadWholeFile(dir_ + "/target.txt"), source_);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/target.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the target keeps its permissions
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(err, 0);
    EXPECT_EQ(ReadWholeFile(dir_ + "/target.txt"), "the old content\r\n");
  }
  EXPECT_EQ(DirEntries(dir_).size(), 2u);
  EXPECT_TRUE(DirEntries(prefix_.path("run/tmp")).empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, CopyFileSeam,
                         ::testing::Values(SeamCase{"Nothing", {}}, SeamCase{"OpenTemp", {SeamCall::Open, ENOSPC}},
                                           SeamCase{"Read", {SeamCall::Read, EIO}},
                                           SeamCase{"Write", {SeamCall::Write, ENOSPC}},
                                           SeamCase{"ShortWrite", {SeamCall::Write, ENOSPC, true}},
                                           SeamCase{"Fsync", {SeamCall::Fsync, EIO}},
                                           SeamCase{"Close", {SeamCall::Close, EIO}},
                                           SeamCase{"Rename", {SeamCall::Rename, EXDEV}}),
                         CaseName());

// Where the kernel cannot copy (another kind of file system: EXDEV, an old
// kernel: ENOSYS) or stops short, the copy is written from the bytes in hand
// and still holds the source byte for byte.
TEST_F(CopyFileSeamBase, KernelCopyThatCannotOrStopsShortIsMadeUpByWrites) {
  static int mode;  // 0: EXDEV, 1: ENOSYS, 2: half of each piece then nothing
  for (mode = 0; mode < 3; ++mode) {
    FileSeam seam = PosixFileSeam();
    seam.copyRange = [](int in, off_t* at, int out, size_t n) -> ssize_t {
      if (mode < 2) {
        errno = mode == 0 ? EXDEV : ENOSYS;
        return -1;
      }
      static bool second = false;
      second = !second;
      return second ? PosixFileSeam().copyRange(in, at, out, n / 2) : 0;
    };
    InstallFileSeam(&seam);
    const bool ok = CopyFileAtomic((dir_ + "/source.txt").c_str(), (dir_ + "/target.txt").c_str(), nullptr);
    InstallFileSeam(nullptr);
    ASSERT_TRUE(ok) << mode;
    EXPECT_EQ(ReadWholeFile(dir_ + "/target.txt"), source_) << mode;
  }
}

// A write-back that moves the edited copy into the long file's place: when a
// call fails the two files are as they were; when none does the long file is
// the copy itself (its inode), with the long file's permissions, and the copy's
// name is gone.
class MoveOverSeam : public CopyFileSeam {};

TEST_P(MoveOverSeam, MovesTheWholeFileOrNothing) {
  const SeamCase& c = GetParam();
  const std::string from = dir_ + "/source.txt", to = dir_ + "/target.txt";
  struct stat before, after;
  ASSERT_EQ(stat(from.c_str(), &before), 0);
  seam_.OnlyPaths("");
  seam_.Arm(c.fault);
  const bool ok = MoveOver(from.c_str(), to.c_str(), to.c_str());
  const int err = errno;
  seam_.Heal();
  if (c.fault.err == 0) {
    ASSERT_TRUE(ok) << std::strerror(err);
    ASSERT_EQ(stat(to.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadWholeFile(to), source_);
    EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"target.txt"});
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.fault.err);
    EXPECT_EQ(ReadWholeFile(to), "the old content\r\n");
    EXPECT_EQ(ReadWholeFile(from), source_);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, MoveOverSeam,
                         ::testing::Values(SeamCase{"Nothing", {}}, SeamCase{"Open", {SeamCall::Open, EACCES}},
                                           SeamCase{"Fsync", {SeamCall::Fsync, EIO}},
                                           SeamCase{"Rename", {SeamCall::Rename, EXDEV}}),
                         CaseName());

// A copy with a second name is not moved (the other name would go on
// showing the edit); the caller copies instead.
TEST(MoveOver, LeavesACopyWithAnotherNameWhereItIs) {
  TempDir dir;
  const std::string from = dir / "COPY.TXT", to = dir / "long name.txt";
  WriteFile(from, "edited\r\n");
  WriteFile(to, "old\r\n");
  ASSERT_EQ(link(from.c_str(), (dir / "other").c_str()), 0);
  EXPECT_FALSE(MoveOver(from.c_str(), to.c_str(), nullptr));
  EXPECT_EQ(errno, EMLINK);
  EXPECT_EQ(ReadWholeFile(to), "old\r\n");
  EXPECT_EQ(ReadWholeFile(from), "edited\r\n");
}

}  // namespace
