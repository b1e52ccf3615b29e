// Tests of the window registry and FindWindow: entries of this process and
// of other processes, processes that end (reaped or not) and process ids
// taken over by another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "platform/win16/internal/winregistry.h"
#include "platform/win16/win16.h"
#include "tests/support/casename.h"
#include "tests/support/winprefix.h"

namespace {

// Tests FindWindow against entry files in the run/windows folder of a temporary prefix. An entry
// is named class, dot, process id and holds the owner's start time; it counts as a window only
// while that same process is alive. Entries come from this process through RegistryAddWindow, from
// a helper program run as a child, or from files written by hand. The fixture keeps the id of each
// child it starts, kills and reaps them at teardown, and a test that reaps one itself clears the
// list.
const std::string kPrograms = KEL_TEST_PROGRAMS_DIR;

class WindowRegistryTest : public ::testing::Test {
 protected:
  // The ids in children_ must still be unreaped here: once a child is reaped its id may belong to
  // another process, and SIGKILL would hit that one.
  void TearDown() override {
    RegistryRemoveAllOwn();
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string registryDir() const { return prefix_.root() + "/run/windows"; }
  // The class must be spelled as it was when first entered, in UTF-8, because the file name keeps
  // that spelling.
  std::string ownEntry(const std::string& utf8Class) const {
    return registryDir() + "/" + utf8Class + "." + std::to_string(getpid());
  }
  // A program that enters windows of the given classes and then waits.
  pid_t startOwner(const std::vector<std::string>& classes) {
    // Numbered by the children started so far (ready0, ready1), so a second owner is not taken as
    // ready because of the first one's file.
    std::string ready = prefix_.base() + "/ready" + std::to_string(children_.size());
    std::vector<std::string> argv = {"wx_winowner", ready};
    argv.insert(argv.end(), classes.begin(), classes.end());
    pid_t pid = StartChild(kPrograms + "/wx_winowner", argv);
    children_.push_back(pid);
    // The id is stored before this wait, so teardown ends the child even if it never gets ready.
    // Once the file is there, the caller can expect the classes to be entered.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(ready); })) << "the window owner did not get ready";
    return pid;
  }
  // A live process of which the test knows the id: one whose id another
  // entry may name.
  pid_t startSleeper() {
    pid_t pid = StartChild(kPrograms + "/wx_sleeper", {"wx_sleeper", "30"});
    children_.push_back(pid);
    return pid;
  }
  // Writes the content as given, malformed or not. The folders are made here because a test may
  // call this before any window was entered.
  void writeEntry(const std::string& name, const std::string& content) {
    MakeDirs(prefix_.root() + "/run");
    MakeDirs(registryDir());
    WriteFile(registryDir() + "/" + name, content);
  }

  TempWinPrefix prefix_;
  std::vector<pid_t> children_;
};

TEST_F(WindowRegistryTest, OwnWindowIsEnteredWithStartTimeAndFoundInAnyCase) {
  ASSERT_TRUE(RegistryAddWindow("KELHubClass"));
  EXPECT_EQ(ReadWholeFile(ownEntry("KELHubClass")), std::to_string(ProcessStartTime(getpid())));
  EXPECT_NE(FindWindow("KELHubClass", nullptr), 0);
  EXPECT_NE(FindWindow("kelhubclass", nullptr), 0);
  EXPECT_NE(FindWindow("KELHUBCLASS", nullptr), 0);
  // One letter short: the whole class name must match, not just its beginning.
  EXPECT_EQ(FindWindow("KELHubClas", nullptr), 0);
  EXPECT_EQ(FindWindow("OtherClass", nullptr), 0);
  EXPECT_EQ(FindWindow("", nullptr), 0);
  EXPECT_EQ(FindWindow(nullptr, nullptr), 0);

  // Removal ignores case too, although the file carries the spelling of the add.
  RegistryRemoveWindow("kelhubCLASS");
  EXPECT_FALSE(FileExists(ownEntry("KELHubClass")));
  EXPECT_EQ(FindWindow("KELHubClass", nullptr), 0);
}

// Windows are counted per class without regard to case: two adds make 2, the first removal leaves
// 1 and the entry, the second takes it away.
TEST_F(WindowRegistryTest, EntryStaysUntilTheLastWindowOfItsClassGoes) {
  ASSERT_TRUE(RegistryAddWindow("123WParent"));
  ASSERT_TRUE(RegistryAddWindow("123wparent"));
  RegistryRemoveWindow("123WParent");
  EXPECT_NE(FindWindow("123WParent", nullptr), 0);
  RegistryRemoveWindow("123WParent");
  EXPECT_EQ(FindWindow("123WParent", nullptr), 0);
}

TEST_F(WindowRegistryTest, RemoveAllOwnLeavesOtherProcessesEntries) {
  ASSERT_TRUE(RegistryAddWindow("One"));
  ASSERT_TRUE(RegistryAddWindow("Two"));
  pid_t other = startOwner({"Three"});
  RegistryRemoveAllOwn();
  EXPECT_EQ(FindWindow("One", nullptr), 0);
  EXPECT_EQ(FindWindow("Two", nullptr), 0);
  EXPECT_NE(FindWindow("Three", nullptr), 0);
  EXPECT_TRUE(FileExists(registryDir() + "/Three." + std::to_string(other)));
}

TEST_F(WindowRegistryTest, ClassNamesAreWindows1252AndCompareByItsLetterPairs) {
  // The byte E4 becomes C3 A4 in the UTF-8 file name. C4 is its capital and matches; a plain A is
  // another letter and does not.
  ASSERT_TRUE(RegistryAddWindow("Kl\xE4sse"));  // "Klässe"
  EXPECT_TRUE(FileExists(ownEntry("Kl\xC3\xA4sse")));
  EXPECT_NE(FindWindow("KL\xC4SSE", nullptr), 0);  // "KLÄSSE"
  EXPECT_EQ(FindWindow("KLASSE", nullptr), 0);
}

TEST_F(WindowRegistryTest, ClassThatCannotNameAFileIsRefused) {
  EXPECT_FALSE(RegistryAddWindow("a/b"));
  EXPECT_FALSE(RegistryAddWindow(""));
  // With 300 characters the entry would exceed the 255 bytes Linux file systems commonly allow for
  // a name.
  EXPECT_FALSE(RegistryAddWindow(std::string(300, 'x').c_str()));
  EXPECT_EQ(FindWindow("a/b", nullptr), 0);
}

TEST_F(WindowRegistryTest, SeesAnotherProcessWindowUntilItEndsReapedOrNot) {
  pid_t owner = startOwner({"VISIOA"});
  EXPECT_NE(FindWindow("visioa", nullptr), 0);

  ASSERT_EQ(kill(owner, SIGKILL), 0);
  // A killed child stays a zombie until it is reaped, and its id and start time still exist.
  // Matching those two alone would find the window, so the process state has to count as well.
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(owner) == 'Z'; }));
  // The entry is still there, but its owner has ended.
  EXPECT_TRUE(FileExists(registryDir() + "/VISIOA." + std::to_string(owner)));
  EXPECT_EQ(FindWindow("VISIOA", nullptr), 0);

  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  children_.clear();
  EXPECT_EQ(FindWindow("VISIOA", nullptr), 0);
}

