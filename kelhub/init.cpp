// kelhub/init.cpp - kelhub init: makes or completes a prefix (its drives, the
// Windows directory, the slot file, run/ and log/); never overwrites a slot
// file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelhub/kelhub.h"
#include "kelhub/wine.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"

namespace {

constexpr const char* kSlotFileBody =
    "[Kel-Hub]\r\nApp1=\r\nApp2=\r\nApp3=\r\nApp4=\r\nApp5=\r\nApp6=\r\nApp7=\r\nApp8=\r\nApp9=\r\n"
    "Pause=1\r\nDmnTimeout=60\r\n";

bool MakeDir(const char* path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

}  // namespace

int InitCommand() {
  HostPath prefix, p;
  if (!PrefixDir(prefix)) return kFailed;
  // Made for the user alone, whatever the umask; one made before is brought
  // to that.
  if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(kFailed, "cannot make %s: %s", prefix.c_str(), std::strerror(errno));
  if (!MakePrefixPrivate(prefix)) return kFailed;
  if (!JoinPath(p, prefix, "/dosdevices") || !MakeDir(p.c_str()))
    return Fail(kFailed, "cannot make %s: %s", p.c_str(), std::strerror(errno));
  if (MakeDriveZ() != 0) return kFailed;  // Z: the whole file system, as in Wine's prefixes
  HostPath c;
  if (!DriveDir('c', c)) {
    if (!JoinPath(p, prefix, "/drive_c") || !MakeDir(p.c_str()))
      return Fail(kFailed, "cannot make %s: %s", p.c_str(), std::strerror(errno));
    HostPath link;
    if (!JoinPath(link, prefix, "/dosdevices/c:")) return Fail(kFailed, "path too long: %s", prefix.c_str());
    unlink(link.c_str());  // a dangling link from an earlier prefix
    if (symlink("../drive_c", link.c_str()) != 0)
      return Fail(kFailed, "cannot make %s: %s", link.c_str(), std::strerror(errno));
    ResetPrefixCache();
    if (!DriveDir('c', c)) return Fail(kFailed, "drive C: of %s is not usable", prefix.c_str());
  }
  HostPath win;
  if (!WindowsDir(win)) {
    if (!JoinPath(win, c, "/windows") || !MakeDir(win.c_str()))
      return Fail(kFailed, "cannot make %s: %s", win.c_str(), std::strerror(errno));
    ResetPrefixCache();
  }
  HostPath ini = win;
  bool found = false;
  if (!LookupName(ini, kSlotFile, OemCodePage(), &found)) return Fail(kFailed, "path too long: %s", win.c_str());
  if (!found) {
    if (!WriteSmallFile(ini.c_str(), kSlotFileBody))
      return Fail(kFailed, "cannot write %s: %s", ini.c_str(), std::strerror(errno));
    std::printf("made the slot file %s\n", ini.c_str());
  }
  HostPath run, log;
  if (!RunDir(run) || !LogDir(log)) return Fail(kFailed, "cannot make run/ and log/ in %s", prefix.c_str());
  std::printf("prefix %s is ready\n", prefix.c_str());
  return kOk;
}
