// kelhub/init.cpp - kelhub init: makes or completes a prefix (its drives, the
// Windows directory, the slot file, run/ and log/); never overwrites a slot
// file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kelhub/kelhub.h"
#include "kelhub/wine.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/win16/win16.h"

namespace {

// The daemon counts its idle polls over its whole life and closes after
// DmnTimeout of them: the largest its signed 16-bit count holds keeps it up
// through a working session (about nine idle hours at Pause=1); kelhub stop
// closes it at once. 60, the old default, closed it every minute or two at a
// user's pace, and each request after that paid Wine's cold start.
constexpr char kDmnTimeout[] = "32767";
constexpr std::string_view kOldDmnTimeout = "60";

constexpr const char* kSlotFileBody =
    "[Kel-Hub]\r\nApp1=\r\nApp2=\r\nApp3=\r\nApp4=\r\nApp5=\r\nApp6=\r\nApp7=\r\nApp8=\r\nApp9=\r\n"
    "Pause=1\r\nDmnTimeout=32767\r\n";

// Raises the old default DmnTimeout of an existing slot file; any other
// value, set by its user, stays.
int RaiseOldTimeout(const HostPath& ini) {
  char buf[64];
  GetPrivateProfileString(kSlotSection, kDmnTimeoutKey, "", buf, sizeof buf, kSlotFile);
  std::string_view v = buf;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v != kOldDmnTimeout) return kOk;
  if (!WritePrivateProfileString(kSlotSection, kDmnTimeoutKey, kDmnTimeout, kSlotFile))
    return Fail(kFailed, "cannot raise DmnTimeout in %s", ini.c_str());
  std::printf(
      "raised DmnTimeout in %s from 60, the old default, to %s, so that the daemon stays up through a "
      "working session (kelhub stop closes it at once; a daemon running now keeps 60 until it closes)\n",
      ini.c_str(), kDmnTimeout);
  return kOk;
}

// An existing path counts as success; on false, errno still holds mkdir's reason for the caller's
// message.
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
  } else if (RaiseOldTimeout(ini) != kOk) {
    return kFailed;
  }
  HostPath run, log;
  if (!RunDir(run) || !LogDir(log)) return Fail(kFailed, "cannot make run/ and log/ in %s", prefix.c_str());
  std::printf("prefix %s is ready\n", prefix.c_str());
  return kOk;
}
