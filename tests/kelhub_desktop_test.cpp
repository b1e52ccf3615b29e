// kelhub desktop: the desktop entry that serves a file through kelhub from a
// file manager's "Open with", checked by desktop-file-validate where it is
// installed (in CI it must be).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/childrun.h"
#include "support/kelhubuser.h"
#include "support/tempprefix.h"

namespace {

// Runs the built kelhub and compares the desktop entry it writes, and the notes it sends, with
// exact expected text. The Desktop fixture needs no init: it points the data and home folders into
// a temporary directory and its helper puts "desktop" before the given words. The Notify fixture
// sets up a working prefix with a drive, a document and a script as editor, and passes its words
// on unchanged. This constant is the program path expected in the entry's TryExec and Exec lines.
const std::string kKelhub = std::string(KEL_BIN_DIR) + "/kelhub";

// Looks in two fixed places rather than along PATH. An empty result means not installed, and the
// caller decides whether that is a skip or a failure.
std::string Validator() {
  for (const char* p : {"/usr/bin/desktop-file-validate", "/usr/local/bin/desktop-file-validate"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Keeps the user's own applications folder out of reach, since entries go under XDG_DATA_HOME or
// HOME and both lie in dir_. The order of env_ matters: XDG_DATA_HOME must stay second from the
// end, because RemoveTakesTheEntryAway erases it by position.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // Symbolic links in the temporary path are resolved once here, as the tests build exact
    // expected text from work_. If that fails the path is used as it is.
    work_ = realpath(dir_.path().c_str(), buf) ? buf : dir_.path().string();
    env_ = EnvWithout({"KELHUB_PREFIX", "XDG_DATA_HOME", "HOME"});
    env_.push_back("KELHUB_PREFIX=" + prefix_.dir());
    env_.push_back("XDG_DATA_HOME=" + work_ + "/data");
    env_.push_back("HOME=" + work_ + "/home");
  }
  ChildRun kelhub(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"desktop"};
    words.insert(words.end(), args.begin(), args.end());
    return RunKelhub(env_, words, 30);
  }

  TempPrefix prefix_;
  TempDir dir_;
  std::string work_;
  std::vector<std::string> env_;
};

// A program whose path holds characters that Exec must quote or escape.
TEST_F(Desktop, EntryOpensTheFileThroughKelhubAndIsValid) {
  std::string prog = work_ + "/Program Files/50% \"Best\" $Tools/EDIT.EXE";
  WriteFile(prog, "MZ", 0755);
  ChildRun r = kelhub({prog, "--name", "Übersicht-Editor \\ 1", "--mime", "text/plain", "application/x-kel-doc"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Named by its --name; offered for its MIME types, so not hidden.
  std::string file = work_ + "/data/applications/kelhub-bersicht-editor-1.desktop";
  EXPECT_EQ(r.out, "wrote " + file + "\n");
  std::string entry = ReadWholeFile(file);
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nName=Übersicht-Editor \\\\ 1\n"
            "Comment=Opens a file with " +
                prog +
                " through Kel-Hub, under its short name\n"
                "TryExec=" +
                kKelhub +
                "\n"
                "Exec=env KELHUB_PREFIX=" +
                prefix_.dir() + " " + kKelhub + " open --wait --notify \"" + work_ +
                "/Program Files/50%% \\\\\"Best\\\\\" \\\\$Tools/EDIT.EXE\" %f\n"
                "Terminal=false\nX-KelHub-Program=" +
                prog + "\nMimeType=text/plain;application/x-kel-doc;\n");

  std::string validator = Validator();
  if (validator.empty()) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "desktop-file-validate is missing";
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian: desktop-file-utils)";
  }
  ChildRun v = RunChild(validator, {validator, file}, EnvWithout({}), 30);
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  EXPECT_EQ(v.out + v.err, "");
}

// A Wine named by KELHUB_WINE when the entry is made goes into it too.
TEST_F(Desktop, EntryCarriesTheWineNamedNow) {
  std::string prog = work_ + "/EDIT.EXE";
  WriteFile(prog, "MZ", 0755);
  // The space in this path makes the whole assignment, name included, appear in quotes in Exec,
  // while the prefix beside it stays unquoted.
  env_.push_back("KELHUB_WINE=/opt/wine 9/bin/wine64");
  ASSERT_EQ(kelhub({prog}).code, 0);
  std::string entry = ReadWholeFile(work_ + "/data/applications/kelhub-edit.desktop");
  EXPECT_NE(entry.find("Exec=env KELHUB_PREFIX=" + prefix_.dir() + " \"KELHUB_WINE=/opt/wine 9/bin/wine64\" " +
                       kKelhub + " open --wait --notify " + prog + " %f\n"),
            std::string::npos)
      << entry;
}

