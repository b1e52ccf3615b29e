// Tests of the profile calls (GetPrivateProfileString and
// WritePrivateProfileString) against real files in a temporary prefix, and of
// their share in the slot file lock with other writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/prefix.h"
#include "platform/host/slotlock.h"
#include "platform/win16/profile.h"
#include "platform/win16/win16.h"
#include "tests/support/childrun.h"
#include "tests/support/failing_seam.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;

namespace {

// A slot file as kel and kelr leave it: CR LF after every line, trimmed.
const std::string kKelFile =
    "[Kel-Hub]\r\n"
    "App1=\r\n"
    "App2=C:\\APPS\\EDIT.EXE \"E:\\Docs\\Long name.txt\"\r\n"
    "App3=\r\nApp4=\r\nApp5=\r\nApp6=\r\nApp7=\r\nApp8=\r\nApp9=\r\n"
    "Pause=1\r\n"
    "DmnTimeout=60\r\n";

// Waits for a child, at most limitSeconds; kills it when it takes longer.
// Answers its exit status, or -1 when it did not end normally.
int WaitChild(pid_t pid, int limitSeconds = 60) {
  // The steady clock is used since the limit must not move when the system's wall clock is set
  // during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid answer 0 while the child still runs, so the loop keeps control and can
    // look at the deadline between naps of 5 ms.
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child killed by a signal has no exit status, so it answers -1 like a timeout; callers that
    // expect 0 fail on both.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child, which
      // would otherwise stay a zombie until the test program ends.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// GoogleTest builds a new fixture for each test, so every test below starts with its own prefix
// and no slot file. Tests reach that file both by host path (ini_) and by its bare name through
// the profile calls, which shows that the two lead to the same file.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { prefix_.MakeDriveC(); }

  // Reads section/key of KELHUB.INI through the call; *ret gets its answer.
  std::string Read(const char* section, const char* key, const char* def = nullptr, int size = 256,
                   int* ret = nullptr) {
    // Eight bytes more than the call is told of, all 0x7F: with size 4 the call may use buf[0] to
    // buf[3], and buf[4] must still be 0x7F afterwards.
    std::vector<char> buf(static_cast<std::size_t>(size) + 8, '\x7f');
    int n = GetPrivateProfileString(section, key, def, buf.data(), size, "KELHUB.INI");
    if (ret) *ret = n;
    EXPECT_GE(n, 0);
    // The answer leaves out the closing zero, so it is at most size - 1. A size of 0 could not
    // pass here; that case calls the profile function directly in a test of its own.
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[static_cast<std::size_t>(n)], '\0');
    EXPECT_EQ(buf[static_cast<std::size_t>(size)], '\x7f') << "wrote past the buffer";
    // Built from the answered length and not up to the first zero, so a list of keys or a value
    // that holds a zero byte comes back whole.
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }

  TempPrefix prefix_;
  // The three paths are derived from prefix_, and members are initialised in the order they are
  // declared, so prefix_ must stay above them.
  const fs::path root_ = prefix_.dir();
  const fs::path win_ = root_ / "drive_c" / "windows";
  const fs::path ini_ = win_ / "KELHUB.INI";
};

// --- Reading ---------------------------------------------------------------

struct ReadCase {
  const char* what;
  std::string file;
  const char* section;
  const char* key;
  // With nullptr here a section or key that is not found reads as an empty string.
  const char* def;
  // The buffer size given to the call, closing zero included: size 4 leaves room for three
  // characters, so "abcdef" reads as "abc".
  int size;
  std::string expected;
};

