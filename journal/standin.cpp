// journal/standin.cpp - the stand-in drive, its folders and their sweep.
#include "journal/standin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>

#include "journal/keyvalue.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefixnames.h"
#include "platform/host/smallfile.h"

namespace {

// How long a folder without a note (its maker stopped before it wrote one)
// is left alone.
constexpr time_t kNoNoteGraceSeconds = 60;

bool NotePath(std::string_view id, HostPath& out) { return RunName(kRunStandIns, id, "", out); }

// PREFIX/standins, made or not.
bool RootPath(HostPath& out) {
  HostPath prefix;
  return PrefixDir(prefix) && out.assign(prefix.view()) && out.append('/') && out.append(kStandInDir);
}

bool FolderPath(std::string_view id, HostPath& out) { return RootPath(out) && out.append('/') && out.append(id); }

// Whether the slot file holds "K:\ID\" (letters of either case): a request
// filed and not yet taken, or still in its slot.
bool SlotFileNames(std::string_view id) {
  HostPath path;
  if (!WindowsDir(path) || !path.append('/') || !path.append(kSlotFile)) return true;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;  // what cannot be read may name it
  Text<24> want;
  want.append(AsciiUpper(kStandInLetter));
  want.append(":\\");
  want.append(id);
  want.append('\\');
  // Read in pieces, each behind the tail of the one before, so a name that
  // spans two pieces is found too.
  static char buf[65536];
  std::size_t kept = 0;
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, buf + kept, sizeof buf - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      found = found || n < 0;
      break;
    }
    std::size_t len = kept + static_cast<std::size_t>(n);
    for (std::size_t i = 0; !found && i + want.size() <= len; ++i)
      found = SameIgnoringAsciiCase(std::string_view(buf + i, want.size()), want.view());
    if (found) break;
    kept = len < want.size() ? len : want.size() - 1;
    std::memmove(buf, buf + len - kept, kept);
  }
  close(fd);
  return found;
}

// Whether a request that names stand-in id (its note in some slot), or a
// copy of the file real, has no outcome yet.
bool RequestOpen(std::string_view id, std::string_view real) {
  Text<4095> how;
  for (unsigned k = 1; k <= 9; ++k) {
    StagedRequest staged;
    if (ReadStaged(k, &staged) && StandInFolderOf(staged.longDos.view()) == id &&
        !ReadOutcome(staged.ticket.view(), how))
      return true;
  }
  if (real.empty()) return false;
  HostPath dir;
  if (!RunDir(dir) || !dir.append('/') || !dir.append(kRunCopies)) return true;
  DIR* d = opendir(dir.c_str());
  if (!d) return errno != ENOENT;
  bool open = false;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    HostPath f = dir;
    CopyRecord rec;
    if (open || name.size() < 5 || name.substr(name.size() - 4) != ".rec" || !f.append('/') || !f.append(name) ||
        !ReadRecord(f.c_str(), &rec))
      continue;
    open = rec.longHost.view() == real && !ReadOutcome(rec.ticket.view(), how);
  }
  closedir(d);
  return open;
}

// Whether stand-in id (a folder of root) is still needed.
bool StandInNeeded(std::string_view id, const struct stat& folder) {
  HostPath note;
  Text<4095> content;
  if (!NotePath(id, note)) return true;
  if (!ReadSmallFile(note.c_str(), content)) {
    // No note: its maker stopped before it wrote one, or it is none of ours.
    return errno != ENOENT || time(nullptr) - folder.st_mtime < kNoNoteGraceSeconds;
  }
  long long pid = 0;
  std::uint64_t start = 0;
  Owner maker;
  if (GetNumber(content.view(), "pid", &pid) && GetUnsigned(content.view(), "start", &start)) {
    maker.pid = static_cast<long>(pid);
    maker.start = start;
    if (OwnerAlive(maker)) return true;
  }
  HostPath real;
  GetText(content.view(), "real", real);
  return SlotFileNames(id) || RequestOpen(id, real.view());
}

}  // namespace

bool StandInDrive(HostPath& root) {
  HostPath prefix, link;
  if (!PrefixDir(prefix) || !RootPath(root)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return false;
  char tail[16] = "/dosdevices/x:";
  tail[12] = kStandInLetter;
  if (!link.assign(prefix.view()) || !link.append(tail)) {
    errno = ENAMETOOLONG;
    return false;
  }
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n >= 0) {
    if (std::string_view(target, static_cast<std::size_t>(n)) == root.view()) return true;
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  if (symlink(root.c_str(), link.c_str()) != 0 && errno != EEXIST) return false;
  ResetPrefixCache();
  return true;
}

bool OnStandInDrive(std::string_view dos) {
  return dos.size() >= 3 && AsciiLower(dos[0]) == kStandInLetter && dos[1] == ':' && dos[2] == '\\';
}

std::string_view StandInFolderOf(std::string_view dos) {
  if (!OnStandInDrive(dos)) return {};
  std::string_view rest = dos.substr(3);
  std::size_t slash = rest.find('\\');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
}

bool MakeStandInFolder(const HostPath& root, std::string_view real, StandInId& id) {
  // Named by the time in seconds, in base 36 (seven characters for ages to
  // come); a name taken goes on to the next.
  constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned long long t = static_cast<unsigned long long>(time(nullptr));
  for (int attempt = 0; attempt < 1000; ++attempt, ++t) {
    char name[kStandInIdLength + 1] = {};
    unsigned long long v = t;
    for (std::size_t i = kStandInIdLength; i-- > 0; v /= 36) name[i] = kDigits[v % 36];
    HostPath folder = root;
    if (!folder.append('/') || !folder.append(name)) return false;
    if (mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    id.assign(name);
    Owner me = SelfOwner();
    Text<4095> note;
    HostPath notePath;
    if (!NotePath(id.view(), notePath) || !PutNumber(note, "pid", me.pid) ||
        !PutNumber(note, "start", static_cast<long long>(me.start)) || !PutLine(note, "real", real) ||
        !WriteSmallFile(notePath.c_str(), note.view())) {
      int err = errno;
      rmdir(folder.c_str());
      errno = err;
      return false;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

void RemoveStandIn(std::string_view id) {
  HostPath folder, note;
  if (id.empty() || !FolderPath(id, folder)) return;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      // Only links: whatever else is there was put there by a program.
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  }
  if (rmdir(folder.c_str()) != 0 && errno != ENOENT) {
    LogF("kept the stand-in folder %s: %s (a program saved something there)", folder.c_str(), std::strerror(errno));
    return;
  }
  if (NotePath(id, note)) unlink(note.c_str());
}

unsigned SweepStandIns(bool remove) {
  HostPath root, note;
  // No stand-in drive, no stand-ins; the sweep makes none.
  if (!RootPath(root)) return 0;
  DIR* d = opendir(root.c_str());
  if (!d) return 0;
  unsigned count = 0;
  while (dirent* e = readdir(d)) {
    std::string_view id(e->d_name);
    struct stat st;
    if (id.size() != kStandInIdLength || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || StandInNeeded(id, st))
      continue;
    ++count;
    // A folder without a note goes only when it is empty.
    if (!remove) continue;
    if (NotePath(id, note) && access(note.c_str(), F_OK) == 0)
      RemoveStandIn(id);
    else
      unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
  }
  closedir(d);
  return count;
}
