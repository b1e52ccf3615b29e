// Every program and script of ours answers a lone --help with its own usage
// on standard output, exit code 0, nothing on standard error, and touches
// nothing: no prefix is made, nothing appears in the current directory.
// Each kelhub command and kelpath answer --help and -h anywhere among their
// words, and --version, the same way.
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

// Runs argv in an empty folder with a prefix that does not exist; checks
// that the answer is on standard output alone with exit code 0, begins with
// firstLine (a whole line, or its start up to a blank; "Usage" and "usage"
// alike), and that nothing was made.
void ExpectAnswerAndNothingTouched(const std::string& path, const std::vector<std::string>& argv,
                                   const std::string& firstLine) {
  TempDir tmp;
  fs::create_directory(tmp / "cwd");
  std::string prefix = (tmp / "prefix").string();
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX", "COMSPEC", "KELHUB_SESSION"});
  env.push_back("KELHUB_PREFIX=" + prefix);

  ForkResult r = RunProgramIn((tmp / "cwd").string(), path, argv, env);
  ASSERT_TRUE(r.exited) << path;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  std::string first = r.out.substr(0, r.out.find('\n'));
  if (!first.empty() && first[0] == 'U') first[0] = 'u';  // "Usage" or "usage"
  EXPECT_TRUE(first == firstLine || first.rfind(firstLine + " ", 0) == 0) << "first line: " << first;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_TRUE(fs::is_empty(tmp / "cwd"));
}

TEST_P(Help, PrintsItsOwnUsageOnStandardOutputAndTouchesNothing) {
  const HelpCase& c = GetParam();
  ExpectAnswerAndNothingTouched(c.path, {c.path, "--help"}, "usage: " + std::string(c.usage));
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

// --- each command of kelhub, and kelpath ------------------------------------

struct WordsCase {
  std::string name;
  std::vector<std::string> words;  // after the program's name
  std::string program;             // under KEL_BIN_DIR
  std::string first;               // the answer's first line, or its start up to a blank
};

class Words : public ::testing::TestWithParam<WordsCase> {};

TEST_P(Words, AnswerOnStandardOutputAndTouchNothing) {
  const WordsCase& c = GetParam();
  std::string path = KEL_BIN_DIR "/" + c.program;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  ExpectAnswerAndNothingTouched(path, argv, c.first);
}

// Every command, with --help and with -h, alone and among its other words,
// and with --version.
std::vector<WordsCase> EveryCommandsHelp() {
  struct Command {
    const char* name;
    std::vector<std::string> words;  // a command line the help word is put into
  };
  const Command commands[] = {
      {"init", {"init", "--wine"}},
      {"drive", {"drive", "E:", "/tmp"}},
      {"open", {"open", "--wait", "EDIT.EXE", "a file.txt"}},
      {"wait", {"wait", "a file.txt"}},
      {"done", {"done", "a file.txt"}},
      {"undo", {"undo", "--force", "a file.txt"}},
      {"status", {"status", "--json"}},
      {"clean", {"clean"}},
      {"start", {"start"}},
      {"stop", {"stop", "--now"}},
      {"desktop", {"desktop", "EDIT.EXE", "--mime", "text/plain"}},
      {"help", {"help", "open"}},
  };
  std::vector<WordsCase> cases;
  for (const Command& c : commands) {
    const std::string first = std::string("usage: kelhub ") + c.name;
    for (const std::string help : {"--help", "-h"}) {
      const std::string tag = help == "-h" ? "H" : "Help";
      cases.push_back({c.name + tag, {c.name, help}, "kelhub", first});
      std::vector<std::string> among = c.words;
      among.insert(among.begin() + 1, help);
      cases.push_back({c.name + tag + "AmongItsWords", among, "kelhub", first});
    }
    cases.push_back({c.name + std::string("Version"), {c.name, "--version"}, "kelhub", "kelhub (Kel-Hub)"});
  }
  const WordsCase rest[] = {
      {"Dash_h", {"-h"}, "kelhub", "usage: kelhub"},
      {"HelpOpen", {"help", "open"}, "kelhub", "usage: kelhub open"},
      {"Version", {"--version"}, "kelhub", "kelhub (Kel-Hub)"},
      {"KelpathH", {"-h"}, "kelpath", "usage: kelpath"},
      {"KelpathWHelp", {"-w", "--help"}, "kelpath", "usage: kelpath"},
      {"KelpathVersion", {"--version"}, "kelpath", "kelpath (Kel-Hub)"},
  };
  cases.insert(cases.end(), std::begin(rest), std::end(rest));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, Words, ::testing::ValuesIn(EveryCommandsHelp()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
