// The copy helper's file work with a failing file seam: whatever call fails
// (opening, reading, writing, a short write, flushing, closing, renaming), a
// copy over a file leaves that file as it was and no temporary file behind,
// and says so; a copy that goes through is byte for byte the source.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "support/casename.h"
#include "support/tempprefix.h"

namespace {

enum class Fail { None, OpenTemp, Read, Write, ShortWrite, Fsync, Close, Rename };

Fail gFail = Fail::None;

int FailingOpen(const char* path, int flags, mode_t mode) {
  if (gFail == Fail::OpenTemp && (flags & O_CREAT)) {
    errno = ENOSPC;
    return -1;
  }
  return PosixFileSeam().open(path, flags, mode);
}
ssize_t FailingRead(int fd, void* buf, size_t n) {
  if (gFail == Fail::Read) {
    errno = EIO;
    return -1;
  }
  return PosixFileSeam().read(fd, buf, n);
}
ssize_t FailingWrite(int fd, const void* buf, size_t n) {
  if (gFail == Fail::Write) {
    errno = ENOSPC;
    return -1;
  }
  // A short write that is followed by a full disk.
  if (gFail == Fail::ShortWrite) {
    gFail = Fail::Write;
    return PosixFileSeam().write(fd, buf, n / 2);
  }
  return PosixFileSeam().write(fd, buf, n);
}
int FailingFsync(int fd) {
  if (gFail == Fail::Fsync) {
    errno = EIO;
    return -1;
  }
  return PosixFileSeam().fsync(fd);
}
int FailingClose(int fd) {
  int rc = PosixFileSeam().close(fd);
  if (gFail == Fail::Close) {
    errno = EIO;
    return -1;
  }
  return rc;
}
int FailingRename(const char* from, const char* to) {
  if (gFail == Fail::Rename) {
    errno = EXDEV;
    return -1;
  }
  return PosixFileSeam().rename(from, to);
}

struct SeamCase {
  const char* name;
  Fail fail;
};

class CopyFileSeam : public ::testing::TestWithParam<SeamCase> {
 protected:
  void SetUp() override {
    prefix_.MakeDriveC();
    seam_ = PosixFileSeam();
    seam_.open = FailingOpen;
    seam_.read = FailingRead;
    seam_.write = FailingWrite;
    seam_.fsync = FailingFsync;
    seam_.close = FailingClose;
    seam_.rename = FailingRename;
    InstallFileSeam(&seam_);
    dir_ = prefix_.path("docs");
    MakeDirs(dir_);
    for (int i = 0; source_.size() < (3u << 20); ++i) source_ += "line " + std::to_string(i) + "\r\n";
    WriteFile(dir_ + "/source.txt", source_);
    WriteFile(dir_ + "/target.txt", "the old content\r\n", 0640);
  }
  void TearDown() override {
    gFail = Fail::None;
    InstallFileSeam(nullptr);
  }

  TempPrefix prefix_;
  FileSeam seam_{};
  std::string dir_, source_;
};

TEST_P(CopyFileSeam, FailureLeavesTheTargetWholeAndNoTemporaryFile) {
  const SeamCase& c = GetParam();
  gFail = c.fail;
  const bool ok = CopyFileAtomic((dir_ + "/source.txt").c_str(), (dir_ + "/target.txt").c_str(),
                                 (dir_ + "/target.txt").c_str());
  const int err = errno;
  gFail = Fail::None;
  if (c.fail == Fail::None) {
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
                         ::testing::Values(SeamCase{"Nothing", Fail::None}, SeamCase{"OpenTemp", Fail::OpenTemp},
                                           SeamCase{"Read", Fail::Read}, SeamCase{"Write", Fail::Write},
                                           SeamCase{"ShortWrite", Fail::ShortWrite}, SeamCase{"Fsync", Fail::Fsync},
                                           SeamCase{"Close", Fail::Close}, SeamCase{"Rename", Fail::Rename}),
                         CaseName());

}  // namespace
