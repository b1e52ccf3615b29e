// Tests of the completion check: when a slot counts as finished, the exact
// write-back command, and that the slot file is written before the command
// starts, with the Windows calls recorded by the fake seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "tests/support/fake_win.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr char kLong[] = "E:\\Reports\\Summer Plan.rev2.txt";
constexpr char kShort[] = " E:\\SummerP3.rev2";
constexpr char kWriteBack[] =
    "BOXHOP.EXE /C /MIN KELHUB.CMD /L \"E:\\Reports\\Summer Plan.rev2.txt\"  E:\\SummerP3.rev2";
constexpr char kWriteBackStart[] = "BOXHOP.EXE /C /MIN KELHUB.CMD /L ";

class CompleteRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(slotTable, 0, sizeof slotTable);
    std::strcpy(commandBuffer, "left over");
    // Every slot staged with its own paths, so a test sees which one was used.
    for (int k = 1; k <= 9; ++k) {
      SlotState& s = slotTable[k];
      std::snprintf(s.longPath, sizeof s.longPath, "E:\\Docs\\Slot %d.txt", k);
      std::snprintf(s.shortPath, sizeof s.shortPath, " E:\\Slot%d%d.txt", k, k);
      std::snprintf(s.appCommand, sizeof s.appCommand, "C:\\EDIT.EXE  E:\\Slot%d%d.txt", k, k);
      s.appInstance = static_cast<UINT>(40 + k);
      std::string key = "App" + std::to_string(k);
      fake.SetProfile("KELHUB.INI", "Kel-Hub", key, "C:\\EDIT.EXE \"E:\\Docs\\Slot.txt\"");
    }
    std::strcpy(slotTable[3].longPath, kLong);
    std::strcpy(slotTable[3].shortPath, kShort);
  }

  static std::string WriteBackCall(const std::string& command) { return "WinExec(\"" + command + "\", 0)"; }

  FakeWin fake;
};