TEST_F(ProfileTest, ReadsByWindowsRules) {
  // Names match without regard to case, so [KEL-HUB] counts as a second [Kel-Hub]. App1 must come
  // from the first one, and App2, found just in the second, must read as the default.
  const std::string dupSections =
      "[Kel-Hub]\r\nApp1=first\r\n[Other]\r\nApp1=other\r\n[KEL-HUB]\r\nApp1=second\r\nApp2=late\r\n";
  // A \x escape in a literal swallows every hex digit that follows it. The 1252 names here work
  // because the next character is r, R, t or T; a letter from A to F would need the literal split
  // in two.
  const ReadCase cases[] = {
      {"kel file, request", kKelFile, "Kel-Hub", "App2", nullptr, 256,
       "C:\\APPS\\EDIT.EXE \"E:\\Docs\\Long name.txt\""},
      {"kel file, empty slot reads empty, not the default", kKelFile, "Kel-Hub", "App1", "dflt", 256, ""},
      {"kel file, setting", kKelFile, "Kel-Hub", "DmnTimeout", nullptr, 128, "60"},
      {"CR-only line ends", "[Kel-Hub]\rApp1=a\rApp2=b\r", "Kel-Hub", "App2", nullptr, 256, "b"},
      {"LF-only line ends", "[Kel-Hub]\nApp1=a\nApp2=b\n", "Kel-Hub", "App2", nullptr, 256, "b"},
      {"mixed line ends and empty lines", "[Kel-Hub]\r\r\nApp1=a\n\rApp2=b\r\nApp3=c", "Kel-Hub", "App3", nullptr, 256,
       "c"},
      {"no final line end", "[Kel-Hub]\r\nPause=5", "Kel-Hub", "Pause", nullptr, 128, "5"},
      {"names match without regard to case", "[kel-hub]\r\napp1=v\r\n", "KEL-HUB", "App1", nullptr, 256, "v"},
      {"1252 letter pairs match", "[\xC4rger]\r\n\xE9t\xE9=v\r\n", "\xE4RGER", "\xC9T\xC9", nullptr, 256, "v"},
      {"blanks around everything dropped", " \t[ \tKel-Hub \t] \r\n \t App1 \t= \t v  w \t\r\n", "Kel-Hub", "App1",
       nullptr, 256, "v  w"},
      {"double quote pair removed", "[Kel-Hub]\r\nApp1= \"  x y  \" \r\n", "Kel-Hub", "App1", nullptr, 256, "  x y  "},
      {"single quote pair removed", "[Kel-Hub]\r\nApp1='q'\r\n", "Kel-Hub", "App1", nullptr, 256, "q"},
      {"unmatched quotes kept", "[Kel-Hub]\r\nApp1=\"q'\r\n", "Kel-Hub", "App1", nullptr, 256, "\"q'"},
      {"a lone quote kept", "[Kel-Hub]\r\nApp1=\"\r\n", "Kel-Hub", "App1", nullptr, 256, "\""},
      {"empty quotes read empty", "[Kel-Hub]\r\nApp1=\"\"\r\n", "Kel-Hub", "App1", "d", 256, ""},
      {"inner quotes kept", "[Kel-Hub]\r\nApp1=a \"b c\"\r\n", "Kel-Hub", "App1", nullptr, 256, "a \"b c\""},
      {"value holding '='", "[Kel-Hub]\r\nApp1=a=b\r\n", "Kel-Hub", "App1", nullptr, 256, "a=b"},
      {"comment is no key", "[Kel-Hub]\r\n;App1=c\r\n  ;App1=d\r\nApp1=v\r\n", "Kel-Hub", "App1", nullptr, 256, "v"},
      {"line without '=' is no key", "[Kel-Hub]\r\nApp1\r\nApp1 x\r\nApp1=v\r\n", "Kel-Hub", "App1", nullptr, 256, "v"},
      {"only a line without '=': default", "[Kel-Hub]\r\nApp1\r\n", "Kel-Hub", "App1", "dflt", 256, "dflt"},
      {"keys before the first section unreachable", "App1=junk\r\n[Kel-Hub]\r\nApp2=x\r\n", "Kel-Hub", "App1", "dflt",
       256, "dflt"},
      {"junk before the first section", "garbage\r\n\x01\x02=\x03\r\n;c\r\n[Kel-Hub]\r\nApp1=v\r\n", "Kel-Hub", "App1",
       nullptr, 256, "v"},
      {"first section wins", dupSections, "Kel-Hub", "App1", nullptr, 256, "first"},
      {"a later section of the same name is not searched", dupSections, "Kel-Hub", "App2", "dflt", 256, "dflt"},
      {"key of another section not found", "[Other]\r\nApp1=x\r\n[Kel-Hub]\r\nApp2=y\r\n", "Kel-Hub", "App1", "dflt",
       256, "dflt"},
      {"first key wins", "[Kel-Hub]\r\nApp1=a\r\nAPP1=b\r\n", "Kel-Hub", "App1", nullptr, 256, "a"},
      {"text after the section's ']' ignored", "[Kel-Hub] ; note\r\nApp1=v\r\n", "Kel-Hub", "App1", nullptr, 256, "v"},
      {"missing section: default", kKelFile, "Other", "App1", "dflt", 256, "dflt"},
      {"missing key: default", kKelFile, "Kel-Hub", "App10", "dflt", 256, "dflt"},
      {"missing key, no default: empty", kKelFile, "Kel-Hub", "App10", nullptr, 256, ""},
      {"value cut to the buffer", "[Kel-Hub]\r\nApp1=abcdef\r\n", "Kel-Hub", "App1", nullptr, 4, "abc"},
      {"value cut to a one-byte buffer", "[Kel-Hub]\r\nApp1=abcdef\r\n", "Kel-Hub", "App1", nullptr, 1, ""},
      {"value exactly filling the buffer", "[Kel-Hub]\r\nApp1=abc\r\n", "Kel-Hub", "App1", nullptr, 4, "abc"},
      {"default cut to the buffer", kKelFile, "Kel-Hub", "Nope", "default", 3, "de"},
      {"a 255-character request fits 256 bytes", "[Kel-Hub]\r\nApp1=" + std::string(255, 'r') + "\r\n", "Kel-Hub",
       "App1", nullptr, 256, std::string(255, 'r')},
      {"a 256-character value is cut to 255", "[Kel-Hub]\r\nApp1=" + std::string(256, 'r') + "\r\n", "Kel-Hub", "App1",
       nullptr, 256, std::string(255, 'r')},
      {"empty file: default", "", "Kel-Hub", "App1", "dflt", 256, "dflt"},
  };
  // All cases share one file name, so each pass also relies on the profile layer noticing that the
  // file was rewritten since the pass before.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(ini_, c.file);
    int ret = -1;
    EXPECT_EQ(Read(c.section, c.key, c.def, c.size, &ret), c.expected);
    // The answer is the length after cutting, not the length of the stored value: "abcdef" read
    // into 4 bytes answers 3.
    EXPECT_EQ(ret, static_cast<int>(c.expected.size()));
    EXPECT_EQ(ReadWholeFile(ini_), c.file) << "a read changed the file";
  }
}

TEST_F(ProfileTest, MissingFileReadsDefaultAndIsNotMade) {
  EXPECT_EQ(Read("Kel-Hub", "App1", "dflt"), "dflt");
  EXPECT_EQ(Read("Kel-Hub", "App1"), "");
  // Reading must have no side effect: a slot file made by a read would hide that none was set up.
  EXPECT_FALSE(fs::exists(ini_));
}

TEST_F(ProfileTest, NoBufferOrNoRoomWritesNothing) {
  WriteFile(ini_, kKelFile);
  // Filled with a visible letter, since with size 0 there is no room even for the closing zero and
  // buf[0] has to stay as it was.
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetPrivateProfileString("Kel-Hub", "Pause", nullptr, buf, 0, "KELHUB.INI"), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(GetPrivateProfileString("Kel-Hub", "Pause", nullptr, nullptr, 10, "KELHUB.INI"), 0);
}