// kelhub open --notify, as the desktop entry runs it: the outcome, or why
// nothing was filed, is shown through notify-send (a stand-in that notes its
// arguments), or written to the log where there is no notify-send.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    work_ = realpath(dir_.path().c_str(), buf) ? buf : dir_.path().string();
    // The bin folder passed here is where the test puts its own notify-send and later takes it
    // away.
    env_ = ProgramEnv(prefix_, {}, work_ + "/bin");
    ASSERT_EQ(kelhub({"init"}).code, 0);
    QuickTicks(prefix_, 20);
    MakeDirs(prefix_.path("docs"));
    ASSERT_EQ(kelhub({"drive", "E:", prefix_.path("docs")}).code, 0);
    doc_ = prefix_.path("docs/Long Plan.txt");
    WriteFile(doc_, "plan\r\n");
    WriteFile(prefix_.path("drive_c/apps/edit.exe"),
              "#!/bin/sh\nfile=$(kelpath \"$1\") || exit 1\nprintf 'edited\\r\\n' >>\"$file\"\n", 0755);
  }
  // Runs before the members are destroyed, so the daemon is told to stop while its prefix still
  // exists.
  void TearDown() override { kelhub({"stop"}); }
  ChildRun kelhub(const std::vector<std::string>& args) { return RunKelhub(env_, args); }

  TempPrefix prefix_;
  TempDir dir_;
  std::string work_, doc_;
  std::vector<std::string> env_;
};

