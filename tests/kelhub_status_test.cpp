// kelhub status and stop's list of what is in flight, as a user meets them:
// the built kelhub on a temporary prefix whose run/ holds what the daemon and
// the copy helper write at each step of a request (written here through the
// journal calls they use), checked in the text for people, in the JSON for
// scripts, and in the exit code when the slot file cannot be read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "platform/host/prefix.h"
#include "platform/host/procinfo.h"
#include "tests/support/childrun.h"
#include "tests/support/kelhubuser.h"
#include "tests/support/tempprefix.h"
#include "tests/support/winprefix.h"

namespace {

const std::string kKelhub = std::string(KEL_BIN_DIR) + "/kelhub";

class KelhubStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPrefixCache();  // the journal calls below go to this test's prefix
    env_ = ProgramEnv(prefix_);
    ASSERT_EQ(kelhub({"init"}).code, 0);
    docs_ = prefix_.path("docs");
    MakeDirs(docs_);
    ASSERT_EQ(kelhub({"drive", "E:", docs_}).code, 0);
    ini_ = prefix_.path("drive_c/windows/KELHUB.INI");
  }
  void TearDown() override {
    if (program_ > 0) {
      kill(program_, SIGKILL);
      waitpid(program_, nullptr, 0);
    }
  }

  ChildRun kelhub(const std::vector<std::string>& args) { return RunKelhub(env_, args, 30); }

  void Slots(const std::vector<std::pair<int, std::string>>& busy) { WriteFile(ini_, SlotBody(busy)); }

  std::string Copies(const std::string& shortDos, const char* suffix) {
    HostPath p;
    EXPECT_TRUE(RunName("copies", shortDos, suffix, p));
    return p.c_str();
  }

  // A process that lives until the test ends: a running program.
  Owner LiveProgram() {
    program_ = fork();
    if (program_ == 0) {
      pause();
      _exit(0);
    }
    Owner o;
    o.pid = program_;
    EXPECT_TRUE(LiveStartTime(o.pid, &o.start));
    return o;
  }

  CopyRecord Record(const Ticket& ticket, CopyState state, const std::string& longHost, const Owner& owner) {
    CopyRecord rec;
    rec.ticket = ticket;
    rec.state = state;
    rec.longHost.assign(longHost);
    rec.tmp.assign(prefix_.path("run/tmp/x.tmp"));
    rec.owner = owner;
    return rec;
  }

  TempPrefix prefix_;
  std::vector<std::string> env_;
  std::string docs_, ini_;
  pid_t program_ = 0;
};

