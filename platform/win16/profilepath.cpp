// platform/win16/profilepath.cpp - the host file of a profile file name.
//
// File names are Windows-1252 bytes: a bare name lives in the Windows
// directory of the prefix (looked up without regard to letter case), a DOS
// path ("X:\..." or one with '\') maps through the drives, and a name with
// '/' is a host path taken as it is.
#include <cstdint>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/win16/internal/profilefile.h"

bool ProfileHostPath(const char* file, HostPath& out) {
  std::string_view name(file);
  if (name.empty()) return false;
  if (name.find_first_of("\\/:") != std::string_view::npos) return ResolveDosName(name, CodePage::Cp1252, out) == 0;
  // The daemon reads nine keys a tick; finding the file walks the drive map
  // and scans the Windows directory, so a name found a moment ago is taken
  // as found (the same window in which reads share one read of the file).
  static Text<255> lastName;
  static HostPath lastPath, lastPrefix;
  static std::uint64_t lastAtMs = 0;
  HostPath prefix;
  if (!PrefixDir(prefix)) return false;
  const std::uint64_t nowMs = RealClock().nowMs();
  if (!lastName.empty() && lastName == name && lastPrefix == prefix.view() && nowMs - lastAtMs < 20) {
    out = lastPath;
    return true;
  }
  Text<1024> utf8;
  if (!DecodeToUtf8(CodePage::Cp1252, name, utf8)) return false;
  if (!WindowsDir(out)) return false;
  bool found = false;
  if (!LookupName(out, utf8.view(), CodePage::Cp1252, &found)) return false;
  if (lastName.assign(name)) {
    lastPath = out;
    lastPrefix = prefix;
    lastAtMs = nowMs;
  }
  return true;
}
