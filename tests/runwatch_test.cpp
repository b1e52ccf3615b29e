// The waiter's wake-up on run/ folders: a record made whole in a watched
// folder (written and closed, linked or renamed in, as outcomes and request
// notes are made) ends a wait at once, also one made while the wait is on;
// what is no record there (a file of another folder, a file only read) lets
// the wait run out.
#include "platform/host/runwatch.h"

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/host/prefixnames.h"
#include "support/tempprefix.h"

namespace {

// Far longer than any wake-up takes; a wait that runs this long failed.
constexpr unsigned kLongMs = 20000;
// Long enough to see that nothing wakes the wait.
constexpr unsigned kQuietMs = 300;

class RunWatch : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(prefix_.path("run")); }
  void TearDown() override { RunWatchStop(); }
  std::string outcomes() { return prefix_.path(std::string("run/") + kRunOutcomes); }
  std::string requests() { return prefix_.path(std::string("run/") + kRunRequests); }
  TempPrefix prefix_;
};

struct Making {
  const char* what;
  std::function<void(const std::string& outcomes, const std::string& requests)> make;
};

TEST_F(RunWatch, ARecordMadeInAWatchedFolderEndsTheWaitAsItIsMade) {
  ASSERT_TRUE(RunWatchStart({kRunOutcomes, kRunRequests}));
  const Making cases[] = {
      {"written and closed", [](const std::string& o, const std::string&) { WriteFile(o + "/T1", "x\n"); }},
      {"linked in (an outcome)",
       [](const std::string& o, const std::string&) {
         WriteFile(o + "/.T2.tmp", "x\n");
         unlink((o + "/T2").c_str());  // of the case's first making
         ASSERT_EQ(link((o + "/.T2.tmp").c_str(), (o + "/T2").c_str()), 0);
       }},
      {"renamed in (a request's note)",
       [](const std::string&, const std::string& r) {
         WriteFile(r + "/../APP1.new", "x\n");
         ASSERT_EQ(rename((r + "/../APP1.new").c_str(), (r + "/APP1").c_str()), 0);
       }},
  };
  for (const Making& c : cases) {
    // Made while the wait is on: the wait ends well before its time runs out.
    std::thread maker([&] {
      usleep(100000);
      c.make(outcomes(), requests());
    });
    EXPECT_TRUE(RunWatchWait(kLongMs)) << c.what;
    maker.join();
    // Made before the wait: it counts all the same.
    c.make(outcomes(), requests());
    EXPECT_TRUE(RunWatchWait(kLongMs)) << c.what << ", made before the wait";
    // What else the making woke for is taken before the next case.
    while (RunWatchWait(kQuietMs)) {
    }
  }
}

TEST_F(RunWatch, WhatIsNoRecordOfAWatchedFolderLetsTheWaitRunOut) {
  WriteFile(outcomes() + "/OLD", "x\n");
  ASSERT_TRUE(RunWatchStart({kRunOutcomes}));
  // A record in a folder not watched.
  WriteFile(requests() + "/APP1", "x\n");
  EXPECT_FALSE(RunWatchWait(kQuietMs));
  // A record only read.
  EXPECT_EQ(ReadWholeFile(outcomes() + "/OLD"), "x\n");
  EXPECT_FALSE(RunWatchWait(kQuietMs));
}

TEST_F(RunWatch, AFolderNotMadeYetIsMadeAndWatched) {
  ASSERT_NE(access(outcomes().c_str(), F_OK), 0);
  ASSERT_TRUE(RunWatchStart({kRunOutcomes}));
  WriteFile(outcomes() + "/T4", "x\n");
  EXPECT_TRUE(RunWatchWait(kLongMs));
}

TEST_F(RunWatch, WithoutAWatchAWaitOnlySleeps) {
  RunWatchStop();
  WriteFile(outcomes() + "/T5", "x\n");
  EXPECT_FALSE(RunWatchWait(50));
  // A run folder that is no folder cannot be watched: the start says so.
  WriteFile(prefix_.path("run/notafolder"), "x\n");
  EXPECT_FALSE(RunWatchStart({"notafolder"}));
  EXPECT_FALSE(RunWatchWait(50));
}

}  // namespace