// Each step of a request as status tells it: filed and not staged, copying
// with its percent, the program running (its copy in use, not left over),
// writing back out of its slot; then what is left over and what is kept.
TEST_F(KelhubStatus, TellsEachRequestsStepAndWhatIsLeftOverOrKept) {
  const std::string waiting = "C:\\apps\\edit.exe E:\\Waiting.txt";
  const std::string copying = "C:\\apps\\edit.exe E:\\Copying.txt";
  const std::string running = "C:\\apps\\edit.exe E:\\Running \"fur\".txt";
  const std::string back = "C:\\apps\\edit.exe E:\\Back.txt";
  Slots({{1, waiting}, {2, copying}, {3, running}});

  Ticket t2, t3, t4;
  ASSERT_TRUE(JournalStaging(2, copying, "E:\\Copying.txt", "E:\\COPYING.TXT", t2));
  ASSERT_TRUE(MarkStagingStarted(t2.view(), "E:\\COPYING.TXT"));
  WriteFile(Copies("E:\\COPYING.TXT", ".progress"), "copy 50 200\n");

  ASSERT_TRUE(JournalStaging(3, running, "E:\\Running.txt", "E:\\RUNNING.TXT", t3));
  Owner prog = LiveProgram();
  ASSERT_TRUE(NoteRequestState(3, t3.view(), RequestState::Running, prog));
  // The running request's copy: in use, never "left over".
  ASSERT_TRUE(WriteRecord(Copies("E:\\RUNNING.TXT", ".rec").c_str(),
                          Record(t3, CopyState::Copied, docs_ + "/Running.txt", Owner{})));

  // Slot 4: emptied when its write-back was issued; the write-back runs.
  ASSERT_TRUE(JournalStaging(4, back, "E:\\Back.txt", "E:\\BACK.TXT", t4));
  ASSERT_TRUE(NoteWriteBack(t4.view(), "E:\\BACK.TXT", ""));
  ASSERT_TRUE(NoteRequestState(4, t4.view(), RequestState::Emptied));
  WriteFile(Copies("E:\\BACK.TXT", ".progress"), "back 3 4\n");

  // Left over: the record of an old copy whose helper is gone and whose
  // request ended; a displaced file.
  Ticket old;
  old.assign("APP5-1");
  std::string oldRec = Copies("E:\\OLD.TXT", ".rec");
  ASSERT_TRUE(
      WriteRecord(oldRec.c_str(), Record(old, CopyState::Copying, docs_ + "/Old.txt", Owner{EndedProcessId(), 1})));
  ASSERT_TRUE(RecordOutcome("APP5-1", "copy failed: no space left on device"));
  MakeDirs(prefix_.path("run/displaced"));
  std::string displaced = prefix_.path("run/displaced/PLAN.TXT.1");
  WriteFile(displaced, "stranger\r\n");

  // Kept: a conflict's copy and an edit whose write-back failed.
  std::string conflictCopy = docs_ + "/Plan (conflict).txt";
  WriteFile(conflictCopy, "edit\r\n");
  ASSERT_TRUE(RecordOutcome("APP6-1", "conflict: " + conflictCopy));
  MakeDirs(prefix_.path("run/kept"));
  std::string kept = prefix_.path("run/kept/APP7-1 Notes.txt");
  WriteFile(kept, "edit\r\n");
  ASSERT_TRUE(RecordOutcome("APP7-1", "write-back failed: no space left on device; the edit is kept in " + kept));
  // A conflict whose copy the user removed already is not named.
  ASSERT_TRUE(RecordOutcome("APP8-1", "conflict: " + docs_ + "/Gone (conflict).txt"));

  ChildRun r = kelhub({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string& o = r.out;
  for (const std::string& want : std::vector<std::string>{
           "daemon: not running", "drives:\n", "  E: " + RealPath(docs_) + "\n", "in flight:\n",
           "  App1: C:\\apps\\edit.exe " + RealPath(docs_) + "/Waiting.txt\n        waiting to be staged\n",
           "  App2: C:\\apps\\edit.exe " + RealPath(docs_) + "/Copying.txt\n        copying 25%; age ",
           "ticket " + std::string(t2.c_str()) + "\n", "        program running since ",
           ", process " + std::to_string(prog.pid) + ");",
           "  App4: C:\\apps\\edit.exe " + RealPath(docs_) + "/Back.txt\n        writing back 75%; age ",
           "request App6-1: conflict: " + conflictCopy + "\n",
           "request App7-1: write-back failed: no space left on device; the edit is kept in " + kept + "\n",
           "left over: copy record " + oldRec + ": a copy of " + docs_ + "/Old.txt that never finished",
           "left over: displaced file " + displaced + ": "})
    EXPECT_NE(o.find(want), std::string::npos) << "missing: " << want << "\n" << o;
  EXPECT_EQ(o.find("RUNNING.TXT.rec"), std::string::npos) << "a copy in use is no leftover\n" << o;
  EXPECT_EQ(o.find("Gone (conflict)"), std::string::npos) << o;

  // The same for scripts.
  ChildRun j = kelhub({"status", "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  for (const std::string& want : std::vector<std::string>{
           "\"daemon\":{\"running\":false,\"pid\":null,\"since\":null}",
           "{\"letter\":\"E:\",\"folder\":\"" + RealPath(docs_) + "\",\"missing\":false}",
           "{\"slot\":1,\"ticket\":null,\"program\":\"C:\\\\apps\\\\edit.exe\",\"file\":\"" + RealPath(docs_) +
               "/Waiting.txt\",\"state\":\"waiting\",\"percent\":null,\"pid\":null,\"running_since\":null,"
               "\"age_seconds\":null,\"waiting_for\":null}",
           "\"state\":\"copying\",\"percent\":25,",
           "\"state\":\"running\",\"percent\":null,\"pid\":" + std::to_string(prog.pid) + ",\"running_since\":",
           "\"file\":\"" + RealPath(docs_) + "/Running \\\"fur\\\".txt\"",
           "{\"slot\":4,\"ticket\":\"" + std::string(t4.c_str()) + "\"", "\"state\":\"writing back\",\"percent\":75,",
           "\"conflicts\":[{\"ticket\":\"App6-1\",\"path\":\"" + conflictCopy + "\",",
           "\"kept_edits\":[{\"ticket\":\"App7-1\",\"path\":\"" + kept + "\",",
           "{\"kind\":\"copy record\",\"path\":\"" + oldRec + "\",\"advice\":",
           "{\"kind\":\"displaced file\",\"path\":\"" + displaced + "\",", "\"sweep\":{\"outcomes\":"})
    EXPECT_NE(j.out.find(want), std::string::npos) << "missing: " << want << "\n" << j.out;
  EXPECT_EQ(j.out.find("RUNNING.TXT.rec"), std::string::npos) << j.out;
  EXPECT_EQ(j.out.back(), '\n');
  EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << "one line";
  // Valid JSON, where a parser is at hand.
  if (access("/usr/bin/python3", X_OK) == 0) {
    std::string file = prefix_.path("status.json");
    WriteFile(file, j.out);
    ChildRun check = RunChild("/usr/bin/python3", {"python3", "-m", "json.tool", file}, {}, 30);
    EXPECT_EQ(check.code, 0) << check.err << j.out;
  }

  // stop names what is in flight, and not the old failed copy.
  ChildRun s = kelhub({"stop"});
  EXPECT_EQ(s.code, 0) << s.err;
  for (const std::string& want :
       std::vector<std::string>{"not served (no daemon): slot App1: " + waiting + " (waiting)\n",
                                "not served (no daemon): slot App2: " + copying + " (copying)\n",
                                "not served (no daemon): slot App3: " + running + " (running)\n",
                                "not served (no daemon): slot App4: " + back + " (writing back)\n"})
    EXPECT_NE(s.out.find(want), std::string::npos) << "missing: " << want << "\n" << s.out;
  EXPECT_EQ(s.out.find("Old.txt"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("OLD.TXT"), std::string::npos) << s.out;
}

// Once its outcome is recorded a write-back is no longer in flight, for
// status and for stop, even while its note is still there.
TEST_F(KelhubStatus, AnEndedWriteBackIsNotInFlight) {
  Slots({});
  Ticket t;
  ASSERT_TRUE(JournalStaging(4, "C:\\apps\\edit.exe E:\\Back.txt", "E:\\Back.txt", "E:\\BACK.TXT", t));
  ASSERT_TRUE(NoteWriteBack(t.view(), "E:\\BACK.TXT", ""));
  ASSERT_TRUE(NoteRequestState(4, t.view(), RequestState::Emptied));
  ASSERT_TRUE(RecordOutcome(t.view(), "written back"));
  ChildRun r = kelhub({"status"});
  EXPECT_NE(r.out.find("in flight: none (9 slots free)\n"), std::string::npos) << r.out;
  ChildRun s = kelhub({"stop"});
  EXPECT_EQ(s.out, "no daemon is running\n");
}

// A slot file that cannot be read is an error of its own, never nine empty
// slots.
TEST_F(KelhubStatus, SlotFileThatCannotBeReadIsAnError) {
  struct Case {
    const char* name;
    void (*make)(const std::string& ini);
    const char* message;
    bool unprivileged;  // root would read it: run as a user who may not
  };
  const Case cases[] = {
      {"missing", [](const std::string& ini) { ASSERT_EQ(unlink(ini.c_str()), 0); }, "no slot file in the prefix",
       false},
      {"directory",
       [](const std::string& ini) {
         ASSERT_EQ(unlink(ini.c_str()), 0);
         ASSERT_EQ(mkdir(ini.c_str(), 0755), 0);
       },
       "is a directory, not a regular file", false},
      {"fifo",
       [](const std::string& ini) {
         ASSERT_EQ(unlink(ini.c_str()), 0);
         ASSERT_EQ(mkfifo(ini.c_str(), 0644), 0);
       },
       "is a FIFO, not a regular file", false},
      {"mode 000", [](const std::string& ini) { ASSERT_EQ(chmod(ini.c_str(), 0), 0); }, "cannot read the slot file",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root reads it all the same: that refusal is seen as a user who may
    // not read it (the user nobody when the tests run as root).
    if (std::string why = c.unprivileged ? UnprivilegedCannotRun(kKelhub) : ""; !why.empty()) {
      std::printf("%s: skipped: %s\n", c.name, why.c_str());
      continue;
    }
    if (c.unprivileged) prefix_.OpenToEveryone();
    std::error_code ec;
    std::filesystem::remove_all(ini_, ec);
    Slots({});
    c.make(ini_);
    for (const char* form : {"", "--json"}) {
      std::vector<std::string> argv = {"kelhub", "status"};
      if (form[0]) argv.push_back(form);
      ChildRun r = c.unprivileged ? RunChildUnprivileged(kKelhub, argv, env_, 30) : RunChild(kKelhub, argv, env_, 30);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.code, 5) << r.out << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("in flight"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\"requests\""), std::string::npos) << r.out;
    }
    chmod(ini_.c_str(), 0644);
  }
}

// Status only looks: with a Wine that talks, a lock file, an old outcome and
// a stale temporary file about, the log and everything under run/ stay as
// they were, byte for byte and in their times.
TEST_F(KelhubStatus, LeavesTheLogAndRunAsTheyWere) {
  Slots({});
  const std::string wine = prefix_.path("bin/wine");
  WriteFile(wine, "#!/bin/sh\necho 'wine-8.0 (a stand-in)'\necho 'said on stderr' >&2\n", 0755);
  std::vector<std::string> env = env_;
  env.push_back("KELHUB_WINE=" + wine);
  ASSERT_TRUE(RecordOutcome("App2-2", "written back"));
  const std::string old = prefix_.path("run/outcomes/APP2-2");
  struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), longAgo, 0), 0);
  WriteFile(prefix_.path("run/locks/E__PLAN1.TXT.lock"), "");
  WriteFile(prefix_.path("run/tmp/.kelhub-999999-0.tmp"), "half");
  WriteFile(prefix_.path("log/kelhub.log"), "an earlier line\n");
  auto snapshot = [&] {
    std::string all;
    for (const char* top : {"run", "log"})
      for (const auto& e : std::filesystem::recursive_directory_iterator(prefix_.path(top))) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) continue;
        all += e.path().string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + "\n";
        if (S_ISREG(st.st_mode)) all += ReadWholeFile(e.path().string());
      }
    return all;
  };
  const std::string before = snapshot();
  for (const char* form : {"", "--json"}) {
    std::vector<std::string> argv = {"status"};
    if (form[0]) argv.push_back(form);
    ChildRun r = RunKelhub(env, argv, 30);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    if (!form[0]) {
      EXPECT_NE(r.out.find("wine: " + wine), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("wine-8.0"), std::string::npos) << "Wine's words go nowhere: " << r.out;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(ReadWholeFile(prefix_.path("log/kelhub.log")), "an earlier line\n");
}

// kelhub wait FILE finds the outcome of the file's last request after its
// slot has served another; a ticket finds its request's file the same way;
// a ticket nothing knows is said to be one.
TEST_F(KelhubStatus, WaitFindsTheOutcomeAfterTheSlotMovedOn) {
  Slots({});
  WriteFile(docs_ + "/Summer Plan.txt", "plan\r\n");
  WriteFile(docs_ + "/Budget.txt", "budget\r\n");
  Ticket first, second;
  ASSERT_TRUE(JournalStaging(3, "C:\\apps\\edit.exe \"E:\\Summer Plan.txt\"", "E:\\Summer Plan.txt", "E:\\SUMMERP3.TXT",
                             first));
  ASSERT_TRUE(RecordOutcome(first.view(), "written back"));
  ASSERT_TRUE(JournalStaging(3, "C:\\apps\\edit.exe E:\\Budget.txt", "E:\\Budget.txt", "E:\\BUDG3.TXT", second));
  ASSERT_TRUE(RecordOutcome(second.view(), "unchanged"));
  const std::string plan = std::filesystem::canonical(docs_ + "/Summer Plan.txt").string();

  ChildRun r = kelhub({"wait", docs_ + "/Summer Plan.txt"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "written back: " + plan + "\n");
  r = kelhub({"wait", "E:\\Budget.txt"});
  EXPECT_EQ(r.code, 10) << r.out << r.err;
  r = kelhub({"wait", first.c_str()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "written back: " + plan + "\n");

  r = kelhub({"wait", "App3-12345"});
  EXPECT_EQ(r.code, 17) << r.out << r.err;
  EXPECT_NE(r.err.find("no request with ticket App3-12345 is in flight or recorded"), std::string::npos) << r.err;
  r = kelhub({"wait", docs_ + "/Budget.txt.bak"});
  EXPECT_EQ(r.code, 22) << r.out << r.err;
}

}  // namespace