TEST_F(ProfileTest, NoKeyListsTheSectionsKeys) {
  WriteFile(ini_, "[A]\r\nx=1\r\n;c=2\r\n Yy = 3\r\n[B]\r\nz=4\r\n");
  // The names stand one after the other, each closed by a zero, with one more zero at the end. The
  // length 6 is given because the string holds zeros. The commented ;c=2 is no key, and the blanks
  // around Yy are dropped.
  const std::string all("x\0Yy\0\0", 6);
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  // Six bytes are written (x, 0, Y, y, 0, 0) and five are answered: the last zero is not counted.
  EXPECT_EQ(GetPrivateProfileString("A", nullptr, "d", buf, 32, "KELHUB.INI"), 5);
  EXPECT_EQ(std::string(buf, 6), all);
  // Cut: the list ends in two zeros and the answer is size - 2.
  std::memset(buf, '#', sizeof buf);
  // Size 5 holds x, 0, Y, 0, 0, so Yy loses its second letter and the answer is 5 - 2 = 3. The
  // sixth byte compared below is still '#', which shows that nothing went past the given size.
  EXPECT_EQ(GetPrivateProfileString("A", nullptr, "d", buf, 5, "KELHUB.INI"), 3);
  EXPECT_EQ(std::string(buf, 6), std::string("x\0Y\0\0#", 6));
  // No such section: the default.
  EXPECT_EQ(GetPrivateProfileString("C", nullptr, "d", buf, 32, "KELHUB.INI"), 1);
  EXPECT_STREQ(buf, "d");
}

// --- Writing ---------------------------------------------------------------

struct WriteCase {
  const char* what;
  // When false the call starts without a file, and the file field is not used.
  bool exists;
  std::string file;
  const char* section;
  // nullptr here asks for the whole section to be deleted, while nullptr in text deletes one key's
  // line; an empty text keeps the line and empties its value.
  const char* key;
  const char* text;
  std::string expected;
};

TEST_F(ProfileTest, WritesChangeOnlyWhatTheyMust) {
  // Replaces everything from "App2=C:" up to the line end before App3 by "App2=", so the expected
  // text differs from kKelFile in that one value and keeps the CR LF.
  std::string kelServed = kKelFile;
  kelServed.replace(kelServed.find("App2=C:"), kelServed.find("\r\nApp3") - kelServed.find("App2=C:"), "App2=");
  // The expected texts hold two rules together: lines that are not touched keep their own line
  // ends, and a line that is written gets CR LF whatever the rest uses. So emptying App1 in an
  // LF-only file gives "App1=\r\n" followed by the old "App2=y\n". A last line without an end gets
  // one before anything is added behind it.
  const WriteCase cases[] = {
      {"daemon empties a served slot of a kel file", true, kKelFile, "Kel-Hub", "App2", "", kelServed},
      {"LF-only file: only the key's line changes", true, "[Kel-Hub]\nApp1=x\nApp2=y\n", "Kel-Hub", "App1", "",
       "[Kel-Hub]\nApp1=\r\nApp2=y\n"},
      {"CR-only file without a final line end", true, "[Kel-Hub]\rApp1=x\rApp2=y", "Kel-Hub", "App2", "z",
       "[Kel-Hub]\rApp1=x\rApp2=z\r\n"},
      {"key as spelled in the file, blanks dropped", true, "[kel-hub]\r\n  aPP1 = old \r\nApp2=k\r\n", "Kel-Hub",
       "App1", "new", "[kel-hub]\r\naPP1=new\r\nApp2=k\r\n"},
      {"a shorter line behind leading blanks", true, "[S]\r\n          k=long value here\r\n", "S", "K", "v",
       "[S]\r\nk=v\r\n"},
      {"missing key added at the end of its section", true, "[Kel-Hub]\r\nApp1=a\r\n\r\n[Other]\r\nx=1\r\n", "Kel-Hub",
       "App2", "b", "[Kel-Hub]\r\nApp1=a\r\nApp2=b\r\n\r\n[Other]\r\nx=1\r\n"},
      {"missing key behind a section's comment", true, "[A]\r\nx=1\r\n;c\r\n[B]\n", "A", "y", "2",
       "[A]\r\nx=1\r\n;c\r\ny=2\r\n[B]\n"},
      {"missing key in a section holding only its line", true, "[A]\n[B]\n", "A", "y", "2", "[A]\ny=2\r\n[B]\n"},
      {"missing key, last line without its end", true, "[Kel-Hub]\r\nApp1=a", "Kel-Hub", "App2", "b",
       "[Kel-Hub]\r\nApp1=a\r\nApp2=b\r\n"},
      {"missing section added at the end", true, "[Other]\nx=1", "Kel-Hub", "App1", "v",
       "[Other]\nx=1\r\n[Kel-Hub]\r\nApp1=v\r\n"},
      {"missing file made", false, "", "Kel-Hub", "App1", "v", "[Kel-Hub]\r\nApp1=v\r\n"},
      {"empty file", true, "", "Kel-Hub", "App1", "", "[Kel-Hub]\r\nApp1=\r\n"},
      {"first of duplicate sections written", true, "[S]\r\na=1\r\n[S]\r\nb=2\r\n", "S", "b", "3",
       "[S]\r\na=1\r\nb=3\r\n[S]\r\nb=2\r\n"},
      {"first of duplicate keys written", true, "[S]\r\nk=1\r\nk=2\r\n", "S", "k", "3", "[S]\r\nk=3\r\nk=2\r\n"},
      {"a comment is not the key", true, "[S]\r\n;k=1\r\n", "S", "k", "2", "[S]\r\n;k=1\r\nk=2\r\n"},
      {"a key before the first section stays", true, "k=junk\r\n[S]\r\n", "S", "k", "v", "k=junk\r\n[S]\r\nk=v\r\n"},
      {"text stored as given, read by the reading rules", true, "[S]\r\n", "S", "k", " \"q\" ", "[S]\r\nk= \"q\" \r\n"},
      {"nullptr text deletes the key's line", true, "[S]\r\na=1\r\nk=2\n[T]\r\nk=3\r\n", "S", "K", nullptr,
       "[S]\r\na=1\r\n[T]\r\nk=3\r\n"},
      {"nullptr key deletes the section", true, "[S]\r\na=1\r\n[T]\r\nb=2\r\n[S]\r\nc=3\r\n", "s", nullptr, nullptr,
       "[T]\r\nb=2\r\n[S]\r\nc=3\r\n"},
      {"deleting a missing key changes nothing", true, "[S]\na=1", "S", "k", nullptr, "[S]\na=1"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the file of the case before, so that a case with exists false really starts
    // without one; removing a file that is not there is no error.
    fs::remove(ini_);
    if (c.exists) WriteFile(ini_, c.file);
    EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.text, "KELHUB.INI"), TRUE);
    EXPECT_EQ(ReadWholeFile(ini_), c.expected);
    // What was written reads back (a text with blanks around it reads trimmed).
    if (c.key && c.text && c.text[0] != ' ') {
      // Asks with a default of "missing", so an emptied key, which must read as "", cannot be
      // confused with a key that was not stored.
      EXPECT_EQ(Read(c.section, c.key, "missing"), c.text);
    }
  }
  // The text goes to the file with its blanks and quotes, k= "q" with a blank at the end. Reading
  // trims the blanks first and then takes off the quote pair, which leaves q.
  fs::remove(ini_);
  EXPECT_EQ(WritePrivateProfileString("S", "k", " \"q\" ", "KELHUB.INI"), TRUE);
  EXPECT_EQ(Read("S", "k"), "q");
}

