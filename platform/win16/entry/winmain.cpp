// platform/win16/entry/winmain.cpp - main() of a Windows-side program: does what
// WIN-OS/2 does before a program's WinMain runs, then calls it.
//
// - A lone --help goes to WinMain as its command line, with no lock taken and
//   no signal handled, so the program prints its usage touching nothing.
// - The previous instance: Windows knows an earlier instance of the same
//   module. Here a running instance holds an exclusive lock on
//   run/<MODULE>.lock of its prefix for its whole life (MODULE is the
//   program's file name in capitals); while another process holds it, the
//   previous-instance argument is non-zero. The daemon's module (KELDMN) is
//   one per prefix: its lock is a flock on the prefix folder itself, opened
//   as a folder, which no removal of a file under run/ (nor of run/) loses.
// - The command line: the text after the program name that Windows would
//   hand over, rebuilt from the arguments as the OS/2 side rebuilds its text,
//   in Windows-1252. A character that 1252 lacks is refused (exit 87).
// - The signals become messages of the loop (platform/win16/winmsg.cpp).
// - The first instance keeps Wine's server of the prefix up from its start
//   (prefix prepared for Wine) or its first Windows program on, and ends it
//   when it closes (platform/host/wineserver.h).
// WinMain's result is the exit status (-1 arrives as 255).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/os2args.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/retry.h"
#include "platform/host/text.h"
#include "platform/host/wineserver.h"
#include "platform/win16/internal/winloop.h"
#include "platform/win16/internal/winreal.h"
#include "platform/win16/internal/winregistry.h"
#include "platform/win16/win16.h"

namespace {

constexpr HINSTANCE kThisInstance = 0x1000;
constexpr HINSTANCE kOtherInstance = 0x0F00;
constexpr int kExitInvalidParameter = 87;

using ModuleName = Text<64>;

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The module name: the running program's file name in capitals, as Windows
// names a module after its executable. The file behind /proc/self/exe, so a
// link to the program does not make another module.
ModuleName Module(const char* argv0) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string_view name =
      n > 0 ? BaseName(std::string_view(exe, static_cast<std::size_t>(n))) : BaseName(argv0 ? argv0 : "");
  ModuleName out;
  for (char c : name) {
    if (c == '.') break;
    if (!out.append(AsciiUpper(c))) break;  // long names are cut
  }
  return out;
}

// Takes the module's lock for the life of the process (the descriptor stays
// open). Answers whether another instance holds it; false with *failed set
// (and a message) when the lock cannot be had at all.
bool AnotherInstanceRuns(const char* program, const ModuleName& module, bool* failed) {
  *failed = false;
  HostPath lock;
  const bool daemon = module.view() == kDaemonModule;
  if (daemon ? !PrefixDir(lock)
             : !RunDir(lock) || !lock.append('/') || !lock.append(module.view()) || !lock.append(".lock")) {
    std::fprintf(stderr, "%s: cannot reach the %s of the prefix\n", program, daemon ? "folder" : "run folder");
    *failed = true;
    return false;
  }
  int fd = daemon ? open(lock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, lock.c_str(), std::strerror(errno));
    *failed = true;
    return false;
  }
  // Ours once locked, and kept open for life.
  if (RetryInterrupted([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) return false;
  int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return true;
  std::fprintf(stderr, "%s: cannot lock %s: %s\n", program, lock.c_str(), std::strerror(err));
  *failed = true;
  return false;
}

Text<1024> gCommandLine;
char gCmdLineArea[sizeof gCommandLine];

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "program";
  // A character that 1252 lacks: the message is out, nothing is done.
  if (!CommandTextFromArgv(program, argc, argv, CodePage::Cp1252, gCommandLine)) return kExitInvalidParameter;
  // WinMain may change its command line in place, as Windows allows.
  std::memcpy(gCmdLineArea, gCommandLine.c_str(), gCommandLine.size() + 1);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return WinMain(kThisInstance, 0, gCmdLineArea, SW_SHOWNORMAL);

  bool failed = false;
  bool another = AnotherInstanceRuns(program, Module(program), &failed);
  // Without the lock nothing tells two instances apart; running blind could
  // make two daemons serve the same slots, so refuse.
  if (failed) return 1;
  if (!InstallMessageSignals()) {
    std::fprintf(stderr, "%s: cannot set up the signal handling: %s\n", program, std::strerror(errno));
    return 1;
  }
  // The first instance keeps Wine's server of the prefix up while it runs.
  if (!another) WineServerAtStart();
  int result = WinMain(kThisInstance, another ? kOtherInstance : 0, gCmdLineArea, SW_SHOWNORMAL);
  if (!another) EndWineServer(ProgramsRunning());
  RegistryRemoveAllOwn();
  std::fflush(nullptr);
  return result;
}
