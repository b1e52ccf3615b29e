// Two prefixes of one user that map one folder: each knows only its own
// requests, so a short copy carries its claim. Another prefix's staging
// never moves a claimed copy (it waits, then is refused naming it), and a
// write-back never takes a copy another prefix claims; each person's
// document stays their own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/claim.h"
#include "platform/host/prefix.h"
#include "support/kelhubuser.h"
#include "support/roadprefix.h"
#include "support/tempprefix.h"

namespace {

// Who holds what claim, asked from prefix `asker` of the file at path.
ClaimOf ClaimsSeenFrom(const std::string& asker, const std::string& path) {
  const char* old = std::getenv("KELHUB_PREFIX");
  const std::string was = old ? old : "";
  setenv("KELHUB_PREFIX", asker.c_str(), 1);
  ResetPrefixCache();
  ClaimOf c = ClaimsAt(path.c_str());
  setenv("KELHUB_PREFIX", was.c_str(), 1);
  ResetPrefixCache();
  return c;
}

TEST(CopyClaim, IsOursToOurPrefixAndOthersToAnother) {
  TempPrefix a, b;  // b's KELHUB_PREFIX is in force
  const std::string file = a.path("copy.txt");
  WriteFile(file, "text\r\n");
  EXPECT_EQ(ClaimsSeenFrom(a.dir(), file), ClaimOf::None);
  setenv("KELHUB_PREFIX", a.dir().c_str(), 1);
  ResetPrefixCache();
  const int held = OpenClaimed(file.c_str(), 0, 0);
  ASSERT_GE(held, 0) << "a claim on " << file;
  // Only other descriptions count: the holder's own sees none.
  EXPECT_EQ(ClaimsOn(held), ClaimOf::None);
  EXPECT_EQ(ClaimsSeenFrom(a.dir(), file), ClaimOf::Ours);
  EXPECT_EQ(ClaimsSeenFrom(b.dir(), file), ClaimOf::Others);
  // Both prefixes holding: another prefix's claim outweighs one's own.
  setenv("KELHUB_PREFIX", b.dir().c_str(), 1);
  ResetPrefixCache();
  const int second = OpenClaimed(file.c_str(), 0, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(ClaimsSeenFrom(a.dir(), file), ClaimOf::Others);
  close(second);
  close(held);
  EXPECT_EQ(ClaimsSeenFrom(b.dir(), file), ClaimOf::None);
  // Not the file expected: no claim taken.
  const int wrong = OpenClaimed(file.c_str(), 1, 1);
  EXPECT_LT(wrong, 0);
  EXPECT_EQ(errno, ESTALE);
  ResetPrefixCache();
}

// Prefix A is the road fixture's; prefix B maps its drive E: to A's folder.
// A's editor marks that it runs, then waits for the go file before it
// appends its line; B's editor does the same with its own files.
class TwoPrefixes : public RoadPrefix {
 protected:
  void SetUp() override {
    RoadPrefix::SetUp();
    WriteFile(editor_, Editor(prefix_.dir()), 0755);
    other_ = std::make_unique<TempPrefix>();
    otherEnv_ = ProgramEnv(*other_);
    ASSERT_EQ(RunKelhub(otherEnv_, {"init"}).code, 0);
    QuickTicks(*other_, 50);
    ASSERT_EQ(RunKelhub(otherEnv_, {"drive", "E:", docs_}).code, 0);
    mine_ = docs_ + "/Letter one.txt";
    theirs_ = docs_ + "/Letter other.txt";
    otherEditor_ = other_->path("drive_c/apps/edit.exe");
    WriteFile(otherEditor_, Editor(other_->dir()), 0755);
  }
  void TearDown() override {
    WriteFile(prefix_.path("go"), "");
    WriteFile(other_->path("go"), "");
    RunKelhub(otherEnv_, {"stop"});
    RoadPrefix::TearDown();
    other_.reset();
  }
  // An editor that says which copy it has (in PREFIX/started), then, when
  // told to, removes its copy (PREFIX/drop), and appends the prefix's name
  // to its copy once PREFIX/go is there.
  static std::string Editor(const std::string& prefix) {
    return "#!/bin/sh\n"
           "file=$(kelpath \"$1\") || exit 1\n"
           "printf '%s' \"$file\" >\"$KELHUB_PREFIX/started.tmp\"\n"
           "mv \"$KELHUB_PREFIX/started.tmp\" \"$KELHUB_PREFIX/started\"\n"
           "i=0; while [ ! -e \"$KELHUB_PREFIX/go\" ] && [ $i -lt 1200 ]; do\n"
           "  if [ -e \"$KELHUB_PREFIX/drop\" ] && [ -e \"$file\" ]; then\n"
           "    rm \"$file\" \"$KELHUB_PREFIX/drop\"; : >\"$KELHUB_PREFIX/dropped\"; fi\n"
           "  sleep 0.05; i=$((i+1)); done\n"
           "[ -e \"$KELHUB_PREFIX/dropped\" ] && exit 0\n"
           "printf 'edit of " +
           prefix.substr(prefix.rfind('/') + 1) + "\\r\\n' >>\"$file\"\n";
  }
  // Files A's request of mine (both long names give the short name
  // E:\Lettero1.txt in slot 1) and waits until its program has the copy.
  void OpenMine() {
    WriteFile(mine_, "my letter\r\n");
    WriteFile(theirs_, "their letter\r\n");
    ASSERT_EQ(Run("kelhub", {"open", editor_, mine_}).code, 0);
    copy_ = WaitForFile(prefix_.path("started"));
    ASSERT_EQ(copy_, docs_ + "/Lettero1.txt") << ReadWholeFile(prefix_.path("log/kelhub.log"));
  }
  std::string mine_, theirs_, copy_;
  std::unique_ptr<TempPrefix> other_;
  std::vector<std::string> otherEnv_;
  std::string otherEditor_;
};

std::string Edit(const std::string& prefix) { return "edit of " + prefix.substr(prefix.rfind('/') + 1) + "\r\n"; }

TEST_F(TwoPrefixes, AClaimedCopyIsNeverMovedByTheOtherPrefix) {
  ASSERT_NO_FATAL_FAILURE(OpenMine());

  // B's request of its own file wants the same short name: it waits, then
  // is refused naming the copy, which stays where it is.
  ChildRun b = RunKelhub(otherEnv_, {"open", "--wait", otherEditor_, theirs_}, 120);
  EXPECT_EQ(b.code, 13) << b.out << b.err;
  EXPECT_NE(b.err.find("taken by the copy of a request of another Kel-Hub prefix"), std::string::npos) << b.err;
  EXPECT_NE(b.err.find(copy_), std::string::npos) << b.err;
  EXPECT_EQ(ReadWholeFile(copy_), "my letter\r\n");
  EXPECT_EQ(ReadWholeFile(theirs_), "their letter\r\n");
  EXPECT_TRUE(DirEntries(other_->path("run/displaced")).empty());

  // A's program saves and ends: its own edit arrives in its own file.
  WriteFile(prefix_.path("go"), "");
  ChildRun a = Run("kelhub", {"wait", mine_});
  EXPECT_EQ(a.code, 0) << a.out << a.err;
  EXPECT_EQ(ReadWholeFile(mine_), "my letter\r\n" + Edit(prefix_.dir()));
  EXPECT_EQ(ReadWholeFile(theirs_), "their letter\r\n");
  EXPECT_NE(access(copy_.c_str(), F_OK), 0) << "the copy is gone with its request";
}

// A's copy is gone while its program runs, and B's copy of another file
// takes its short name: A's write-back never takes B's copy into A's file,
// and B's request ends as its own.
TEST_F(TwoPrefixes, AWriteBackNeverTakesTheOtherPrefixsCopy) {
  ASSERT_NO_FATAL_FAILURE(OpenMine());
  WriteFile(prefix_.path("drop"), "");
  ASSERT_EQ(WaitForFile(prefix_.path("dropped")), "");
  ASSERT_NE(access(copy_.c_str(), F_OK), 0);

  ASSERT_EQ(RunKelhub(otherEnv_, {"open", otherEditor_, theirs_}).code, 0);
  ASSERT_EQ(WaitForFile(other_->path("started")), copy_);
  EXPECT_EQ(ReadWholeFile(copy_), "their letter\r\n")
      << ReadWholeFile(prefix_.path("log/kelhub.log")) << ReadWholeFile(other_->path("log/kelhub.log"));

  // A's program ends: the file at its short path is B's.
  WriteFile(prefix_.path("go"), "");
  ChildRun a = Run("kelhub", {"wait", mine_});
  EXPECT_EQ(a.code, 19) << a.out << a.err;
  EXPECT_NE(a.err.find("now holds the copy of a request of another Kel-Hub prefix"), std::string::npos) << a.err;
  EXPECT_EQ(ReadWholeFile(mine_), "my letter\r\n");
  EXPECT_EQ(ReadWholeFile(copy_), "their letter\r\n");

  WriteFile(other_->path("go"), "");
  ChildRun b = RunKelhub(otherEnv_, {"wait", theirs_}, 120);
  EXPECT_EQ(b.code, 0) << b.out << b.err;
  EXPECT_EQ(ReadWholeFile(theirs_), "their letter\r\n" + Edit(other_->dir()));
  EXPECT_EQ(ReadWholeFile(mine_), "my letter\r\n");
}

}  // namespace
