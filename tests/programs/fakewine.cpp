// tests/programs/fakewine.cpp - stands in for Wine in the program-start tests.
//   fakewine PROGRAM ARGS...
// Writes LANG, LC_ALL, LC_CTYPE and WINEDEBUG as it got them to the file
// named by FAKEWINE_ENV (when set); says a line on standard output and two
// on standard error, the second "wine: could not load PROGRAM"; ends with
// FAKEWINE_EXIT (default 0). With FAKEWINE_HOLD set, it leaves behind a
// process holding its output (as the wineserver does) that says one more
// line on standard error once the file FAKEWINE_HOLD exists, then ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

const char* Value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* envOut = std::getenv("FAKEWINE_ENV")) {
    FILE* f = std::fopen(envOut, "w");
    if (!f) return 101;
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "WINEDEBUG"}) std::fprintf(f, "%s=%s\n", name, Value(name));
    std::fclose(f);
  }
  const char* hold = std::getenv("FAKEWINE_HOLD");
  if (hold) {
    pid_t server = fork();
    if (server < 0) return 102;
    if (server == 0) {
      for (int i = 0; i < 600 && access(hold, F_OK) != 0; ++i) usleep(50 * 1000);
      std::fprintf(stderr, "late line from the server\n");
      return 0;
    }
  }
  std::printf("out line of %s\n", argc > 1 ? argv[1] : "?");
  std::fflush(stdout);
  std::fprintf(stderr, "err: first\r\nwine: could not load %s\n", argc > 1 ? argv[1] : "?");
  return std::atoi(Value("FAKEWINE_EXIT"));
}
