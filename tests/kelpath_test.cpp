// Tests of kelpath as a user meets it: the built program run on a throwaway
// prefix, its output, messages and exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tempprefix.h"

namespace {

// Starts the built kelpath in a child process for each call and compares its exit code, standard
// output and standard error with what a user should see. The fixture lays out a prefix with drives
// C: and E:, Run passes the prefix's tmp directory to Kelpath, and Kelpath fills a Result from the
// files written there. The code stays -1 when the program was ended by a signal or ran out of
// time.
struct Result {
  int code = -1;
  std::string out, err;
};

// Runs kelpath with args; output goes through files in dir. Killed after
// twenty seconds.
Result Kelpath(const std::string& dir, const std::vector<std::string>& args) {
  std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  std::vector<std::string> words{KEL_BIN_DIR "/kelpath"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not change from here until execv;
  // execv finds the end of the list by the null.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit rather than exit, so that the child neither flushes stdio buffers copied from the test
    // nor runs its exit handlers. 126 means the redirection failed, 127 that the program did not
    // start.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  // 2000 rounds of 10 ms make the twenty seconds; WNOHANG lets the loop count on while the program
  // still runs.
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.out = ReadWholeFile(outPath);
      r.err = ReadWholeFile(errPath);
      return r;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // Collects the killed child, so that no zombie is left behind.
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "kelpath did not end";
  return r;
}

class KelpathProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_.MakeDriveC();
    prefix_.MapDrive('e', "../data");
    MakeDirs(prefix_.path("data/Ärger"));
    MakeDirs(prefix_.path("tmp"));
  }
  Result Run(const std::vector<std::string>& args) { return Kelpath(prefix_.path("tmp"), args); }
  TempPrefix prefix_;
};

// The length cases count the drive and the separators: 3 + 200 + 1 + 55 = 259 passes, one more b
// makes 260 and gives 206.
TEST_F(KelpathProgram, MapsBothWays) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errHas;
  } cases[] = {
      {{"E:\\ärger\\x y.txt"}, 0, prefix_.path("data/Ärger/x y.txt") + "\n", ""},
      {{"c:\\windows"}, 0, prefix_.path("drive_c/windows") + "\n", ""},
      {{"-w", prefix_.path("data/Ärger/x")}, 0, "E:\\Ärger\\x\n", ""},
      {{"-w", prefix_.path("drive_c")}, 0, "C:\\\n", ""},
      {{"Q:\\x"}, 3, "", "drive Q: is not mapped"},
      {{"DIR\\FILE"}, 3, "", "not a DOS path with a drive"},
      {{"-w", "/"}, 3, "", "lies on no drive"},
      // "E:\" and 256 characters: the longest DOS path there is, and one more.
      {{"-w", prefix_.path("data/" + std::string(200, 'a') + "/" + std::string(55, 'b'))},
       0,
       "E:\\" + std::string(200, 'a') + "\\" + std::string(55, 'b') + "\n",
       ""},
      {{"-w", prefix_.path("data/" + std::string(200, 'a') + "/" + std::string(56, 'b'))},
       206,
       "",
       "its DOS path would be 260 characters, more than the 259 a DOS path can hold"},
      {{"-w",
        prefix_.path("data/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c'))},
       206,
       "",
       "more than the 259"},
      {{"-w", prefix_.path("data/€")}, 87, "", "code page 850 lacks"},
      {{"E:\\€"}, 87, "", "U+20AC"},
      {{}, 2, "", "Usage:"},
      {{"-w"}, 2, "", "Usage:"},
      {{"-x", "y"}, 2, "", "Usage:"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    // An empty errHas is found at position 0, so the successful cases accept whatever stands on
    // standard error.
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << what << ": " << r.err;
  }
}

TEST_F(KelpathProgram, HelpGoesToStandardOutput) {
  Result r = Run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Usage: kelpath", 0), 0u);
  EXPECT_EQ(r.err, "");
}

}  // namespace
