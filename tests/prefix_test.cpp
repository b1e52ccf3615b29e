// Tests of the prefix (where it is, run/ and log/ made on demand, the Windows
// directory) and of the log's line format.
#include "platform/host/prefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/host/hostlog.h"
#include "tests/support/tempprefix.h"

namespace {

// Checks where the prefix is looked for, which directories are made below it, and how log lines
// are written there. Tests point the environment at a prefix, through TempPrefix or EnvVar, and
// then call the functions and look at the disk. The prefix is cached, so EnvVar resets the cache
// both when it changes a variable and when it puts the old value back.
bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets an environment variable for one test and puts it back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Keeps an unset variable apart from one set to an empty text, as each must be restored
    // differently. The old text is copied before setenv or unsetenv can make getenv's pointer
    // invalid.
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    ResetPrefixCache();
  }
  ~EnvVar() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
    ResetPrefixCache();
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Prefix, FromTheEnvironmentMadeAbsolute) {
  TempPrefix tp;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A final slash is dropped, a relative prefix is joined to the current directory, and an empty
  // KELHUB_PREFIX falls back to HOME like an unset one.
  struct Case {
    const char* prefix;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/srv/kel/", nullptr, "/srv/kel"},
      {"rel/p", nullptr, std::string(cwd) + "/rel/p"},
      {nullptr, "/home/u", "/home/u/.kelhub"},
      {"", "/home/v", "/home/v/.kelhub"},
  };
  for (const Case& c : cases) {
    EnvVar p("KELHUB_PREFIX", c.prefix);
    EnvVar h("HOME", c.home);
    HostPath out;
    ASSERT_TRUE(PrefixDir(out));
    EXPECT_EQ(std::string(out.view()), c.expected);
  }
  EnvVar p("KELHUB_PREFIX", nullptr);
  EnvVar h("HOME", nullptr);
  HostPath out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PrefixDir(out));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(Prefix, RunAndLogMadeOnDemandButNeverAPrefix) {
  TempPrefix tp;
  HostPath run, log;
  ASSERT_TRUE(RunDir(run));
  EXPECT_EQ(std::string(run.view()), tp.path("run"));
  EXPECT_TRUE(IsDir(tp.path("run")));
  ASSERT_TRUE(LogDir(log));
  EXPECT_TRUE(IsDir(tp.path("log")));

  EnvVar p("KELHUB_PREFIX", tp.path("absent").c_str());
  EXPECT_FALSE(RunDir(run));
  LogLine("goes nowhere");
  EXPECT_FALSE(IsDir(tp.path("absent")));
}

TEST(Prefix, WindowsDirectoryThroughDriveC) {
  TempPrefix tp;
  HostPath w;
  EXPECT_FALSE(WindowsDir(w));  // no drive C: yet
  tp.MapDrive('c', "../drive_c");
  MakeDirs(tp.path("drive_c/WINDOWS"));
  ASSERT_TRUE(WindowsDir(w));
  EXPECT_EQ(std::string(w.view()), tp.path("drive_c/WINDOWS"));
}

TEST(Log, OneLineAnEventAppended) {
  TempPrefix tp;
  LogSetProgram("keldmn");
  LogLine("first");
  LogF("second %d: %s", 2, "line\nbreak\x7f and ünïcode");
  std::string log = ReadWholeFile(tp.path("log/kelhub.log"));
  // The line end and 0x7F inside the message must appear as \x0A and \x7F, so one event stays on
  // one line; ü and ï pass unchanged.
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d keldmn\[(\d+)\] first
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d keldmn\[\d+\] second 2: line\\x0Abreak\\x7F and ünïcode
)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, line)) << log;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
}

TEST(Log, ALongMessageIsCutAtACharacter) {
  TempPrefix tp;
  LogSetProgram("kel");
  std::string msg;
  // 5000 characters of two bytes make 10000 bytes; the cut must leave a whole ä before its mark.
  for (int i = 0; i < 5000; ++i) msg += "ä";
  LogLine(msg);
  std::string log = ReadWholeFile(tp.path("log/kelhub.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log.find('\n'), log.size() - 1);
  EXPECT_NE(log.find("ä [cut]\n"), std::string::npos);
}

}  // namespace
