// kelhub/drive.cpp - kelhub drive: lists the drives of the prefix, maps a
// drive letter to a host folder (a link under dosdevices/, replaced
// atomically) or removes one. A drive that a request in flight works on
// keeps its mapping until that request is done: its short copy and its
// write-back stand on the drive's folder as it was when it was staged.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/drive.h"
#include "kelhub/kelhub.h"
#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/host/prefixnames.h"
#include "platform/host/slotlock.h"

namespace {

constexpr const char* kDriveUsage = "kelhub drive [[--force] X: DIR | --remove [--force] X:]";

// The slot file's lock, held while a mapping is checked and changed, so no
// request is filed on the drive in between. Not held (and nothing said)
// when there is no slot file.
struct SlotFileLock {
  SlotLock lock;
  SlotFileLock() {
    HostPath win;
    bool found = false;
    if (WindowsDir(win) && LookupName(win, kSlotFile, OemCodePage(), &found) && found)
      SlotLockAcquire(win.c_str(), &lock);
  }
  ~SlotFileLock() { SlotLockRelease(&lock); }
  SlotFileLock(const SlotFileLock&) = delete;
  SlotFileLock& operator=(const SlotFileLock&) = delete;
};

bool OnDrive(std::string_view dos, char letter) {
  return dos.size() >= 2 && dos[1] == ':' && AsciiLower(dos[0]) == letter;
}

// Refuses a change of drive letter's mapping while a request in flight works
// on it: one in a slot (staged, or its program running), or one whose copy
// is being made or written back (its record under run/copies, named by its
// short path, which begins with the drive letter). 0 when there is none.
int RefuseInFlight(char letter, const char* change) {
  const char upper = AsciiUpper(letter);
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    SlotValue(n, v);
    if (v.empty() || !OnDrive(RequestFile(v.view()), letter)) continue;
    Text<1024> shown;
    RequestFileShown(v.view(), shown);
    Text<4200> quoted;
    return Fail(kDriveInUse,
                "cannot %s %c: while the request in slot App%d works on it (%s); try again once it is done "
                "(kelhub wait %s)",
                change, upper, n, shown.c_str(), ShellQuote(shown.view(), quoted));
  }
  int rc = kOk;
  EachRunFile(kRunCopies, [&](const HostPath& f) {
    std::string_view name = f.view().substr(f.view().rfind('/') + 1);
    const bool record = name.size() > 4 && name.substr(name.size() - 4) == ".rec";
    const bool writeBack = name.size() > 3 && name.substr(name.size() - 3) == ".wb";
    if (rc != kOk || (!record && !writeBack) || name.size() < 2 || name[1] != '_' || AsciiLower(name[0]) != letter)
      return;
    CopyRecord rec;
    if (record && ReadRecord(f.c_str(), &rec) && !rec.longHost.empty()) {
      rc = Fail(kDriveInUse,
                "cannot %s %c: while a copy of %s is made or written back on it (request %s); try again once it is "
                "done (kelhub status shows it)",
                change, upper, rec.longHost.c_str(), rec.ticket.c_str());
    } else {
      rc = Fail(kDriveInUse,
                "cannot %s %c: while a write-back on it is under way (%s); try again once it is done (kelhub "
                "status shows it)",
                change, upper, f.c_str());
    }
  });
  return rc;
}

// Warns when real is mapped to another letter than letter already: a file
// there then has two DOS paths, and a request by one is not known by the other.
void WarnMappedTwice(const HostPath& prefix, char letter, const char* real) {
  EachDrive(prefix, [&](const Drive& d) {
    if (AsciiLower(d.letter) == letter || d.missing || d.folder.view() != std::string_view(real)) return;
    Fail(kOk,
         "warning: %s is mapped to %c: too; a file there has two DOS paths, and a request filed by one is not "
         "known as in flight by the other (kelhub drive --remove %c: removes one)",
         real, d.letter, d.letter);
  });
}

bool DriveLetter(const char* arg, char* letter) {
  std::string_view l(arg);
  *letter = l.empty() ? '\0' : AsciiLower(l[0]);
  return l.size() == 2 && l[1] == ':' && *letter >= 'a' && *letter <= 'z';
}

int RemoveDrive(const char* letterArg, bool force) {
  char letter = 0;
  if (!DriveLetter(letterArg, &letter)) return Fail(kUsage, "not a drive letter: %s (say E:)", letterArg);
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (letter == 'c' && !force)
    return Fail(kOwnDrive,
                "C: is the prefix's own drive (it holds the Windows directory and the slot file); "
                "it stays unless you say --force");
  HostPath link;
  char tail[32];
  std::snprintf(tail, sizeof tail, "/dosdevices/%c:", letter);
  if (!JoinPath(link, prefix, tail)) return Fail(kFailed, "path too long: %s", prefix.c_str());
  SlotFileLock held;
  if (int rc = RefuseInFlight(letter, "remove")) return rc;
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) {
    if (errno == ENOENT) return Fail(kFailed, "%c: is not mapped (kelhub drive lists the drives)", AsciiUpper(letter));
    return Fail(kFailed, "cannot remove %c:: %s", AsciiUpper(letter), std::strerror(errno));
  }
  target[n] = '\0';
  if (unlink(link.c_str()) != 0)
    return Fail(kFailed, "cannot remove %c:: %s", AsciiUpper(letter), std::strerror(errno));
  std::printf("%c: removed (it was %s)\n", AsciiUpper(letter), target);
  return kOk;
}

}  // namespace

// Drive C: holds the Windows directory and the slot file; mapping it
// elsewhere would have the next init write them into that directory.
int MapDrive(const char* letterArg, const char* dir, bool force) {
  char letter = 0;
  if (!DriveLetter(letterArg, &letter)) return Fail(kUsage, "not a drive letter: %s (say E:)", letterArg);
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
  SlotFileLock held;
  char was[PATH_MAX];
  if (realpath(link.c_str(), was) && std::strcmp(was, real) == 0) {
    std::printf("%c: is %s\n", AsciiUpper(letter), real);  // as it was: nothing changes under a request
    return kOk;
  }
  if (int rc = RefuseInFlight(letter, "map")) return rc;
  WarnMappedTwice(prefix, letter, real);
  unlink(tmp.c_str());
  if (symlink(real, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
    return Fail(kFailed, "cannot map %s: %s", letterArg, std::strerror(errno));
  std::printf("%c: is %s\n", AsciiUpper(letter), real);
  return kOk;
}

int DriveCommand(int argc, char** argv) {
  bool force = false, remove = false;
  char* words[2] = {};
  int nwords = 0;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--force") {
      force = true;
    } else if (a == "--remove") {
      remove = true;
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: %s\n", kDriveUsage);
      return kOk;
    } else if (a.size() > 1 && a[0] == '-') {
      return Misused("unknown option", a, {"--force", "--remove", "--help"});
    } else if (nwords < 2) {
      words[nwords++] = argv[i];
    } else {
      return MisusedCommand(kDriveUsage);
    }
  }
  if (remove) return nwords == 1 ? RemoveDrive(words[0], force) : MisusedCommand(kDriveUsage);
  if (nwords == 0 && !force) return ListDrives();
  if (nwords == 2) return MapDrive(words[0], words[1], force);
  return MisusedCommand(kDriveUsage);
}

int ListDrives() {
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  EachDrive(prefix, [](const Drive& d) {
    std::printf("%c: %s%s\n", d.letter, d.folder.c_str(), d.missing ? " (missing)" : "");
  });
  return kOk;
}
