// tests/programs/px_exit.cpp - a child for the program-start tests.
//   px_exit CODE             ends with CODE
//   px_exit signal N         ends by signal N
//   px_exit args FILE ...    writes each argument behind FILE, and the
//                            variable PX_VAR, one a line to FILE; ends with 0
//   px_exit stdin            ends with 0 when standard input is at its end
//   px_exit say TEXT         writes TEXT and a line end to standard output
//   px_exit fd N             ends with 0 when descriptor N is not open
//   px_exit session          ends with 0 when it leads a process session
// Started as a fake Wine (argument 1 a file beginning "MZ"), it writes its
// arguments and WINEPREFIX to the file named by PX_OUT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2) {
    char head[2] = {0, 0};
    int fd = open(argv[1], O_RDONLY);
    if (fd >= 0 && read(fd, head, 2) == 2 && head[0] == 'M' && head[1] == 'Z') {
      const char* out = std::getenv("PX_OUT");
      FILE* f = out ? std::fopen(out, "w") : nullptr;
      if (!f) return 102;
      for (int i = 1; i < argc; ++i) std::fprintf(f, "[%s]\n", argv[i]);
      const char* wp = std::getenv("WINEPREFIX");
      std::fprintf(f, "WINEPREFIX=%s\n", wp ? wp : "(unset)");
      std::fclose(f);
      return 0;
    }
    if (fd >= 0) close(fd);
  }
  if (argc >= 3 && std::strcmp(argv[1], "say") == 0) {
    std::printf("%s\n", argv[2]);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "fd") == 0) {
    return fcntl(std::atoi(argv[2]), F_GETFD) < 0 ? 0 : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "session") == 0) {
    return getsid(0) == getpid() ? 0 : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "signal") == 0 && argc >= 3) {
    raise(std::atoi(argv[2]));
    return 100;
  }
  if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
    FILE* f = std::fopen(argv[2], "w");
    if (!f) return 101;
    std::fprintf(f, "argv0=%s\n", argv[0]);
    for (int i = 3; i < argc; ++i) std::fprintf(f, "[%s]\n", argv[i]);
    const char* v = std::getenv("PX_VAR");
    std::fprintf(f, "PX_VAR=%s\n", v ? v : "(unset)");
    std::fclose(f);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "stdin") == 0) {
    char c;
    return read(0, &c, 1) == 0 ? 0 : 1;
  }
  if (argc >= 2) return std::atoi(argv[1]);
  return 0;
}