TEST_F(ProfileTest, DeletingAMissingSectionOrKeyMakesNoFile) {
  // There is nothing to delete, which counts as success: the state asked for is already there.
  EXPECT_EQ(WritePrivateProfileString("S", "k", nullptr, "KELHUB.INI"), TRUE);
  EXPECT_EQ(WritePrivateProfileString("S", nullptr, nullptr, "KELHUB.INI"), TRUE);
  EXPECT_FALSE(fs::exists(ini_));
}

// kKelFile already has an empty App1, so this write has nothing to change. A changing write puts a
// new file in place, with a new inode, as the test of kept permissions shows; an equal inode
// therefore means that no replacement took place.
TEST_F(ProfileTest, WritingTheSameValueLeavesTheFileAlone) {
  WriteFile(ini_, kKelFile);
  struct stat before {};
  ASSERT_EQ(stat(ini_.c_str(), &before), 0);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App1", "", "KELHUB.INI"), TRUE);
  struct stat after {};
  ASSERT_EQ(stat(ini_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadWholeFile(ini_), kKelFile);
}

// The slot file is read line by line, so a line end inside a value would turn the rest of it into
// a line of its own: the first text here would fill slot App5 as well. The same holds for key and
// section names, where it could open another section. The call answers FALSE and the file keeps
// every byte.
TEST_F(ProfileTest, LineEndsInsideNamesOrTextAreRefused) {
  WriteFile(ini_, kKelFile);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App1", "x\r\nApp5=planted", "KELHUB.INI"), FALSE);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App1", "x\rApp5=planted", "KELHUB.INI"), FALSE);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App1\nApp5", "x", "KELHUB.INI"), FALSE);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub]\n[X", "App1", "x", "KELHUB.INI"), FALSE);
  EXPECT_EQ(ReadWholeFile(ini_), kKelFile);
}

TEST_F(ProfileTest, WriteReplacesTheFileAndKeepsItsPermissions) {
  WriteFile(ini_, kKelFile);
  // Set with chmod, which the umask does not cut. A replacement file starts with a mode of its
  // own, so the old one has to be carried over.
  ASSERT_EQ(chmod(ini_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(ini_.c_str(), &before), 0);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App2", "", "KELHUB.INI"), TRUE);
  struct stat after {};
  ASSERT_EQ(stat(ini_.c_str(), &after), 0);
  // The new file exists beside the old one until it is renamed over it, so the two cannot share an
  // inode number.
  EXPECT_NE(before.st_ino, after.st_ino) << "rewritten in place, not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Nothing left beside it but the lock file.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(win_)) names.insert(e.path().filename().string());
  // The lock file stays behind after the write and belongs in the expected set; a temporary file
  // of the replacement does not.
  EXPECT_EQ(names, (std::set<std::string>{"KELHUB.INI", "KELHUB.INI.lock"}));
}

// --- File names ----------------------------------------------------------

TEST_F(ProfileTest, BareNameFindsTheFileWhateverItsCase) {
  // Host names are compared by case, so kelhub.ini and KELHUB.INI would be two files. The call has
  // to look for a name that matches in any case before it makes one.
  fs::path lower = win_ / "kelhub.ini";
  WriteFile(lower, kKelFile);
  EXPECT_EQ(Read("Kel-Hub", "Pause"), "1");
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App2", "", "KELHUB.INI"), TRUE);
  EXPECT_FALSE(fs::exists(ini_)) << "made a second file beside kelhub.ini";
  EXPECT_EQ(Read("Kel-Hub", "App2", "d"), "");
  // The lock takes its name from the file that was found, not from the spelling in the call.
  // Otherwise two writers that spell the name differently would hold two different locks on one
  // file.
  EXPECT_TRUE(fs::exists(win_ / "kelhub.ini.lock"));
}

TEST_F(ProfileTest, NameMapsToAHostNameByWindows1252) {
  // Byte C4 is a capital A with umlaut in Windows-1252, and its host name is the UTF-8 pair C3 84.
  EXPECT_EQ(WritePrivateProfileString("S", "k", "v", "\xC4RGER.INI"), TRUE);
  EXPECT_EQ(ReadWholeFile(win_ / "\xC3\x84RGER.INI"), "[S]\r\nk=v\r\n");
  char buf[8];
  // Byte E4 is the small form of the same letter, so finding the file needs case folding beyond
  // ASCII.
  EXPECT_EQ(GetPrivateProfileString("S", "k", nullptr, buf, 8, "\xE4rger.ini"), 1);
  EXPECT_STREQ(buf, "v");
}

TEST_F(ProfileTest, DosPathMapsThroughTheDrives) {
  WriteFile(ini_, kKelFile);
  char buf[8];
  // Both the folder and the file name differ in case from those on the disk, and still lead to the
  // same file that the bare name reaches.
  EXPECT_EQ(GetPrivateProfileString("Kel-Hub", "Pause", nullptr, buf, 8, "C:\\WINDOWS\\kelhub.ini"), 1);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "Pause", "2", "c:\\windows\\KELHUB.INI"), TRUE);
  EXPECT_EQ(Read("Kel-Hub", "Pause"), "2");
  // A host path (with '/') is taken as it is.
  std::string host = (root_ / "host.ini").string();
  EXPECT_EQ(WritePrivateProfileString("S", "k", "v", host.c_str()), TRUE);
  EXPECT_EQ(ReadWholeFile(root_ / "host.ini"), "[S]\r\nk=v\r\n");
}

