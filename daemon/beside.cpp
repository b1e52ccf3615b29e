// daemon/beside.cpp - files a program saved beside its copy: a program that
// saves under another name (Save As E:\NEWNAME.TXT) or leaves a backup
// (NAME.BAK) puts it in the drive's root next to the short copy, where
// nobody would look for it. When the program has ended they are named in
// the request's outcome with their host paths; they are never moved or
// removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/claim.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/text.h"

namespace {

// The last part of a host path.
std::string_view NameOf(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The drive root (DOS "X:\") of a short path; empty when it has none.
std::string_view RootOf(std::string_view shortDos, char (&root)[4]) {
  if (shortDos.size() < 3 || shortDos[1] != ':') return {};
  root[0] = shortDos[0];
  root[1] = ':';
  root[2] = '\\';
  root[3] = '\0';
  return std::string_view(root, 3);
}

bool SameDrive(std::string_view a, std::string_view b) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() >= 2 && b.size() >= 2 && up(a[0]) == up(b[0]) && a[1] == ':' && b[1] == ':';
}

// Whether name (in the drive's root) is the short copy or the long file of
// a request in flight, or of one whose write-back is on its way.
bool AnotherCopy(std::string_view name, std::string_view shortDos) {
  auto is = [&](std::string_view other) {
    HostPath host;
    return !other.empty() && SameDrive(other, shortDos) && DosToHost(other, OemCodePage(), host) == 0 &&
           NameOf(host.view()) == name;
  };
  for (UINT k = 1; k <= 9; ++k)
    if (is(ShortPathOf(slotTable[k].shortPath)) || is(FieldText(slotTable[k].longPath))) return true;
  for (const WriteBackWatch& w : writeBackTable)
    if (w.ticket[0] != '\0' && (is(ShortPathOf(w.shortPath)) || is(FieldText(w.longPath)))) return true;
  return false;
}

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::size_t SavedBeside(UINT slot, Text<400>& out) {
  out.clear();
  if (slot < 1 || slot > 9) return 0;
  const SlotState& s = slotTable[slot];
  const std::string_view shortDos = ShortPathOf(s.shortPath);
  StagedRequest note;
  char rootDos[4];
  HostPath root, copy, longHost;
  if (RootOf(shortDos, rootDos).empty() || !ReadStaged(slot, &note) || !(note.ticket == FieldText(s.ticket)) ||
      DosToHost(rootDos, OemCodePage(), root) != 0 || DosToHost(shortDos, OemCodePage(), copy) != 0)
    return 0;
  if (DosToHost(FieldText(s.longPath), OemCodePage(), longHost) != 0) longHost.clear();
  // The long file itself, renamed into the drive's root while the program
  // ran, is the user's file under a new name, not a save of the program's.
  HostPath recPath;
  CopyRecord rec;
  const bool haveLong = RunName(kRunCopies, shortDos, ".rec", recPath) && ReadRecord(recPath.c_str(), &rec) &&
                        rec.ticket == note.ticket.view() && rec.longStamp.ino != 0;
  // Another request in flight on the same drive may have saved it.
  bool shared = false;
  for (UINT k = 1; k <= 9; ++k)
    shared = shared || (k != slot && s.appCommand[0] != '\0' && slotTable[k].appCommand[0] != '\0' &&
                        SameDrive(ShortPathOf(slotTable[k].shortPath), shortDos));
  DIR* dir = opendir(root.c_str());
  if (!dir) return 0;
  const auto since = static_cast<std::int64_t>(note.timeNs);
  const uid_t user = getuid();
  std::size_t count = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name(e->d_name);
    HostPath path = root;
    if (path.view().empty() || path.view().back() != '/') path.append("/");
    struct stat st;
    if (name.empty() || name[0] == '.' || !path.append(name) || path.view() == copy.view() ||
        path.view() == longHost.view() || fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != user || (Ns(st.st_mtim) < since && Ns(st.st_ctim) < since) ||
        (haveLong && static_cast<std::uint64_t>(st.st_dev) == rec.longStamp.dev &&
         static_cast<std::uint64_t>(st.st_ino) == rec.longStamp.ino) ||
        AnotherCopy(name, shortDos) || ClaimsAt(path.c_str()) == ClaimOf::Others)
      continue;
    out.appendCut(count ? ", " : "");
    out.appendCut(path.view());
    ++count;
  }
  closedir(dir);
  if (count > 0 && shared) out.appendCut(" (possibly another program's)");
  return count;
}
