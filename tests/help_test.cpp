// Every program and script of ours answers a lone --help with its own usage
// on standard output, exit code 0, nothing on standard error, and touches
// nothing: no prefix is made, nothing appears in the current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/casename.h"
#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

namespace fs = std::filesystem;

namespace {

struct HelpCase {
  const char* name;
  std::string path;   // what is run
  const char* usage;  // the first line is "usage: " and this, alone or before a blank
};

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, PrintsItsOwnUsageOnStandardOutputAndTouchesNothing) {
  const HelpCase& c = GetParam();
  TempDir tmp;
  fs::create_directory(tmp / "cwd");
  std::string prefix = (tmp / "prefix").string();
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX", "COMSPEC", "KELHUB_SESSION"});
  env.push_back("KELHUB_PREFIX=" + prefix);

  ForkResult r = RunProgramIn((tmp / "cwd").string(), c.path, {c.path, "--help"}, env);
  ASSERT_TRUE(r.exited) << c.path;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string first = r.out.substr(0, r.out.find('\n'));
  if (!first.empty() && first[0] == 'U') first[0] = 'u';  // "Usage" or "usage"
  std::string lead = "usage: " + std::string(c.usage);
  EXPECT_TRUE(first == lead || first.rfind(lead + " ", 0) == 0) << "first line: " << first;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_TRUE(fs::is_empty(tmp / "cwd"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryProgram, Help,
    ::testing::Values(HelpCase{"kel", KEL_BIN_DIR "/kel", "kel"}, HelpCase{"kelr", KEL_BIN_DIR "/kelr", "kelr"},
                      HelpCase{"keldmn", KEL_BIN_DIR "/keldmn", "keldmn"},
                      HelpCase{"boxhop", KEL_BIN_DIR "/boxhop", "boxhop"}, HelpCase{"cmd", KEL_BIN_DIR "/cmd", "cmd"},
                      HelpCase{"kelpath", KEL_BIN_DIR "/kelpath", "kelpath"},
                      HelpCase{"kelhub", KEL_BIN_DIR "/kelhub", "kelhub"},
                      HelpCase{"kelcopy", KEL_BIN_DIR "/kelcopy", "kelcopy"},
                      HelpCase{"KELD_CMD", KEL_BIN_DIR "/KELD.CMD", "KELD.CMD"},
                      HelpCase{"KELHUB_CMD", KEL_BIN_DIR "/KELHUB.CMD", "KELHUB.CMD"},
                      HelpCase{"demo_sh", KEL_SOURCE_DIR "/scripts/demo.sh", "scripts/demo.sh"},
                      HelpCase{"test_sh", KEL_SOURCE_DIR "/scripts/test.sh", "scripts/test.sh"},
                      HelpCase{"idle_cpu_sh", KEL_SOURCE_DIR "/bench/idle_cpu.sh", "bench/idle_cpu.sh"},
                      HelpCase{"kel_bench_sh", KEL_SOURCE_DIR "/bench/kel_bench.sh", "bench/kel_bench.sh"},
                      HelpCase{"road_bench_sh", KEL_SOURCE_DIR "/bench/road_bench.sh", "bench/road_bench.sh"}),
    CaseName());

}  // namespace