TEST_F(ProfileTest, SymbolicLinkStaysALink) {
  fs::path target = root_ / "real.ini";
  WriteFile(target, kKelFile);
  fs::create_symlink(target, ini_);
  // A write puts a new file in the place of the old one. Done at the link's own path, that would
  // leave a regular file there and the target unchanged, so the link has to be followed before the
  // replacement.
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App2", "", "KELHUB.INI"), TRUE);
  EXPECT_TRUE(fs::is_symlink(ini_));
  EXPECT_EQ(Read("Kel-Hub", "App2", "d"), "");
  // Looks at the target itself: its App2 request is gone, so the write went through the link.
  EXPECT_EQ(ReadWholeFile(target).find("EDIT.EXE"), std::string::npos);
}

TEST_F(ProfileTest, NoWindowsDirectory) {
  fs::remove_all(win_);
  ResetPrefixCache();
  EXPECT_EQ(Read("Kel-Hub", "App1", "dflt"), "dflt");
  // The write makes a missing file but not a missing Windows directory; it fails instead.
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App1", "", "KELHUB.INI"), FALSE);
  EXPECT_FALSE(fs::exists(win_));
}

TEST_F(ProfileTest, FileThatIsADirectoryIsNotWritten) {
  fs::create_directory(ini_);
  EXPECT_EQ(Read("Kel-Hub", "App1", "dflt"), "dflt");
  // A directory cannot be replaced by a file, so the write answers FALSE, while a read treats it
  // like a file with no keys and gives the default.
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App1", "", "KELHUB.INI"), FALSE);
  EXPECT_TRUE(fs::is_directory(ini_));
}

// --- The file as a whole: bad files, and the kept bytes ------------------

// Sets the file's modification time an hour back, so the layer trusts its
// stat identity at once.
void AgeFile(const fs::path& file) {
  // The first entry is the access time, the second the modification time.
  timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  // A failed ASSERT leaves just this helper, not the test that called it, though the test is still
  // marked as failed.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
}

struct BadFileCase {
  const char* what;
  // The lambdas below capture nothing, which is what lets them convert to this plain function
  // pointer; all they need has to come in through ini.
  void (*make)(const fs::path& ini);
  // For the case where the file itself is fine and the reading fails: the seam then answers each
  // read with EIO.
  bool failReads;
  ProfileFile status;
  const char* why;  // DescribeProfileFile's words
};

