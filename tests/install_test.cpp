// What `cmake --install` puts in place, used as a user meets it: the user's
// programs in bin/, the internal ones in libexec/kelhub/; the installed
// kelhub serves a whole request on a temporary prefix with only the
// installed bin/ and the system on PATH (the installed programs and scripts
// find one another); a Debian package made from the build holds the same
// layout under /usr, and making it leaves the uninstall of the install as it
// was; the uninstall removes every file again; the manual pages read without
// a warning from man and hold every section a user looks for; the bash
// completion offers kelhub's commands, options, the prefix's drives and
// files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/childrun.h"
#include "tests/support/kelhubuser.h"
#include "tests/support/tempprefix.h"
#include "tests/support/winprefix.h"

namespace {

// The first file named name in the folders /usr/bin and /bin; "" when none.
std::string SystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

const char* const kManPages[] = {"kelhub", "kel", "kelr", "keldmn", "kelpath"};
const char* const kUserPrograms[] = {"kelhub", "kelpath", "kel", "kelr", "keldmn"};
const char* const kInternalPrograms[] = {"boxhop", "cmd", "kelcopy", "KELD.CMD", "KELHUB.CMD"};
const char* const kManSections[] = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                    "ENVIRONMENT", "FILES",    "EXAMPLES",    "SEE ALSO"};

TEST(ManPages, EachReadsWithoutAWarning) {
  std::string man = SystemProgram("man");
  if (man.empty()) GTEST_SKIP() << "man is not installed (Debian: apt-get install man-db)";
  if (std::string(KEL_HELP2MAN).empty())
    GTEST_SKIP() << "help2man was not found when cmake configured, so no manual pages were made";
  std::vector<std::string> env = EnvWithout({"MANPAGER", "PAGER", "MANWIDTH", "MANOPT"});
  env.push_back("MANWIDTH=80");
  for (const char* name : kManPages) {
    SCOPED_TRACE(name);
    std::string page = std::string(KEL_BUILD_DIR) + "/man/" + name + ".1";
    ASSERT_TRUE(FileExists(page));
    ChildRun r = RunChild(man, {"man", "--warnings", "-l", page}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* section : kManSections) {
      std::string heading(1, '\n');
      heading.append(section).append(1, '\n');
      EXPECT_NE(r.out.find(heading), std::string::npos) << section << "\n" << r.out;
    }
    EXPECT_NE(r.out.find(name), std::string::npos);
  }
}

// A stand-in editor that appends a line to the copy it is handed, through
// the installed kelpath.
constexpr const char* kEditor =
    "#!/bin/sh\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "printf 'edited\\r\\n' >>\"$file\"\n";

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (tmp_ / "inst").string();
    env_ = EnvWithout({"KELHUB_PREFIX", "COMSPEC", "PATH", "KELHUB_SESSION", "KELCOPY_FAULT", "DESTDIR"});
    env_.push_back("KELHUB_PREFIX=" + prefix_.dir());
    // Only the installed tree and the system: no build folder.
    env_.push_back("PATH=" + root_ + "/bin:/usr/bin:/bin");
    ChildRun r = RunChild(KEL_CMAKE_COMMAND, {"cmake", "--install", KEL_BUILD_DIR, "--prefix", root_}, env_, 120);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  void TearDown() override { kelhub({"stop"}); }
  ChildRun kelhub(const std::vector<std::string>& args) { return RunKelhub(env_, args, 120, root_ + "/bin/kelhub"); }

  TempDir tmp_;
  TempPrefix prefix_;
  std::string root_;
  std::vector<std::string> env_;
};

