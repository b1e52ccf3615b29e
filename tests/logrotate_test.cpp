// Tests of the log's rotation: at 1 MiB the log becomes kelhub.log.1 (one old
// copy kept) and a new one begins; no line is lost or torn, also with two
// writers at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/hostlog.h"
#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

namespace {

class LogRotation : public ::testing::Test {
 protected:
  std::string Log() const { return prefix_.path("log/kelhub.log"); }
  std::string Old() const { return prefix_.path("log/kelhub.log.1"); }

  static long long Size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }

  // The messages of the old copy and then of the log, in order: what each
  // line holds behind "TIME PROGRAM[PID] ". A line without its end, or not
  // of that form, fails the test.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& file : {Old(), Log()}) {
      std::string all = ReadWholeFile(file);
      EXPECT_TRUE(all.empty() || all.back() == '\n') << file << " ends inside a line";
      std::istringstream in(all);
      std::string line;
      while (std::getline(in, line)) {
        std::size_t head = line.find("] ");
        EXPECT_NE(head, std::string::npos) << line;
        if (head != std::string::npos) out.push_back(line.substr(head + 2));
      }
    }
    return out;
  }

  TempPrefix prefix_;
  const std::string pad_ = std::string(100, 'x');
};

TEST_F(LogRotation, AtOneMebibyteTheLogBecomesTheOldCopy) {
  int n = 0;
  for (; Size(Old()) < 0 && n < 100000; ++n) LogF("line %d %s", n, pad_.c_str());
  ASSERT_GE(Size(Old()), kLogRotateBytes);
  // The writer that found the log full renamed it before it wrote: the old
  // copy holds nothing past the line that filled it.
  EXPECT_LT(Size(Old()), kLogRotateBytes + 200);
  EXPECT_EQ(Messages().size(), static_cast<std::size_t>(n));
  std::vector<std::string> m = Messages();
  for (int i = 0; i < n; ++i) ASSERT_EQ(m[i], "line " + std::to_string(i) + " " + pad_);
}

TEST_F(LogRotation, OnlyOneOldCopyIsKept) {
  int n = 0;
  for (; n < 24000; ++n) LogF("line %d %s", n, pad_.c_str());  // about 3.7 MiB: three rotations
  std::vector<std::string> names = DirEntries(prefix_.path("log"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kelhub.log", "kelhub.log.1"}));
  EXPECT_GE(Size(Old()), kLogRotateBytes);
  // What is kept is the newest lines, without a gap, up to the last.
  std::vector<std::string> m = Messages();
  ASSERT_FALSE(m.empty());
  int first = std::stoi(m.front().substr(5));
  EXPECT_GT(first, 0);
  for (std::size_t i = 0; i < m.size(); ++i) ASSERT_EQ(m[i], "line " + std::to_string(first + i) + " " + pad_);
  EXPECT_EQ(first + static_cast<int>(m.size()), n);
}

TEST_F(LogRotation, TwoWritersAtOnceLoseNoLine) {
  // Together about 1.5 MiB: the log is rotated once while both write.
  constexpr int kLines = 5500;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) LogF("writer %d line %d %s", w, i, pad_.c_str());
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = WaitBounded(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_GE(Size(Old()), kLogRotateBytes);
  std::map<int, int> next;  // each writer's lines arrive whole, once and in order
  std::size_t lines = 0;
  for (const std::string& m : Messages()) {
    int w = -1, i = -1;
    char rest[200] = "";
    ASSERT_EQ(std::sscanf(m.c_str(), "writer %d line %d %199s", &w, &i, rest), 3) << m;
    ASSERT_EQ(rest, pad_) << m;
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
    ++lines;
  }
  EXPECT_EQ(lines, 2u * kLines);
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