TEST_F(ProfileTest, BadFileAnswersTheDefaultAtOnceAndSaysWhy) {
  // The oversized file is kKelFile plus kProfileFileMax + 1 - kKelFile.size() semicolons, so
  // 2097152 + 1 = 2097153 bytes in all, just one above the limit.
  const BadFileCase cases[] = {
      {"missing", [](const fs::path&) {}, false, ProfileFile::Missing, "missing"},
      {"directory", [](const fs::path& ini) { fs::create_directory(ini); }, false, ProfileFile::NotRegular,
       "not a regular file (a directory)"},
      {"FIFO", [](const fs::path& ini) { ASSERT_EQ(mkfifo(ini.c_str(), 0644), 0); }, false, ProfileFile::NotRegular,
       "not a regular file (a FIFO)"},
      {"link to /dev/zero", [](const fs::path& ini) { fs::create_symlink("/dev/zero", ini); }, false,
       ProfileFile::NotRegular, "not a regular file (a character device)"},
      {"loop of links",
       [](const fs::path& ini) {
         // The first link leads from KELHUB.INI to LOOP.INI and the second back again, so
         // following either one never reaches a file.
         fs::create_symlink(ini.parent_path() / "LOOP.INI", ini);
         fs::create_symlink(ini, ini.parent_path() / "LOOP.INI");
       },
       false, ProfileFile::Unreadable, "a loop of symbolic links"},
      {"one byte too large",
       [](const fs::path& ini) { WriteFile(ini, kKelFile + std::string(kProfileFileMax + 1 - kKelFile.size(), ';')); },
       false, ProfileFile::TooLarge, "too large (2097153 bytes; at most 2097152)"},
      {"read error", [](const fs::path& ini) { WriteFile(ini, kKelFile); }, true, ProfileFile::Unreadable,
       "cannot be read: Input/output error"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the whole directory and not just the slot file, as the loop case leaves LOOP.INI
    // there too and ini_ may be a directory, a FIFO or a link by now.
    fs::remove_all(win_);
    fs::create_directories(win_);
    c.make(ini_);
    // Made after the bad file and destroyed at the end of each pass, so the count of opens covers
    // this case's read alone.
    FailingSeam seam;
    if (c.failReads) seam.Fail(SeamCall::Read, EIO);
    EXPECT_EQ(Read("Kel-Hub", "App2", "dflt"), "dflt");
    ProfileFileState st;
    ProfileLastRead("KELHUB.INI", &st);
    EXPECT_EQ(st.status, c.status);
    Text<160> why;
    DescribeProfileFile(st, why);
    EXPECT_EQ(why.view(), c.why);
    // Nothing but a regular file of a size that fits is ever opened.
    if (!c.failReads) {
      // Opening has to wait until the type and size are known: opening a FIFO for reading blocks
      // until a writer comes, and /dev/zero has no end to read to.
      EXPECT_EQ(seam.count(SeamCall::Open), 0);
    }
  }
  fs::remove_all(win_);
  fs::create_directories(win_);
  // The last byte that fits: read, and the section found behind the padding.
  WriteFile(ini_, std::string(kProfileFileMax - kKelFile.size() - 2, ';') + "\r\n" + kKelFile);
  // The padding is a comment line of kProfileFileMax - kKelFile.size() - 2 semicolons; its CR LF
  // and kKelFile bring the total to exactly kProfileFileMax, so the limit itself still counts as
  // fitting.
  EXPECT_EQ(Read("Kel-Hub", "Pause", "dflt"), "1");
  ProfileFileState st;
  ProfileLastRead("KELHUB.INI", &st);
  EXPECT_EQ(st.status, ProfileFile::Readable);
  EXPECT_TRUE(st.sectionFound);
}

TEST_F(ProfileTest, LastReadTellsTheSectionAndOnlyForTheFileRead) {
  WriteFile(ini_, "[Other]\r\nApp1=x\r\n");
  EXPECT_EQ(Read("Kel-Hub", "App1", "dflt"), "dflt");
  ProfileFileState st;
  ProfileLastRead("KELHUB.INI", &st);
  EXPECT_EQ(st.status, ProfileFile::Readable);
  // The file could be read but has no such section. Both cases give the default, so this flag is
  // what tells a wrong file from an empty one.
  EXPECT_FALSE(st.sectionFound);
  EXPECT_EQ(Read("Other", "App1"), "x");
  ProfileLastRead("KELHUB.INI", &st);
  EXPECT_TRUE(st.sectionFound);
  ProfileLastRead("OTHER.INI", &st);
  // The state belongs to the last file read, and a question about another name must not be
  // answered with it.
  EXPECT_EQ(st.status, ProfileFile::NotRead);
}

TEST_F(ProfileTest, UnchangedFileIsReadFromTheDiskOnce) {
  WriteFile(ini_, kKelFile);
  // Without this the file would be too fresh for its stat identity to be trusted, the layer would
  // read it again, and the count of opens at the end would not be 1.
  AgeFile(ini_);
  FailingSeam seam;  // counts the opens
  ProfileFileState first;
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(Read("Kel-Hub", "App2"), "C:\\APPS\\EDIT.EXE \"E:\\Docs\\Long name.txt\"");
    ProfileFileState st;
    ProfileLastRead("KELHUB.INI", &st);
    if (i == 1) first = st;
    // The content mark must stay equal for as long as the file does, so that a caller can tell
    // from it that nothing changed.
    EXPECT_EQ(st.content, first.content);
  }
  // Other keys of the same bytes, each asked twice: the answers found anew
  // or remembered are the same, and the file is not read again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Read("Kel-Hub", "Pause"), "1");
    // Asks in another case than the file's, so a remembered answer has to follow the same name
    // rules as a search.
    EXPECT_EQ(Read("kel-hub", "DMNTIMEOUT"), "60");
    EXPECT_EQ(Read("Kel-Hub", "App9", "dflt"), "");
    EXPECT_EQ(Read("Kel-Hub", "App10", "dflt"), "dflt");
    EXPECT_EQ(Read("Other", "Pause", "dflt"), "dflt");
    // Without a key the answer is a list with zeros in it, so the expected text is given with its
    // length, the zero after App1 included.
    EXPECT_EQ(Read("Kel-Hub", nullptr).substr(0, 5), std::string("App1\0", 5));
    // A read of a file that is not there in between changes nothing.
    std::vector<char> buf(64);
    // "none" has four characters, hence the 4. This read must not push out the bytes kept for
    // KELHUB.INI.
    EXPECT_EQ(GetPrivateProfileString("Kel-Hub", "App2", "none", buf.data(), 64, "MISSING.INI"), 4);
  }
  EXPECT_EQ(Read("Kel-Hub", "App2"), "C:\\APPS\\EDIT.EXE \"E:\\Docs\\Long name.txt\"");
  // Nine reads in the first loop, six in each of the two rounds and one at the end are 22 reads of
  // KELHUB.INI, served by one open. The missing file adds none, as it is never opened.
  EXPECT_EQ(seam.count(SeamCall::Open), 1);
}

// Every way the file can change after a read is seen by the next read.
struct ChangeCase {
  const char* what;
  void (*change)(const fs::path& ini);
  std::string value;  // App2 afterwards
};