// One test installs once: two installs of one build at a time would both
// write its install_manifest.txt.
TEST_F(Installed, PutsEachPartInPlaceAndKelhubServesAWholeRequest) {
  EXPECT_TRUE(FileExists(root_ + "/share/bash-completion/completions/kelhub"));
  for (const char* f : kUserPrograms) {
    EXPECT_EQ(access((root_ + "/bin/" + f).c_str(), X_OK), 0) << f;
    EXPECT_FALSE(FileExists(root_ + "/libexec/kelhub/" + f)) << f;
  }
  for (const char* f : kInternalPrograms) {
    EXPECT_EQ(access((root_ + "/libexec/kelhub/" + f).c_str(), X_OK), 0) << f;
    EXPECT_FALSE(FileExists(root_ + "/bin/" + f)) << f;
  }
  if (!std::string(KEL_HELP2MAN).empty()) {
    for (const char* name : kManPages) EXPECT_TRUE(FileExists(root_ + "/share/man/man1/" + name + ".1.gz")) << name;
  }

  // The installed kelhub, with only the installed tree and the system on
  // PATH, through a whole request.
  ASSERT_EQ(kelhub({"init"}).code, 0);
  QuickTicks(prefix_, 50);  // no daemon outlives the test
  std::string docs = prefix_.path("docs");
  MakeDirs(docs);
  ASSERT_EQ(kelhub({"drive", "E:", docs}).code, 0);
  std::string editor = prefix_.path("drive_c/apps/edit.exe");
  WriteFile(editor, kEditor, 0755);
  std::string doc = docs + "/Quarterly report.txt";
  WriteFile(doc, "plan\r\n");

  ChildRun r = kelhub({"open", "--wait", editor, doc});
  EXPECT_EQ(r.code, 0) << r.out << r.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
  EXPECT_NE(r.out.find("written back: " + doc), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");

  // A tool run outside the Windows directory ends with the run-time error
  // report alone (at a terminal, words on standard error follow it).
  ChildRun kel = RunChild(root_ + "/bin/kel", {"kel"}, env_);
  EXPECT_EQ(kel.code, 2);
  EXPECT_EQ(kel.out.rfind("Runtime error     2 at ", 0), 0u) << kel.out;
  EXPECT_EQ(kel.out.size(), 33u) << kel.out;  // no line end: the report is what it is

  ASSERT_EQ(kelhub({"stop"}).code, 0);

  // A Debian package of the same build, as the README makes it: cpack
  // installs the build into a staging folder of its own (under /usr), which
  // must not become the install that the target uninstall takes back.
  const std::string packages = (tmp_ / "packages").string();
  ChildRun p =
      RunChild(KEL_CPACK_COMMAND,
               {"cpack", "-G", "DEB", "--config", KEL_BUILD_DIR "/CPackConfig.cmake", "-B", packages}, env_, 300);
  ASSERT_EQ(p.code, 0) << p.out << p.err;
  std::string deb;
  for (const std::string& f : DirEntries(packages))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".deb") deb = packages + "/" + f;
  ASSERT_FALSE(deb.empty()) << p.out;
  std::string dpkgDeb = SystemProgram("dpkg-deb");
  if (!dpkgDeb.empty()) {
    ChildRun c = RunChild(dpkgDeb, {"dpkg-deb", "--contents", deb}, env_);
    ASSERT_EQ(c.code, 0) << c.err;
    for (const char* f : kUserPrograms)
      EXPECT_NE(c.out.find(" ./usr/bin/" + std::string(f) + "\n"), std::string::npos) << f;
    for (const char* f : kInternalPrograms)
      EXPECT_NE(c.out.find(" ./usr/libexec/kelhub/" + std::string(f) + "\n"), std::string::npos) << f;
  }

  // The uninstall, as the README runs it, takes every file of the install
  // away again; the user's prefix stays.
  ChildRun u = RunChild(KEL_CMAKE_COMMAND, {"cmake", "--build", KEL_BUILD_DIR, "--target", "uninstall"}, env_, 120);
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  EXPECT_EQ(u.out.find("Already gone"), std::string::npos) << u.out;
  ChildRun left = RunChild("/usr/bin/find", {"find", root_, "-not", "-type", "d"}, env_);
  EXPECT_EQ(left.out, "");
  EXPECT_FALSE(FileExists(root_ + "/libexec/kelhub"));
  EXPECT_TRUE(FileExists(doc));
}

