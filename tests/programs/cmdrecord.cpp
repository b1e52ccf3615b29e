// tests/programs/cmdrecord.cpp - a command processor stand-in for the tests
// of kel: appends one line per run to the file named by CMDRECORD_FILE (with
// one write on a file opened for appending, so the lines of many runs at once
// never mix) and ends with 0.
//
// The line: "lock=free" or "lock=held" (whether the lock of kelhub.ini in the
// current directory could be taken at once, i.e. whether kel let go of it
// before starting the command processor), then each argument from argv[1]
// on, every field behind a tab, and a line end.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* file = std::getenv("CMDRECORD_FILE");
  if (!file) return 0;
  std::string line = "lock=";
  int lock = open("kelhub.ini.lock", O_RDWR | O_CLOEXEC);
  if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
    line += "held";
  } else {
    line += "free";
  }
  if (lock >= 0) close(lock);
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return close(fd) == 0 && ok ? 0 : 1;
}
