// Tests of the run-time error report: its exact bytes and exit status, for
// failures injected at the file seam at every checked step of loading and
// saving, and for files the line table cannot hold whole.
#include "slotfile/runerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/host/oserr.h"
#include "slotfile/linetable.h"
#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/failing_seam.h"
#include "tests/support/tempprefix.h"

namespace {

// Checks the report text and the number mapping directly, then the whole path from load to save in
// a forked child, since a reported error ends the process. The child clears the table, loads
// kelhub.ini, changes one key and saves. The parent compares the exit status, the captured output
// and the bytes of the file. Two parameter tables feed this path: one injects a fault at a chosen
// system call, the other supplies content or a change beyond the table's limits.
TEST(RuntimeErrorText, FillsTheTemplate) {
  EXPECT_EQ(runtimeErrorText(0, ErrorSite{0}).view(), "Runtime error     0 at 0000:0000.");
  EXPECT_EQ(runtimeErrorText(2, ErrorSite::LoadOpen).view(), "Runtime error     2 at 0001:0012.");
  EXPECT_EQ(runtimeErrorText(101, ErrorSite::SaveShortWrite).view(), "Runtime error   101 at 0001:0033.");
  // The number is right-aligned in five columns, and the site is printed as two upper-case hex
  // halves of four digits, high half first.
  EXPECT_EQ(runtimeErrorText(32879, ErrorSite{0xABCD1234}).view(), "Runtime error 32879 at ABCD:1234.");
  EXPECT_EQ(runtimeErrorText(65535, ErrorSite{0xFFFFFFFF}).view(), "Runtime error 65535 at FFFF:FFFF.");
}

TEST(RuntimeErrorNumber, MapsPlatformCodes) {
  EXPECT_EQ(runtimeErrorNumber(ERROR_OPEN_FAILED), 2);
  EXPECT_EQ(runtimeErrorNumber(ERROR_FILE_NOT_FOUND), 2);
  EXPECT_EQ(runtimeErrorNumber(ERROR_ACCESS_DENIED), 5);
  EXPECT_EQ(runtimeErrorNumber(ERROR_LOCK_VIOLATION), 33);
  EXPECT_EQ(runtimeErrorNumber(ERROR_INVALID_PARAMETER), 87);
  // Codes up to 87 pass unchanged; from 88 on 32768 is added, so 88 gives 32856 and disk full,
  // 112, gives 32880. ERROR_OPEN_FAILED is the exception and becomes 2.
  EXPECT_EQ(runtimeErrorNumber(88), 32856);
  EXPECT_EQ(runtimeErrorNumber(ERROR_BUFFER_OVERFLOW), 32879);
  EXPECT_EQ(runtimeErrorNumber(ERROR_DISK_FULL), 32880);
}

struct FailCase {
  const char* name;
  bool whileSaving;  // the failure hits saveTable (else loadTable)
  SeamFault fault;
  // Equals the low eight bits of the reported number: 32880 is 128 * 256 + 112, so the parent sees
  // 112.
  int status;
  const char* report;
};

class InjectedFailure : public ::testing::TestWithParam<FailCase> {};

const char kSlots[] = "[Kel-Hub]\r\nApp1=C:\\A.EXE x.txt\r\nApp2=\r\nPause=1\r\n";

TEST_P(InjectedFailure, ReportsAndLeavesFileWhole) {
  const FailCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "kelhub.ini", kSlots);
  ForkResult r = RunForked([&] {
    // Only the child changes directory, so the bare file name below resolves inside the temporary
    // directory.
    ScopedCwd cwd(dir.path());
    FailingSeam seam;
    // A save case must load undisturbed, so its fault is armed only after loadTable. A load case
    // ends inside loadTable and never gets to the second Arm.
    if (!c.whileSaving) seam.Arm(c.fault);
    clearTable();
    loadTable("kelhub.ini");
    seam.Arm(c.fault);
    // Changes a value the file holds as empty, so a save that went through would show in the byte
    // comparison below.
    keyValue("App2", "C:\\B.EXE y.txt");
    saveTable();
    std::_Exit(99);  // not reached when the failure is reported
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.report);
  EXPECT_EQ(ReadWholeFile(dir / "kelhub.ini"), kSlots);
  // Nothing is left beside the file but its lock.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file is expected even when the load's open fails, so it exists by then. A leftover
  // temporary file would appear as an extra name.
  EXPECT_EQ(names, (std::vector<std::string>{"kelhub.ini", "kelhub.ini.lock"}));
}

// The third fault field makes the write short, which is reported as 101 instead of the 112 that
// ENOSPC gives elsewhere.
INSTANTIATE_TEST_SUITE_P(
    EveryCheckedStep, InjectedFailure,
    ::testing::Values(
        FailCase{"LoadOpen", false, {SeamCall::Open, EACCES}, 5, "Runtime error     5 at 0001:0012."},
        FailCase{"LoadRead", false, {SeamCall::Read, EIO}, 31, "Runtime error    31 at 0001:0013."},
        FailCase{"LoadClose", false, {SeamCall::Close, EIO}, 31, "Runtime error    31 at 0001:0014."},
        FailCase{"SaveOpen", true, {SeamCall::Open, ENOSPC}, 112, "Runtime error 32880 at 0001:0031."},
        FailCase{"SaveWrite", true, {SeamCall::Write, EIO}, 31, "Runtime error    31 at 0001:0032."},
        FailCase{"SaveShortWrite", true, {SeamCall::Write, ENOSPC, true}, 101, "Runtime error   101 at 0001:0033."},
        FailCase{"SavePosition", true, {SeamCall::Lseek, EIO}, 31, "Runtime error    31 at 0001:0035."},
        FailCase{"SaveSize", true, {SeamCall::Ftruncate, EFBIG}, 31, "Runtime error    31 at 0001:0036."},
        FailCase{"SaveFlush", true, {SeamCall::Fsync, EIO}, 31, "Runtime error    31 at 0001:0037."},
        FailCase{"SaveClose", true, {SeamCall::Close, EIO}, 31, "Runtime error    31 at 0001:0034."},
        FailCase{"SaveRename", true, {SeamCall::Rename, EACCES}, 5, "Runtime error     5 at 0001:0038."}),
    CaseName());

// A file the table cannot hold whole, or a change it could not write back
// whole: error 111, reported as 32879, and the file untouched.
struct CapacityCase {
  const char* name;
  std::string content;
  std::string key, value;  // a keyValue call between load and save
  const char* report;
};

class Capacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(Capacity, RefusesWith111) {
  const CapacityCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "kelhub.ini", c.content);
  ForkResult r = RunForked([&] {
    ScopedCwd cwd(dir.path());
    clearTable();
    loadTable("kelhub.ini");
    // The site in the report tells how far the child came: 0015 ends in loadTable, 0020 here, 0030
    // in saveTable.
    keyValue(c.key, c.value);
    saveTable();
    std::_Exit(99);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.out, c.report);
  EXPECT_EQ(ReadWholeFile(dir / "kelhub.ini"), c.content);
}

std::string Lines(std::size_t n, const std::string& line) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += line;
  return s;
}

