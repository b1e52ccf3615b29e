// tests/programs/dmnrecord.cpp - stands in for the programs that the daemon
// starts, so a test can see what was started and with which arguments.
//
// Every run appends one line to the file named by DMNRECORD_FILE: its process
// id, a tab, and its arguments joined by '|'. Started as the session starter
// (first argument "/C") it ends at once, as the real one does once it has
// handed the command on; for a write-back (".../KELHUB.CMD /L LONG SHORT")
// it first plays the copy helper's part that the daemon watches: the outcome
// "written back" recorded under the ticket the daemon noted for SHORT, unless
// DMNRECORD_NO_HELPER is set (a helper that dies at once). Started as a
// user's Windows program it stays until the file DMNRECORD_FILE.release
// exists (at most 60 seconds), so a test decides when the program ends.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "journal/journal.h"

int main(int argc, char** argv) {
  const char* file = std::getenv("DMNRECORD_FILE");
  if (file == nullptr) return 2;
  std::string line = std::to_string(getpid()) + "\t";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '|';
    line += argv[i];
  }
  line += '\n';
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  // One write, so lines of several processes never mix.
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
  close(fd);
  if (argc > 1 && std::strcmp(argv[1], "/C") == 0) {
    if (argc == 7 && std::strcmp(argv[4], "/L") == 0 && std::getenv("DMNRECORD_NO_HELPER") == nullptr) {
      Ticket ticket;
      Text<512> note;
      if (ReadWriteBack(argv[6], ticket, note)) RecordOutcome(ticket.view(), "written back");
    }
    return 0;
  }

  const std::string release = std::string(file) + ".release";
  for (int i = 0; i < 1200 && access(release.c_str(), F_OK) != 0; ++i) {
    timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}