TEST_F(ProfileTest, EveryChangeAfterAReadIsSeenByTheNext) {
  const std::string same = "[Kel-Hub]\r\nApp2=bbbb\r\n";
  const ChangeCase cases[] = {
      {"a write through the profile call",
       [](const fs::path&) { ASSERT_EQ(WritePrivateProfileString("Kel-Hub", "App2", "w", "KELHUB.INI"), TRUE); }, "w"},
      {"a new file renamed over it",
       [](const fs::path& ini) {
         // Written under another name first and then renamed, so the slot file's path leads to a
         // different inode.
         WriteFile(ini.string() + ".new", "[Kel-Hub]\r\nApp2=renamed\r\n");
         fs::rename(ini.string() + ".new", ini);
       },
       "renamed"},
      {"rewritten in place at once, same size",
       [](const fs::path& ini) {
         // Four letters replace four letters, so the size does not give the change away; the
         // modification time does, as it moves from an hour ago to now.
         std::string text = ReadWholeFile(ini);
         text.replace(text.find("aaaa"), 4, "cccc");
         WriteFile(ini, text);
       },
       "cccc"},
      {"rewritten in place, same size, old time put back",
       [](const fs::path& ini) {
         struct stat before {};
         ASSERT_EQ(stat(ini.c_str(), &before), 0);
         std::string text = ReadWholeFile(ini);
         text.replace(text.find("aaaa"), 4, "dddd");
         WriteFile(ini, text);
         // With the size and the modification time as before, what still differs is the inode's
         // change time, which the kernel sets itself and utimensat cannot put back. A check of
         // size and modification time alone would miss this change.
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), times, 0), 0);
       },
       "dddd"},
      {"deleted", [](const fs::path& ini) { fs::remove(ini); }, "gone"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(ini_, "[Kel-Hub]\r\nApp2=aaaa\r\n");
    // Makes the kept bytes trusted, so that the change is really tested against them and not
    // against a file that would be read again anyway.
    AgeFile(ini_);
    EXPECT_EQ(Read("Kel-Hub", "App2", "gone"), "aaaa");
    // The second read can be answered from the kept bytes, and the change comes right after it.
    EXPECT_EQ(Read("Kel-Hub", "App2", "gone"), "aaaa");
    c.change(ini_);
    // For the deleted file the value is the default "gone": the kept bytes must not outlive the
    // file.
    EXPECT_EQ(Read("Kel-Hub", "App2", "gone"), c.value);
  }
}

TEST_F(ProfileTest, ValueHoldingANulIsAnsweredWhole) {
  // The length is passed because the text holds a zero byte, at which a plain C string would end.
  WriteFile(ini_, std::string("[Kel-Hub]\r\nApp1=ab\0cd\r\n", 22));
  int n = 0;
  EXPECT_EQ(Read("Kel-Hub", "App1", nullptr, 256, &n), std::string("ab\0cd", 5));
  EXPECT_EQ(n, 5);
}

// --- Sharing the slot file with other writers ----------------------------

// A writer that holds the lock while the profile write comes: the write waits
// and then builds on the holder's change instead of undoing it.
TEST_F(ProfileTest, WriteWaitsForTheLockAndKeepsTheHoldersChange) {
  WriteFile(ini_, kKelFile);
  // The child sends one byte through this pipe once it holds the lock, so the parent's write
  // cannot come first.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SlotLock lock;
    if (SlotLockAcquire(ini_.c_str(), &lock) != 0) _exit(1);
    // Read before the parent's write begins and put back after it has arrived. If that write did
    // not wait for the lock, this older content would overwrite it and App2 would have its request
    // again.
    std::string content = ReadWholeFile(ini_);
    if (write(ready[1], "x", 1) != 1) _exit(2);
    // The profile write arrives meanwhile: it waits for the lock.
    if (!WaitForOpeners(ini_.string() + ".lock", 2)) _exit(4);
    // If the waiting writer had read the file before it got the lock, it would write back an empty
    // App9 and this change would be lost.
    content.replace(content.find("App9=\r\n"), 7, "App9=held\r\n");
    if (ReplaceFileContent(ini_.c_str(), content) != 0) _exit(3);
    SlotLockRelease(&lock);
    // _exit skips destructors and test teardown, so the child does not clean up the prefix that
    // the parent still uses. The different exit codes tell which step failed.
    _exit(0);
  }
  // Closes the parent's copy of the writing end, so that the read below answers 0 instead of
  // hanging when the child ends before it has sent its byte.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App2", "", "KELHUB.INI"), TRUE);
  // A 0 also says that the child saw a second opener of the lock file, so the two writers really
  // met.
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(Read("Kel-Hub", "App9"), "held");
  EXPECT_EQ(Read("Kel-Hub", "App2", "d"), "");
}

// The key that writer w of a kind ('P' profile, 'T' load-change-save) writes
// on its i-th turn.
std::string WriterKey(char kind, int w, int i) {
  // Gives keys such as P0_3 for turn 3 of profile writer 0. No two writes share a key, so a lost
  // change shows as a missing key and cannot be covered by another write.
  std::string key(1, kind);
  key += std::to_string(w);
  key += '_';
  key += std::to_string(i);
  return key;
}

