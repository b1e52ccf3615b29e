// tests/programs/wx_sleeper.cpp - "wx_sleeper SECONDS [STOPFILE]": lives until
// STOPFILE exists or SECONDS have passed, whichever comes first, then ends
// with 0. Tests use it as a program that is still running.
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::atol(argv[1]) : 10;
  const char* stop = argc > 2 ? argv[2] : nullptr;
  for (long ticks = 0; ticks < seconds * 100; ++ticks) {
    struct stat st;
    if (stop && stat(stop, &st) == 0) return 0;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
