// tests/programs/startrecord.cpp - a program that records how it was started,
// for tests of the session starter and the command processor. Used as the
// command processor (named by COMSPEC, or copied to "cmd" on PATH) and as a
// program that START starts.
//
// Environment (all optional):
//   STARTRECORD_FILE    where to write the record (written whole, then
//                       renamed into place, so a reader never sees half)
//   STARTRECORD_WAIT    a path: wait until it exists (at most 30 s) first
//   STARTRECORD_EXIT    the exit code (default 0)
//   STARTRECORD_SIGNAL  a signal to end by, after recording
//   STARTRECORD_SAY     a line to write to standard output before recording
// The record: NUL-terminated entries: "argc=N", the N arguments, "stdin=null"
// or "stdin=other", "leader=yes" or "leader=no" (a session of its own), then
// every environment string.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* wait = std::getenv("STARTRECORD_WAIT")) {
    for (int i = 0; i < 3000 && access(wait, F_OK) != 0; ++i) usleep(10000);
  }
  if (const char* say = std::getenv("STARTRECORD_SAY")) {
    std::printf("%s\n", say);
    std::fflush(stdout);
  }
  if (const char* file = std::getenv("STARTRECORD_FILE")) {
    std::string rec = "argc=" + std::to_string(argc);
    rec.push_back('\0');
    for (int i = 0; i < argc; ++i) rec.append(argv[i]).push_back('\0');
    struct stat in {
    }, null{};
    bool devNull =
        fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
    rec.append(devNull ? "stdin=null" : "stdin=other").push_back('\0');
    rec.append(getsid(0) == getpid() ? "leader=yes" : "leader=no").push_back('\0');
    for (char** e = environ; *e; ++e) rec.append(*e).push_back('\0');
    std::string tmp = std::string(file) + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()) || close(fd) != 0 ||
        rename(tmp.c_str(), file) != 0) {
      std::perror("startrecord");
      return 120;
    }
  }
  if (const char* sig = std::getenv("STARTRECORD_SIGNAL")) {
    int s = std::atoi(sig);
    signal(s, SIG_DFL);
    raise(s);
  }
  const char* code = std::getenv("STARTRECORD_EXIT");
  return code ? std::atoi(code) : 0;
}