TEST_F(WindowRegistryTest, OwnerThatClosesRemovesItsEntry) {
  pid_t owner = startOwner({"VISIOA"});
  // SIGTERM, unlike SIGKILL, can be caught, so the owner gets the chance to clean up. Exit status
  // 0 shows that it ended by itself and not by the signal.
  ASSERT_EQ(kill(owner, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  children_.clear();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(FileExists(registryDir() + "/VISIOA." + std::to_string(owner)));
}

// An entry made by hand, as a test or another tool of the system makes one.
struct HandEntryCase {
  const char* name;
  long long startDelta;  // added to the live process's real start time
  const char* suffix;    // behind the decimal start time
  bool found;
};

// GoogleTest picks this up to print a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const HandEntryCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HandEntryTest : public WindowRegistryTest, public ::testing::WithParamInterface<HandEntryCase> {};

TEST_P(HandEntryTest, WindowCountsOnlyWithItsOwnersStartTime) {
  const HandEntryCase& c = GetParam();
  pid_t pid = startSleeper();
  long long start = -1;
  // The child may not be visible yet, so this polls until a start time can be read; a negative
  // value means not yet.
  ASSERT_TRUE(WaitUntil([&] { return (start = ProcessStartTime(pid)) >= 0; }));
  // For a start time of 5000 the cases write 5000, 5000 with a line break, 4999, 5001 and 5000x;
  // only the first two name the live process.
  writeEntry("Watched." + std::to_string(pid), std::to_string(start + c.startDelta) + c.suffix);
  EXPECT_EQ(FindWindow("WATCHED", nullptr) != 0, c.found) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Entries, HandEntryTest,
                         ::testing::Values(HandEntryCase{"ItsStartTime", 0, "", true},
                                           HandEntryCase{"ItsStartTimeAndALineBreak", 0, "\n", true},
                                           HandEntryCase{"EarlierProcessWithTheSameId", -1, "", false},
                                           HandEntryCase{"LaterStartTime", 1, "", false},
                                           HandEntryCase{"JunkBehindTheNumber", 0, "x", false}),
                         CaseName());

TEST_F(WindowRegistryTest, MalformedOrOrphanEntriesAreNoWindows) {
  // This id is above the highest Linux gives out, 4194304. The next three names have no id, an
  // empty id and a leading dot.
  writeEntry("Ghost.99999999", "1");
  writeEntry("Ghost", "1");
  writeEntry("Ghost.", "1");
  writeEntry(".Ghost.1", "1");
  pid_t pid = startSleeper();
  // The process is alive, so only the missing start time can rule this entry out.
  writeEntry("Empty." + std::to_string(pid), "");
  EXPECT_EQ(FindWindow("Ghost", nullptr), 0);
  EXPECT_EQ(FindWindow("Empty", nullptr), 0);
}

TEST_F(WindowRegistryTest, NoRegistryDirectoryMeansNoWindow) { EXPECT_EQ(FindWindow("Anything", nullptr), 0); }

}  // namespace
