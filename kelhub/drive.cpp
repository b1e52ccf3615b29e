// kelhub/drive.cpp - kelhub drive: lists the drives of the prefix, or maps a
// drive letter to a host folder (a link under dosdevices/, replaced
// atomically).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kelhub/drive.h"
#include "kelhub/kelhub.h"
#include "platform/host/codepage.h"
#include "platform/host/prefixnames.h"

// Drive C: holds the Windows directory and the slot file; mapping it
// elsewhere would have the next init write them into that directory.
int MapDrive(const char* letterArg, const char* dir, bool force) {
  std::string_view l(letterArg);
  char letter = l.empty() ? '\0' : AsciiLower(l[0]);
  if (l.size() != 2 || l[1] != ':' || letter < 'a' || letter > 'z')
    return Fail(kUsage, "not a drive letter: %s (say E:)", letterArg);
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (letter == kStandInLetter)
    return Fail(kStandInDrive, "%c: is kelhub's own drive for stand-in names; map another letter", AsciiUpper(letter));
  if (letter == 'c' && !force)
    return Fail(kOwnDrive,
                "C: is the prefix's own drive (it holds the Windows directory and the slot file); "
                "map another letter, or say --force");
  char real[PATH_MAX];
  if (!realpath(dir, real)) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kFailed, "no such folder: %s", dir);
    return Fail(kFailed, "cannot map %s to %s: %s", letterArg, dir, std::strerror(errno));
  }
  if (!IsDir(real)) return Fail(kFailed, "not a folder: %s", dir);
  HostPath link, tmp;
  char tail[32];
  std::snprintf(tail, sizeof tail, "/dosdevices/%c:", letter);
  if (!JoinPath(link, prefix, tail) || !JoinPath(tmp, link, ".new"))
    return Fail(kFailed, "path too long: %s", prefix.c_str());
  unlink(tmp.c_str());
  if (symlink(real, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
    return Fail(kFailed, "cannot map %s: %s", letterArg, std::strerror(errno));
  std::printf("%c: is %s\n", AsciiUpper(letter), real);
  return kOk;
}

int ListDrives() {
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  EachDrive(prefix, [](const Drive& d) {
    std::printf("%c: %s%s\n", d.letter, d.folder.c_str(), d.missing ? " (missing)" : "");
  });
  return kOk;
}
