// Programs that hand their file on: a request's program has ended only when
// it and every process it started have ended, so a child, a process in a
// session of its own, or a later save through a temporary file renamed over
// the copy all land in the long file, once. A process that never ends holds
// its request until the user ends it with kelhub done, which names it.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/casename.h"
#include "support/roadprefix.h"

namespace {

struct HandOff {
  const char* name;
  const char* how;  // what the program runs after its own edit, with $file the copy's host path
};

// Each program appends "edited" to its copy at once and ends; what it handed
// on appends "later" a second later.
const HandOff kHandOffs[] = {
    {"Child", "(sleep 1; printf 'later\\r\\n' >>\"$file\") &\n"},
    {"NewSession",
     "setsid sh -c 'sleep 1; printf \"later\\r\\n\" >>\"$1\"' sh \"$file\" </dev/null >/dev/null 2>&1 &\n"},
    {"TempAndRename",
     "(sleep 1; tmp=\"${file%/*}/~save.tmp\"; cat \"$file\" >\"$tmp\"; printf 'later\\r\\n' >>\"$tmp\"; "
     "mv \"$tmp\" \"$file\") &\n"},
};

class HandsOff : public RoadPrefix, public ::testing::WithParamInterface<HandOff> {};

TEST_P(HandsOff, TheLaterEditArrivesOnce) {
  const HandOff& c = GetParam();
  std::string program = std::string(roadprefix::kEditor) + c.how;
  WriteFile(editor_, program, 0755);
  const std::string doc = docs_ + "/Summer Plan 2027.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = Run("kelhub", {"open", "--wait", editor_, doc});
  ASSERT_EQ(r.code, 0) << r.out << r.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
  EXPECT_NE(r.out.find("written back: " + doc), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\nlater\r\n");
  EXPECT_EQ(Ran(), "E:\\SummerP1.txt\n");
  // Nothing is left in the drive's root.
  ChildRun ls = RunChild("/bin/ls", {"ls", "-A", docs_}, {});
  EXPECT_EQ(ls.out, "Reports\nSummer Plan 2027.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, HandsOff, ::testing::ValuesIn(kHandOffs), CaseName{});

// A program that hands its file to a process that is not its own (a server
// that runs already) and ends at once, its copy untouched: the process that
// opens the copy takes its place, and its later edit arrives.
TEST_F(RoadPrefix, HandOffToAProcessNotItsOwn) {
  const std::string handTo = prefix_.path("handto");
  // The server: waits for a path, opens that file, appends a line a second
  // later and ends.
  const std::string server =
      "while [ ! -s \"$0\" ]; do sleep 0.05; done\n"
      "f=$(cat \"$0\")\n"
      "exec 3<\"$f\"\n"
      "sleep 1\n"
      "printf 'later\\r\\n' >>\"$f\"\n";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", server.c_str(), handTo.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  WriteFile(editor_,
            "#!/bin/sh\n"
            "file=$(kelpath \"$1\") || exit 1\n"
            "printf '%s' \"$file\" >\"$KELHUB_PREFIX/handto.tmp\"\n"
            "mv \"$KELHUB_PREFIX/handto.tmp\" \"$KELHUB_PREFIX/handto\"\n",
            0755);
  const std::string doc = docs_ + "/Summer Plan 2027.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = Run("kelhub", {"open", "--wait", editor_, doc});
  ASSERT_EQ(r.code, 0) << r.out << r.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nlater\r\n");
  EXPECT_NE(ReadWholeFile(prefix_.path("log/kelhub.log")).find("has the copy open; the request waits for it"),
            std::string::npos);
}

// A program that leaves a process that never ends: its request waits, status
// names the process with kelhub done, and kelhub done writes back what the
// copy holds and names the process it no longer waits for.
TEST_F(RoadPrefix, DoneEndsARequestHeldByANeverEndingChild) {
  WriteFile(editor_,
            std::string(roadprefix::kEditor) +
                "sleep 100000 </dev/null >/dev/null 2>&1 &\n"
                "echo $! >\"$KELHUB_PREFIX/server\"\n",
            0755);
  const std::string doc = docs_ + "/Held Open.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = Run("kelhub", {"open", editor_, doc});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  std::string server, status;
  for (int i = 0; i < 600; ++i) {
    // Status first: once it tells the wait, the editor has ended, so the pid
    // it wrote before ending is there to read. The wait is for the child by
    // its name once the child has become sleep: just after the fork it is
    // still a copy of sh.
    status = Run("kelhub", {"status"}).out;
    server = ReadWholeFile(prefix_.path("server"));
    if (!server.empty() &&
        status.find("waiting for the processes it started: " +
                    std::to_string(std::strtol(server.c_str(), nullptr, 10)) + " sleep ") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(server.empty()) << status << ReadWholeFile(prefix_.path("log/kelhub.log"));
  const long pid = std::strtol(server.c_str(), nullptr, 10);
  ASSERT_GT(pid, 0);
  struct Reaper {
    long pid;
    ~Reaper() { ::kill(static_cast<pid_t>(pid), SIGKILL); }
  } reaper{pid};
  EXPECT_NE(status.find("waiting for the processes it started: " + std::to_string(pid) + " sleep (kelhub done App1-"),
            std::string::npos)
      << status << ReadWholeFile(prefix_.path("log/kelhub.log"));
  ChildRun json = Run("kelhub", {"status", "--json"});
  EXPECT_NE(json.out.find("\"waiting_for\":\"" + std::to_string(pid) + " sleep\""), std::string::npos) << json.out;

  ChildRun done = Run("kelhub", {"done", doc});
  EXPECT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("written back: " + doc + " (ended by hand with kelhub done; no longer waiting for " +
                          std::to_string(pid) + " sleep)"),
            std::string::npos)
      << done.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the process is named, never ended";

  // Nothing more to end.
  ChildRun again = Run("kelhub", {"done", doc});
  EXPECT_EQ(again.code, 32) << again.out << again.err;
  EXPECT_NE(again.err.find("no request for " + doc + " is in flight"), std::string::npos) << again.err;
}

// Save As into the drive root: the program leaves its copy alone and saves
// under another name beside it, and a backup as well. Both are named in the
// outcome with their host paths and stay where they are.
TEST_F(RoadPrefix, SaveAsBesideTheCopyIsNamedAndKept) {
  WriteFile(editor_,
            "#!/bin/sh\n"
            "file=$(kelpath \"$1\") || exit 1\n"
            "cat \"$file\" >\"${file%/*}/NEWNAME.TXT\"\n"
            "printf 'saved as\\r\\n' >>\"${file%/*}/NEWNAME.TXT\"\n"
            "cp \"$file\" \"${file%/*}/SUMMERP1.BAK\"\n",
            0755);
  WriteFile(docs_ + "/OLD.TXT", "there before\r\n");
  const std::string doc = docs_ + "/Summer Plan 2027.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = Run("kelhub", {"open", "--wait", editor_, doc});
  EXPECT_EQ(r.code, 31) << r.out << r.err;
  EXPECT_NE(r.out.find("unchanged: the program did not change " + doc + " (saved beside the copy and kept there: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(docs_ + "/NEWNAME.TXT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(docs_ + "/SUMMERP1.BAK"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("OLD.TXT"), std::string::npos) << "a file from before the request is no save\n" << r.out;
  EXPECT_EQ(ReadWholeFile(docs_ + "/NEWNAME.TXT"), "plan\r\nsaved as\r\n");
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\n");
  ChildRun ls = RunChild("/bin/ls", {"ls", "-A", docs_}, {});
  EXPECT_EQ(ls.out, "NEWNAME.TXT\nOLD.TXT\nReports\nSUMMERP1.BAK\nSummer Plan 2027.txt\n");
}

// The long file renamed within the drive's root while the program runs is
// the user's own file under a new name: the outcome says that the long file
// was moved away, and names no file saved beside the copy.
TEST_F(RoadPrefix, LongFileRenamedBesideTheCopyIsNoSave) {
  WriteFile(editor_,
            "#!/bin/sh\n"
            "file=$(kelpath \"$1\") || exit 1\n"
            "mv \"${file%/*}/Summer Plan 2027.txt\" \"${file%/*}/Summer Plan (old).txt\"\n"
            "printf 'edited\\r\\n' >>\"$file\"\n",
            0755);
  const std::string doc = docs_ + "/Summer Plan 2027.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = Run("kelhub", {"open", "--wait", editor_, doc});
  EXPECT_EQ(r.code, 30) << r.out << r.err;
  EXPECT_NE(
      r.out.find("written back: " + doc + " (" + doc +
                 " was renamed or removed while the program ran; the edit is written to " + doc + " as a new file)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("saved beside"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");
  EXPECT_EQ(ReadWholeFile(docs_ + "/Summer Plan (old).txt"), "plan\r\n");
}

// A save into the short copy after its request ended (a window of the
// program still open on it): the daemon finds it, status names it with what
// to do, a later request of the file is refused naming it and leaves it
// where it lies, and kelhub clean dismisses it.
TEST_F(RoadPrefix, LateSaveIsFoundToldAndRefused) {
  const std::string doc = docs_ + "/Summer Plan 2027.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = Run("kelhub", {"open", "--wait", editor_, doc});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string late = docs_ + "/SummerP1.txt";
  WriteFile(late, "saved late\r\n");

  std::string status;
  for (int i = 0; i < 300 && status.find("late save") == std::string::npos; ++i) {
    if (!DaemonRuns(nullptr)) Run("kelhub", {"start"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Run("kelhub", {"status"}).out;
  }
  EXPECT_NE(status.find("left over: late save " + late + ": a save into the short copy of " + doc +
                        " made after its request ended"),
            std::string::npos)
      << status << ReadWholeFile(prefix_.path("log/kelhub.log"));

  ChildRun again = Run("kelhub", {"open", "--wait", editor_, doc});
  EXPECT_EQ(again.code, 13) << again.out << again.err;
  EXPECT_NE(again.err.find("a save into the short copy of an earlier request lies at " + late), std::string::npos)
      << again.err;
  EXPECT_EQ(ReadWholeFile(late), "saved late\r\n");
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\nedited\r\n");

  ChildRun clean = Run("kelhub", {"clean"});
  EXPECT_NE(clean.out.find("dismissed the late save " + late + " (the file stays)"), std::string::npos) << clean.out;
  EXPECT_EQ(Run("kelhub", {"status"}).out.find("late save"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(late), "saved late\r\n");
}

}  // namespace