// Profile writers and load-change-save writers at the same moment: every
// change arrives.
TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
  WriteFile(ini_, kKelFile);
  constexpr int kProfileWriters = 4;
  constexpr int kCycleWriters = 3;
  // (4 + 3) writers with 25 turns each make 175 changes, and each one is looked for at the end.
  constexpr int kEach = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < kProfileWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string key = WriterKey('P', w, i);
        if (WritePrivateProfileString("Kel-Hub", key.c_str(), "v", "KELHUB.INI") != TRUE) _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (int w = 0; w < kCycleWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Taken anew on every turn, which lets the other writers in between the turns; reading and
        // replacing both have to happen while it is held.
        SlotLock lock;
        if (SlotLockAcquire(ini_.c_str(), &lock) != 0) _exit(1);
        // The key can simply be added at the end, since the file has one section and its last line
        // ends with CR LF. A profile write must keep both true, or this line would be joined to
        // another.
        std::string content = ReadWholeFile(ini_) + WriterKey('T', w, i) + "=v\r\n";
        if (ReplaceFileContent(ini_.c_str(), content) != 0) _exit(2);
        SlotLockRelease(&lock);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  // All writers have to be done before the first key is checked, as a key might otherwise be
  // missing just because it is not written yet.
  for (pid_t pid : pids) EXPECT_EQ(WaitChild(pid), 0);
  for (int w = 0; w < kProfileWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(Read("Kel-Hub", WriterKey('P', w, i).c_str()), "v");
  for (int w = 0; w < kCycleWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(Read("Kel-Hub", WriterKey('T', w, i).c_str()), "v");
  EXPECT_EQ(Read("Kel-Hub", "App2"), "C:\\APPS\\EDIT.EXE \"E:\\Docs\\Long name.txt\"");
}

// Starts program with args in dir, with the test's prefix; no shell.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  pid_t pid = fork();
  // The parent leaves here with the child's process number; everything below runs in the child.
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(120);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Input and output go to /dev/null, so the program cannot wait for a key or mix its text into
  // the test's output; its error output stays visible.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  execv(program.c_str(), argv.data());
  // Reached only when execv fails. 127 here and 120 for the folder keep these failures apart from
  // each other.
  _exit(127);
}

// The real OS/2 tools and profile writes on the same slot file at the same
// moment: every request that kel stores and every profile write arrives, and
// the reset tool's rewrite keeps what the profile calls wrote.
TEST_F(ProfileTest, KelRunsAndProfileWritesAtOnceLoseNothing) {
  const std::string kel = KEL_BIN_DIR "/kel";
  const std::string kelr = KEL_BIN_DIR "/kelr";
  const std::string cmd = KEL_TEST_PROGRAMS_DIR "/cmdrecord";
  // Building the test builds them.
  ASSERT_TRUE(fs::exists(kel) && fs::exists(kelr) && fs::exists(cmd)) << "kel, kelr or cmdrecord not built";
  // Nine empty slots for eight requests, so no kel has to find the table full.
  std::string empty;
  for (int k = 1; k <= 9; ++k) empty += "App" + std::to_string(k) + "=\r\n";
  WriteFile(ini_, "[Kel-Hub]\r\n" + empty + "Pause=1\r\nDmnTimeout=60\r\n");
  // kel starts "cmd.exe" from its current directory: a stand-in that does nothing.
  fs::create_symlink(cmd, win_ / "cmd.exe");
  unsetenv("CMDRECORD_FILE");

  constexpr int kKels = 8;
  constexpr int kWrites = 30;
  std::vector<pid_t> kels;
  std::set<std::string> requests;
  for (int i = 1; i <= kKels; ++i) {
    std::string program = "C:\\APP" + std::to_string(i) + ".EXE";
    std::string file = "E:\\file" + std::to_string(i) + ".txt";
    // Neither name holds a blank, so the request is expected as program, one blank and file,
    // without the quotes seen around the long name in kKelFile.
    requests.insert(program + " " + file);
    kels.push_back(Spawn(kel, {program, file}, win_));
  }
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(WritePrivateProfileString("Kel-Hub", ("Note" + std::to_string(i)).c_str(), "v", "KELHUB.INI"), TRUE);
    // App9 is empty already, so this write has nothing to change, but it still runs into the kels
    // that are storing their requests at the same time and must undo none of them.
    EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App9", "", "KELHUB.INI"), TRUE);
  }
  for (pid_t pid : kels) EXPECT_EQ(WaitChild(pid), 0);

  std::set<std::string> stored;
  // Which kel gets which slot depends on timing, so the slots are gathered in a set and compared
  // without order. A request that was overwritten would be missing from it, and an empty slot
  // would add "".
  for (int k = 1; k <= kKels; ++k) stored.insert(Read("Kel-Hub", ("App" + std::to_string(k)).c_str()));
  EXPECT_EQ(stored, requests);
  EXPECT_EQ(Read("Kel-Hub", "App9", "d"), "");
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(Read("Kel-Hub", ("Note" + std::to_string(i)).c_str()), "v");
  EXPECT_EQ(Read("Kel-Hub", "DmnTimeout"), "60");

  // kelr empties the nine slots; the daemon's way of emptying one then finds
  // the file as kelr left it and changes nothing more.
  EXPECT_EQ(WaitChild(Spawn(kelr, {}, win_)), 0);
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(Read("Kel-Hub", ("App" + std::to_string(k)).c_str(), "d"), "");
  // The reset rewrites the file but may empty the slots only; the 30 keys added by the profile
  // calls have to outlast it.
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(Read("Kel-Hub", ("Note" + std::to_string(i)).c_str()), "v");
  std::string afterKelr = ReadWholeFile(ini_);
  EXPECT_EQ(WritePrivateProfileString("Kel-Hub", "App3", "", "KELHUB.INI"), TRUE);
  EXPECT_EQ(ReadWholeFile(ini_), afterKelr);
}

// A reader takes no lock, yet never sees a file half written.
TEST_F(ProfileTest, ReaderNeverSeesATornFile) {
  // Both values are equally long and made of one letter each, so a mixture of an old and a new
  // file equals neither of them.
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  WriteFile(ini_, "[Kel-Hub]\r\nApp1=" + a + "\r\nPause=1\r\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file starts with a and the first turn writes b, so each of the 200 writes changes the
    // value. Writing the value already there would leave the file alone and test nothing.
    for (int i = 0; i < 200; ++i)
      if (WritePrivateProfileString("Kel-Hub", "App1", (i % 2 ? a : b).c_str(), "KELHUB.INI") != TRUE) _exit(1);
    _exit(0);
  }
  int bad = 0;
  std::vector<char> buf(4096);
  for (int i = 0; i < 400; ++i) {
    // The default "none" equals neither value, so a moment without a file, or with one cut before
    // App1, would count as bad too.
    int n = GetPrivateProfileString("Kel-Hub", "App1", "none", buf.data(), 4096, "KELHUB.INI");
    std::string v(buf.data(), static_cast<std::size_t>(n));
    if (v != a && v != b) ++bad;
    // Pause stands behind the long value, so a file cut off anywhere in App1 would lose it and
    // read "none".
    n = GetPrivateProfileString("Kel-Hub", "Pause", "none", buf.data(), 4096, "KELHUB.INI");
    if (std::string(buf.data(), static_cast<std::size_t>(n)) != "1") ++bad;
  }
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(bad, 0);
}

}  // namespace