// Every outcome: what CompleteRequest answers and which calls it makes, in order.
TEST_F(CompleteRequestTest, OutcomesAndCalls) {
  const std::string usage43 = "GetModuleUsage(43)";
  const std::string emptyApp3 = R"(WritePrivateProfileString("Kel-Hub", "App3", "", "KELHUB.INI"))";
  struct Case {
    const char* name;
    int usageCount;
    const char* watchClass;
    bool windowOpen;
    int result;
    std::vector<std::string> log;
  } cases[] = {
      {"running", 1, "", false, 0, {usage43}},
      {"running, watch class set: no window search", 2, "VISIOA", true, 0, {usage43}},
      {"ended, no watch class: no window search", 0, "", false, 1, {usage43, emptyApp3, WriteBackCall(kWriteBack)}},
      {"ended, watch-class window open", 0, "123WParent", true, 0, {usage43, R"(FindWindow("123WParent", null))"}},
      {"ended, watch-class window gone",
       0,
       "VISIOA",
       false,
       1,
       {usage43, R"(FindWindow("VISIOA", null))", emptyApp3, WriteBackCall(kWriteBack)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake.ClearLog();
    fake.usage = {{43, c.usageCount}};
    fake.openClasses.clear();
    if (c.windowOpen) fake.openClasses.insert(c.watchClass);
    std::strcpy(slotTable[3].watchClass, c.watchClass);
    SlotState before = slotTable[3];

    EXPECT_EQ(CompleteRequest(43, "App3"), c.result);
    EXPECT_THAT(fake.Log(), ElementsAreArray(c.log));

    bool found = false;
    std::string app3 = fake.Profile("KELHUB.INI", "Kel-Hub", "App3", &found);
    EXPECT_TRUE(found);
    if (c.result == 1) {
      EXPECT_EQ(app3, "");  // present, with an empty value
      EXPECT_STREQ(slotTable[3].watchClass, "");
      EXPECT_STREQ(commandBuffer, kWriteBack);
    } else {
      EXPECT_NE(app3, "");
      EXPECT_STREQ(slotTable[3].watchClass, c.watchClass);
      EXPECT_STREQ(commandBuffer, c.usageCount != 0 ? "left over" : kWriteBackStart);
    }
    // The record keeps everything else, whatever the outcome.
    EXPECT_STREQ(slotTable[3].longPath, before.longPath);
    EXPECT_STREQ(slotTable[3].shortPath, before.shortPath);
    EXPECT_STREQ(slotTable[3].appCommand, before.appCommand);
    EXPECT_EQ(slotTable[3].appInstance, before.appInstance);
  }
}

// The write-back command, piece by piece: one blank after /L, the long path
// (with a blank and a second dot) in double quotes, two blanks before the
// short path.
TEST_F(CompleteRequestTest, WriteBackCommandQuotesTheLongPathAndPutsTwoBlanksBeforeTheShortPath) {
  ASSERT_EQ(CompleteRequest(43, "App3"), 1);
  EXPECT_STREQ(commandBuffer,
               "BOXHOP.EXE /C /MIN KELHUB.CMD /L "
               "\""
               "E:\\Reports\\Summer Plan.rev2.txt"
               "\" "
               " E:\\SummerP3.rev2");
}

// A window that outlives the program holds the slot, tick after tick, until
// it is gone; only then is the slot freed.
TEST_F(CompleteRequestTest, WaitsForTheLastWatchClassWindow) {
  std::strcpy(slotTable[3].watchClass, "VISIOA");
  fake.openClasses.insert("visioa");  // the registry matches classes in any case
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(CompleteRequest(43, "App3"), 0);
    EXPECT_STREQ(slotTable[3].watchClass, "VISIOA");
  }
  EXPECT_THAT(fake.Log({FakeCallKind::WriteProfile, FakeCallKind::WinExec}), ElementsAre());
  fake.openClasses.clear();
  EXPECT_EQ(CompleteRequest(43, "App3"), 1);
  EXPECT_STREQ(slotTable[3].watchClass, "");
  EXPECT_EQ(fake.Log({FakeCallKind::WinExec}), std::vector<std::string>{WriteBackCall(kWriteBack)});
}

// The key names the slot: each of App1 to App9 writes back its own slot's
// paths and frees its own key, and touches no other record.
TEST_F(CompleteRequestTest, EachKeyNamesItsOwnSlot) {
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    SetUp();
    fake.ClearLog();
    for (int j = 1; j <= 9; ++j) std::strcpy(slotTable[j].watchClass, "123WParent");
    fake.openClasses = {"123WParent"};
    std::strcpy(slotTable[k].watchClass, "");
    std::string key = "App" + std::to_string(k);

    ASSERT_EQ(CompleteRequest(static_cast<UINT>(40 + k), key.c_str()), 1);
    std::string command = std::string(kWriteBackStart) + "\"" + slotTable[k].longPath + "\" " + slotTable[k].shortPath;
    EXPECT_THAT(fake.Log(), ElementsAre("GetModuleUsage(" + std::to_string(40 + k) + ")",
                                        "WritePrivateProfileString(\"Kel-Hub\", \"" + key + "\", \"\", \"KELHUB.INI\")",
                                        WriteBackCall(command)));
    for (int j = 1; j <= 9; ++j) {
      EXPECT_STREQ(slotTable[j].watchClass, j == k ? "" : "123WParent");
      std::string other = "App" + std::to_string(j);
      EXPECT_EQ(fake.Profile("KELHUB.INI", "Kel-Hub", other).empty(), j == k) << other;
    }
  }
}

// A key that names no slot (letter case counts) issues nothing.
TEST_F(CompleteRequestTest, UnknownKeyIssuesNothing) {
  for (const char* key : {"app3", "APP3", "App0", "App10", "App", "App3 ", "Kel-Hub", ""}) {
    SCOPED_TRACE(key);
    fake.ClearLog();
    EXPECT_EQ(CompleteRequest(43, key), 0);
    EXPECT_THAT(fake.Log(), ElementsAre("GetModuleUsage(43)"));
  }
  fake.ClearLog();
  EXPECT_EQ(CompleteRequest(43, nullptr), 0);
  EXPECT_THAT(fake.Log(), ElementsAre("GetModuleUsage(43)"));
  for (int k = 1; k <= 9; ++k) EXPECT_NE(fake.Profile("KELHUB.INI", "Kel-Hub", "App" + std::to_string(k)), "");
}

// A failed launch leaves an error code (below 32) as the instance; its module
// usage decides like any handle's, so with a usage of 0 the slot is freed in
// the same tick.
TEST_F(CompleteRequestTest, ErrorCodeInstanceEndsLikeAHandle) {
  fake.usage.clear();
  EXPECT_EQ(CompleteRequest(2, "App3"), 1);
  EXPECT_THAT(fake.Log(),
              ElementsAre("GetModuleUsage(2)", ::testing::HasSubstr("\"App3\""), WriteBackCall(kWriteBack)));
}

}  // namespace
