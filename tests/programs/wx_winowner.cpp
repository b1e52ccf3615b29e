// tests/programs/wx_winowner.cpp - "wx_winowner READYFILE CLASS...": enters a
// window of each class in the window registry of $KELHUB_PREFIX, creates
// READYFILE, then lives until SIGTERM (removing its entries and ending with
// 0) or for at most 60 seconds.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform/win16/internal/winregistry.h"

namespace {
volatile sig_atomic_t gStop = 0;
void OnTerm(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  for (int i = 2; i < argc; ++i) {
    if (!RegistryAddWindow(argv[i])) return 1;
  }
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  close(fd);
  for (int ticks = 0; ticks < 6000 && !gStop; ++ticks) {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  RegistryRemoveAllOwn();
  return 0;
}