// "App1=" and 1020 more characters make a line of 1025, which is refused. A thousand rows load but
// leave no room for App1. With 999 rows and one blank line the row still fits the table, and the
// save refuses the 1001st line. The 906-character comment line loads, but 200 more characters do
// not fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Capacity,
    ::testing::Values(
        CapacityCase{"LineTooLong", "App1=" + std::string(1020, 'x') + "\r\n", "App1", "",
                     "Runtime error 32879 at 0001:0015."},
        CapacityCase{"LineTooLongInKeptPart", "App1=\r\n\r\n" + std::string(1025, 'x'), "App1", "",
                     "Runtime error 32879 at 0001:0015."},
        CapacityCase{"TooManyLines", Lines(1001, "a=b\r\n"), "App1", "", "Runtime error 32879 at 0001:0015."},
        CapacityCase{"TooManyLinesWithKeptPart", Lines(500, "a=b\r\n") + Lines(501, "\r\n"), "App1", "",
                     "Runtime error 32879 at 0001:0015."},
        CapacityCase{"NoRoomForAddedRow", Lines(1000, "a=b\r\n"), "App1", "", "Runtime error 32879 at 0001:0020."},
        CapacityCase{"AddedRowWouldPassTheLineLimit", Lines(999, "a=b\r\n") + "\r\n", "App1", "",
                     "Runtime error 32879 at 0001:0030."},
        CapacityCase{"SetValueMakesLineTooLong", "; App1" + std::string(900, 'c') + "\r\n", "App1",
                     std::string(200, 'v'), "Runtime error 32879 at 0001:0030."}),
    CaseName());

TEST(RuntimeError, MissingFileIsError2) {
  TempDir dir;
  ForkResult r = RunForked([&] {
    ScopedCwd cwd(dir.path());
    clearTable();
    loadTable("kelhub.ini");
    std::_Exit(99);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.substr(0, 23), "Runtime error     2 at ");
  // The site is left open: 23 characters of prefix, nine of site and the full stop make 33.
  EXPECT_EQ(r.out.size(), 33u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no lock file left behind for a missing file
}

}  // namespace