TEST_F(Notify, TheOutcomeIsShownThroughNotifySendOrLogged) {
  std::string calls = work_ + "/notes";
  WriteFile(work_ + "/bin/notify-send",
            "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done >>" + calls + "\necho >>" + calls + "\n", 0755);
  std::string edit = prefix_.path("drive_c/apps/edit.exe");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string note;  // what notify-send is handed
  } cases[] = {
      {{"open", "--wait", "--notify", edit, doc_},
       0,
       "[--app-name=Kel-Hub][--urgency][normal][Kel-Hub][written back: " + doc_ + "\nLong Plan.txt with edit.exe]\n"},
      // Nothing filed: said so, with the file and the program.
      {{"open", "--notify", "--wait", work_ + "/nosuch.exe", doc_},
       23,
       "[--app-name=Kel-Hub][--urgency][critical][Kel-Hub: not filed][no such program: " + work_ +
           "/nosuch.exe: No such file or directory\nLong Plan.txt with nosuch.exe]\n"},
      // The DOS paths' backslashes arrive as written (notify-send reads
      // escapes, so they are handed to it doubled).
      {{"open", "--notify", edit, doc_},
       0,
       "[--app-name=Kel-Hub][--urgency][normal][Kel-Hub][filed in slot App1: C:\\\\apps\\\\edit.exe "
       "\"E:\\\\Long Plan.txt\"]\n"},
  };
  for (const Case& c : cases) {
    unlink(calls.c_str());
    ChildRun r = kelhub(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // What a terminal would show is still shown.
    EXPECT_NE((r.out + r.err).find(c.code == 0 ? "Long Plan.txt" : "kelhub: no such program"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(access(calls.c_str(), F_OK) == 0 ? ReadWholeFile(calls) : "", c.note);
  }
  ChildRun done = kelhub({"wait", doc_});  // the request filed without --wait
  EXPECT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_EQ(ReadWholeFile(doc_), "plan\r\nedited\r\nedited\r\n");

  // A host file whose name holds a backslash is named by its whole name,
  // the backslash doubled as notify-send needs it.
  std::string slashed = prefix_.path("docs/Plan\\2027.txt");
  WriteFile(slashed, "plan\r\n");
  unlink(calls.c_str());
  ChildRun sent = kelhub({"open", "--wait", "--notify", edit, slashed});
  EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
  std::string note = ReadWholeFile(calls);
  EXPECT_EQ(
      note.rfind(
          "[--app-name=Kel-Hub][--urgency][normal][Kel-Hub][written back: " + prefix_.path("docs/Plan\\\\2027.txt"), 0),
      0u)
      << note;
  EXPECT_EQ(note.substr(note.rfind('\n', note.size() - 2)), "\nPlan\\\\2027.txt with edit.exe]\n") << note;

  // No notify-send (or no server for it): the log has it, and says once why
  // (once in a daemon's life; here none runs).
  kelhub({"stop"});
  unlink((work_ + "/bin/notify-send").c_str());
  for (int i = 0; i < 2; ++i) {
    ChildRun r = kelhub({"open", "--wait", "--notify", work_ + "/nosuch.exe", doc_});
    EXPECT_EQ(r.code, 23);
  }
  std::string log = ReadWholeFile(prefix_.path("log/kelhub.log"));
  std::string said = "kelhub open: Kel-Hub: not filed: no such program: " + work_ +
                     "/nosuch.exe: No such file or directory; Long Plan.txt with nosuch.exe";
  std::size_t first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(said, first + 1), std::string::npos) << log;
  std::size_t why = log.find("no desktop notification could be shown");
  EXPECT_NE(why, std::string::npos) << log;
  EXPECT_EQ(log.find("no desktop notification could be shown", why + 1), std::string::npos) << log;
}

// Two programs of one name in different folders get an entry each, by
// --name; neither overwrites nor removes the other's.
TEST_F(Desktop, TwoProgramsOfOneNameAreToldApartByName) {
  std::string a = work_ + "/a/EDIT.EXE", b = work_ + "/b/EDIT.EXE";
  WriteFile(a, "MZ", 0755);
  WriteFile(b, "MZ", 0755);
  std::string apps = work_ + "/data/applications/";
  ASSERT_EQ(kelhub({a, "--mime", "text/plain"}).code, 0);
  const std::string entryA = ReadWholeFile(apps + "kelhub-edit.desktop");
  ChildRun r = kelhub({b, "--mime", "text/plain"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("opens files with " + a + " already; give this one a name of its own (--name NAME)"),
            std::string::npos)
      << r.err;
  r = kelhub({b, "--name", "Edit B", "--mime", "text/plain"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(ReadWholeFile(apps + "kelhub-edit-b.desktop").find("X-KelHub-Program=" + b + "\n"), std::string::npos);
  r = kelhub({b, "--remove"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("opens files with " + a + ", not " + b + "; it stays"), std::string::npos) << r.err;
  r = kelhub({b, "--name", "Edit B", "--remove"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(access((apps + "kelhub-edit-b.desktop").c_str(), F_OK), 0);
  EXPECT_EQ(ReadWholeFile(apps + "kelhub-edit.desktop"), entryA);
}

TEST_F(Desktop, RemoveTakesTheEntryAway) {
  std::string prog = work_ + "/tools/Edit Pad.exe";
  WriteFile(prog, "MZ", 0755);
  // Without XDG_DATA_HOME the entry goes under ~/.local/share.
  env_.erase(env_.end() - 2);
  ASSERT_EQ(kelhub({prog}).code, 0);
  std::string file = work_ + "/home/.local/share/applications/kelhub-edit-pad.desktop";
  // Without --name the title is the file name without its extension, followed by the suffix;
  // without --mime the MimeType line is left out altogether.
  EXPECT_NE(ReadWholeFile(file).find("Name=Edit Pad (Kel-Hub)\n"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(file).find("MimeType"), std::string::npos);
  ChildRun r = kelhub({prog, "--remove"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed " + file + "\n");
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  // Removing an entry that is already gone succeeds and says so. The option also works before the
  // program's path.
  r = kelhub({"--remove", prog});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "there was no desktop entry " + file + "\n");
}

TEST_F(Desktop, RefusesWhatItCannotWrite) {
  std::string prog = work_ + "/EDIT.EXE";
  WriteFile(prog, "MZ", 0755);
  // Three kinds of refusal, each with its own code: 1 for a bad type, 23 for a missing program, 2
  // for wrong usage. The type with a semicolon matters because that character separates the
  // entries of MimeType, so one word would be written as two types.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string message;
  } cases[] = {
      {{prog, "--mime", "text"}, 1, "not a MIME type: text"},
      {{prog, "--mime", "text/plain;x/y"}, 1, "not a MIME type"},
      {{work_ + "/NOSUCH.EXE"}, 23, "no such program"},
      {{"NOSUCH.EXE"}, 23, "no such program"},
      {{}, 2, "usage: kelhub desktop"},
      {{prog, prog}, 2, "usage: kelhub desktop"},
  };
  for (const Case& c : cases) {
    ChildRun r = kelhub(c.words);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Checked once after the loop: the cases that name the existing program would all have written
  // to this same file.
  EXPECT_NE(access((work_ + "/data/applications/kelhub-edit.desktop").c_str(), F_OK), 0);
}

}  // namespace