// --- bash completion ----------------------------------------------------------

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;  // COMP_WORDS, the last the word under the cursor; @T the temp folder
  std::vector<std::string> want;   // COMPREPLY, in any order
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersWhatFitsTheWord) {
  const CompletionCase& c = GetParam();
  std::string bash = SystemProgram("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  TempDir tmp;
  TempPrefix prefix;
  prefix.MakeDriveC();
  prefix.MapDrive('e', (tmp / "docs").string());
  MakeDirs((tmp / "folder").string());
  WriteFile((tmp / "file.txt").string(), "x");
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX"});
  env.push_back("KELHUB_PREFIX=" + prefix.dir());
  // Loads the script as bash-completion does, checks that it is bound to
  // kelhub, then asks its function as readline would.
  const std::string script =
      "source \"$1\" || exit 3\n"
      "shift\n"
      "complete -p kelhub >&2 || exit 4\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
      "_kelhub\n"
      "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::vector<std::string> argv = {"bash", "-c", script, "bash", std::string(KEL_SOURCE_DIR) + "/dist/kelhub.bash"};
  for (std::string w : c.words) {
    if (w.rfind("@T", 0) == 0) w = tmp.path().string() + w.substr(2);
    argv.push_back(w);
  }
  ChildRun r = RunChild(bash, argv, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "complete -F _kelhub kelhub\n");
  std::vector<std::string> got = Lines(r.out), want;
  for (std::string w : c.want) want.push_back(w.rfind("@T", 0) == 0 ? tmp.path().string() + w.substr(2) : w);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << r.out;
}

// One case a line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Words, Completion,
    ::testing::Values(CompletionCase{"EveryCommand",
                                     {"kelhub", ""},
                                     {"init", "drive", "open", "wait", "done", "undo", "status", "clean", "start",
                                      "stop", "desktop", "help", "--help", "--version"}},
                      CompletionCase{"CommandsByTheirStart", {"kelhub", "st"}, {"status", "start", "stop"}},
                      CompletionCase{"DrivesOfThePrefix", {"kelhub", "drive", ""}, {"C:", "E:"}},
                      CompletionCase{"DriveInLowerCase", {"kelhub", "drive", "--force", "e"}, {"E:"}},
                      CompletionCase{"FolderForTheDrive", {"kelhub", "drive", "E:", "@T/f"}, {"@T/folder"}},
                      CompletionCase{"FolderAfterASplitColon", {"kelhub", "drive", "E", ":", "@T/fo"}, {"@T/folder"}},
                      CompletionCase{"OptionsOfDrive", {"kelhub", "drive", "-"}, {"--force", "--remove"}},
                      CompletionCase{"OptionsOfOpen", {"kelhub", "open", "--"}, {"--wait", "--force", "--notify"}},
                      CompletionCase{
                          "FilesForOpen", {"kelhub", "open", "--wait", "@T/edit.exe", "@T/fi"}, {"@T/file.txt"}},
                      CompletionCase{"NothingPastOpensFile", {"kelhub", "open", "a", "b", "@T/fi"}, {}},
                      CompletionCase{"FileForWait", {"kelhub", "wait", "@T/fi"}, {"@T/file.txt"}},
                      CompletionCase{"FileForDone", {"kelhub", "done", "@T/fi"}, {"@T/file.txt"}},
                      CompletionCase{"OptionOfStop", {"kelhub", "stop", ""}, {"--now"}},
                      CompletionCase{"OptionOfUndo", {"kelhub", "undo", "-"}, {"--force"}},
                      CompletionCase{"FileForUndo", {"kelhub", "undo", "--force", "@T/fi"}, {"@T/file.txt"}},
                      CompletionCase{"OptionOfClean", {"kelhub", "clean", ""}, {"--versions"}},
                      CompletionCase{"OptionOfStatus", {"kelhub", "status", ""}, {"--json"}},
                      CompletionCase{"OptionOfInit", {"kelhub", "init", "-"}, {"--wine"}},
                      CompletionCase{"CommandForHelp", {"kelhub", "help", "d"}, {"drive", "done", "desktop"}},
                      CompletionCase{"NothingPastHelpsCommand", {"kelhub", "help", "open", ""}, {}}),
    [](const auto& p) { return std::string(p.param.name); });
// clang-format on

}  // namespace
