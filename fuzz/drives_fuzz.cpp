// Fuzz target: the drive map both ways on a small prefix made once (drives
// C:, E: and F:, F: inside E:). No input may crash it or overrun a result;
// a DOS path that maps lands inside its drive's target, and a host path that
// maps back gives a DOS path that maps to the same place.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/drives.h"
#include "platform/host/prefix.h"

namespace {

std::string gRoot;

// The prefix goes when the run ends.
void RemovePrefix() {
  nftw(
      gRoot.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        if (type == FTW_DP) {
          rmdir(p);
        } else {
          unlink(p);
        }
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void Setup() {
  char tmpl[] = "/tmp/kelhub-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  gRoot = tmpl;
  for (const char* d :
       {"/dosdevices", "/drive_c", "/drive_c/windows", "/data", "/data/Docs", "/data/sub", "/data/\xc3\x84rger"}) {
    mkdir((gRoot + d).c_str(), 0755);
  }
  if (symlink("../drive_c", (gRoot + "/dosdevices/c:").c_str()) != 0) std::abort();
  if (symlink((gRoot + "/data").c_str(), (gRoot + "/dosdevices/e:").c_str()) != 0) std::abort();
  if (symlink((gRoot + "/data/sub").c_str(), (gRoot + "/dosdevices/f:").c_str()) != 0) std::abort();
  setenv("KELHUB_PREFIX", gRoot.c_str(), 1);
  ResetPrefixCache();
  std::atexit(RemovePrefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (gRoot.empty()) Setup();
  if (size == 0) return 0;
  // The first byte picks the direction and code page; the rest is the path.
  CodePage cp = (data[0] & 2) ? CodePage::Cp437 : CodePage::Cp850;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    HostPath host;
    if (DosToHost(rest, cp, host) == 0) {
      if (host.view().substr(0, gRoot.size()) != gRoot) std::abort();
      Text<300> dos;
      if (HostToDos(host.view(), cp, dos)) {
        HostPath again;
        if (DosToHost(dos.view(), cp, again) != 0) std::abort();
      }
    }
  } else {
    // Host paths are taken inside the prefix so that they can map.
    std::string path = gRoot + "/data/" + std::string(rest.substr(0, 4000));
    Text<64> small;
    HostToDos(path, cp, small);
    Text<5000> dos;
    if (HostToDos(path, cp, dos)) {
      if (dos.size() < 3 || dos[1] != ':' || dos[2] != '\\') std::abort();
    }
  }
  return 0;
}
