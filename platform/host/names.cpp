// platform/host/names.cpp - finding files by DOS names (letter case ignored by the
// code page's letter pairs) and finding programs along search orders.
#include "platform/host/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/oserr.h"

namespace {

using Name = Text<255>;  // one directory entry (NAME_MAX bytes)

// Which entries may answer a lookup.
using Accept = bool (*)(int dirFd, const char* entry);

bool IsExecutableFile(int dirFd, const char* entry) {
  struct stat st;
  if (fstatat(dirFd, entry, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  return faccessat(dirFd, entry, X_OK, 0) == 0;
}

// The name upper-cased by cp's letter pairs; false when cp cannot hold it
// (then only an exact match can find it).
bool CaseKey(std::string_view utf8, CodePage cp, Name& key) {
  key.clear();
  if (!EncodeFromUtf8(cp, utf8, key)) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key.set(i, static_cast<char>(UpperByCodePage(cp, static_cast<unsigned char>(key[i]))));
  }
  return true;
}

// Finds the entry of dir that answers to utf8Name: the exact name first, else
// the first in byte order whose case key equals the wanted one. Entries that
// accept (when given) refuses are passed over.
bool FindEntry(const char* dir, std::string_view utf8Name, CodePage cp, Accept accept, Name& found) {
  if (utf8Name.empty() || utf8Name.size() > Name::kCapacity) return false;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  Name wanted;
  bool folded = CaseKey(utf8Name, cp, wanted);
  bool haveBest = false;
  bool exact = false;
  Name key;
  while (dirent* e = readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry == utf8Name) {
      if (!accept || accept(fd, e->d_name)) {
        found.assign(entry);
        exact = true;
        break;
      }
      continue;
    }
    if (!folded) continue;
    if (!CaseKey(entry, cp, key) || !(key == wanted.view())) continue;
    if (haveBest && entry >= found.view()) continue;
    if (accept && !accept(fd, e->d_name)) continue;
    found.assign(entry);
    haveBest = true;
  }
  closedir(d);  // also closes fd
  return exact || haveBest;
}

bool AppendComponent(HostPath& path, std::string_view name) {
  if (path.empty() || path[path.size() - 1] != '/') {
    if (!path.append('/')) return false;
  }
  return path.append(name);
}

// The DOS suffixes that a program name may carry on OS/2 but not on Linux.
bool DropDosSuffix(std::string_view name, std::string_view* stem) {
  static const char* const kSuffixes[] = {".EXE", ".COM", ".CMD", ".BAT"};
  if (name.size() <= 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  for (const char* s : kSuffixes) {
    if (SameIgnoringAsciiCase(tail, s)) {
      *stem = name.substr(0, name.size() - 4);
      return true;
    }
  }
  return false;
}

// The per-directory rule of program lookup: the name as given, then without
// its DOS suffix; only executable regular files count. out gets the path.
bool ProgramInDir(std::string_view dir, std::string_view utf8Name, CodePage cp, HostPath& out) {
  HostPath d;
  if (dir.empty() || !d.assign(dir)) return false;
  Name found;
  std::string_view stem;
  if (!FindEntry(d.c_str(), utf8Name, cp, IsExecutableFile, found)) {
    if (!DropDosSuffix(utf8Name, &stem) || !FindEntry(d.c_str(), stem, cp, IsExecutableFile, found)) {
      return false;
    }
  }
  if (!AppendComponent(d, found.view())) return false;
  return out.assign(d.view());
}

// Each directory of a ':'-separated list in turn; empty entries are passed over.
bool ProgramInList(std::string_view list, std::string_view utf8Name, CodePage cp, HostPath& out) {
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (ProgramInDir(dir, utf8Name, cp, out)) return true;
  }
  return false;
}

bool CurrentDir(HostPath& out) {
  char buf[HostPath::kCapacity + 1];
  if (!getcwd(buf, sizeof buf)) return false;
  return out.assign(buf);
}

bool HasDrive(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool LookupName(HostPath& dirAndOut, std::string_view utf8Name, CodePage cp, bool* found) {
  Name entry;
  bool hit = FindEntry(dirAndOut.c_str(), utf8Name, cp, nullptr, entry);
  if (found) *found = hit;
  HostPath r = dirAndOut;
  if (!AppendComponent(r, hit ? entry.view() : utf8Name)) return false;
  dirAndOut = r;
  return true;
}

unsigned AppendDosComponents(HostPath& base, std::size_t floorLen, std::string_view rest, CodePage cp) {
  while (!rest.empty()) {
    std::size_t sep = rest.find_first_of("\\/");
    std::string_view comp = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (comp.empty() || comp == ".") continue;
    // No DOS or OS/2 name holds a zero byte; a host call would cut it there.
    if (comp.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
    if (comp == "..") {
      std::string_view v = base.view();
      std::size_t slash = v.rfind('/');
      if (slash != std::string_view::npos && v.size() > floorLen) {
        base.truncate(slash < floorLen ? floorLen : (slash == 0 ? 1 : slash));
      }
      continue;
    }
    Text<1024> utf8;
    if (!DecodeToUtf8(cp, comp, utf8)) return ERROR_FILENAME_EXCED_RANGE;
    if (!LookupName(base, utf8.view(), cp, nullptr)) return ERROR_FILENAME_EXCED_RANGE;
  }
  return NO_ERROR;
}

unsigned ResolveDosName(std::string_view name, CodePage cp, HostPath& out) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  if (name.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  if (HasDrive(name)) return DosToHost(name, cp, out);
  if (name.find('/') != std::string_view::npos && name.find('\\') == std::string_view::npos) {
    HostPath p;
    if (!DecodeToUtf8(cp, name, p)) return ERROR_FILENAME_EXCED_RANGE;
    return out.assign(p.view()) ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
  }
  HostPath cwd;
  if (!CurrentDir(cwd)) return ERROR_PATH_NOT_FOUND;
  if (name[0] == '\\') {
    // Rooted: the root of the drive that holds the current directory, else C:.
    Text<300> dos;
    char drive[4] = {'C', ':', '\\', '\0'};
    if (HostToDos(cwd.view(), CodePage::Cp1252, dos)) drive[0] = dos[0];
    Text<1024> full;
    if (!full.append(std::string_view(drive, 2)) || !full.append(name)) return ERROR_FILENAME_EXCED_RANGE;
    return DosToHost(full.view(), cp, out);
  }
  HostPath p = cwd;
  unsigned rc = AppendDosComponents(p, p.size(), name, cp);
  if (rc != NO_ERROR) return rc;
  return out.assign(p.view()) ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
}

unsigned FindProgram(std::string_view name, CodePage cp, SearchOrder order, HostPath& out) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return ERROR_FILE_NOT_FOUND;
  std::size_t lastSep = name.find_last_of("\\/");
  bool hostPath =
      !HasDrive(name) && name.find('/') != std::string_view::npos && name.find('\\') == std::string_view::npos;
  if (hostPath) {
    // A host path is taken as written: only the file itself can answer.
    HostPath p;
    if (!DecodeToUtf8(cp, name, p)) return ERROR_FILENAME_EXCED_RANGE;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) {
      return out.assign(p.view()) ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
    }
    HostPath dir;
    dir.assign(p.view().substr(0, p.view().rfind('/') + 1));
    return dir.empty() || IsDir(dir.c_str()) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (HasDrive(name) || lastSep != std::string_view::npos) {
    // A DOS path: its directory through the drives, its name by the
    // per-directory rule.
    std::size_t cut = lastSep == std::string_view::npos ? 2 : lastSep + 1;
    std::string_view dirPart = name.substr(0, cut);
    std::string_view base = name.substr(cut);
    HostPath dir;
    unsigned rc;
    if (HasDrive(dirPart) && dirPart.size() == 2) {
      // "X:NAME": the drive's root.
      char root[4] = {dirPart[0], ':', '\\', '\0'};
      rc = DosToHost(std::string_view(root, 3), cp, dir);
    } else {
      rc = ResolveDosName(dirPart, cp, dir);
    }
    if (rc != NO_ERROR) return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
    if (!IsDir(dir.c_str())) return ERROR_PATH_NOT_FOUND;
    Text<1024> utf8;
    if (base.empty() || !DecodeToUtf8(cp, base, utf8)) return ERROR_FILE_NOT_FOUND;
    return ProgramInDir(dir.view(), utf8.view(), cp, out) ? NO_ERROR : ERROR_FILE_NOT_FOUND;
  }
  Text<1024> utf8;
  if (!DecodeToUtf8(cp, name, utf8)) return ERROR_FILE_NOT_FOUND;
  HostPath dir;
  if (CurrentDir(dir) && ProgramInDir(dir.view(), utf8.view(), cp, out)) return NO_ERROR;
  const char* path = std::getenv("PATH");
  std::string_view pathList = path ? path : "";
  if (order == SearchOrder::WinExec) {
    if (WindowsDir(dir) && ProgramInDir(dir.view(), utf8.view(), cp, out)) return NO_ERROR;
    if (ProgramInOwnDirs(utf8.view(), cp, out)) return NO_ERROR;
    if (ProgramInList(pathList, utf8.view(), cp, out)) return NO_ERROR;
  } else {
    if (ProgramInList(pathList, utf8.view(), cp, out)) return NO_ERROR;
    if (ProgramInOwnDirs(utf8.view(), cp, out)) return NO_ERROR;
  }
  return ERROR_FILE_NOT_FOUND;
}

unsigned SearchPathList(std::string_view dirList, std::string_view fileName, CodePage cp, HostPath& out) {
  Text<1024> utf8;
  if (fileName.empty() || fileName.find('\0') != std::string_view::npos || !DecodeToUtf8(cp, fileName, utf8)) {
    return ERROR_FILE_NOT_FOUND;
  }
  return ProgramInList(dirList, utf8.view(), cp, out) ? NO_ERROR : ERROR_FILE_NOT_FOUND;
}

bool ProgramInOwnDirs(std::string_view utf8Name, CodePage cp, HostPath& out) {
  HostPath self;
  if (!SelfDir(self)) return false;
  // The build tree keeps every program in one folder; an installed tree puts
  // the user's programs in bin/ and the internal ones in libexec/kelhub/.
  if (ProgramInDir(self.view(), utf8Name, cp, out)) return true;
  HostPath dir = self;
  if (dir.append("/../") && dir.append(kProgramsLibexec) && ProgramInDir(dir.view(), utf8Name, cp, out)) return true;
  std::string_view s = self.view();
  if (s.size() > kProgramsLibexec.size() && s.ends_with(kProgramsLibexec) &&
      s[s.size() - kProgramsLibexec.size() - 1] == '/') {
    dir = self;
    if (dir.append("/../../bin") && ProgramInDir(dir.view(), utf8Name, cp, out)) return true;
  }
  return false;
}

bool SelfDir(HostPath& out) {
  char buf[HostPath::kCapacity + 1];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf - 1) return false;
  std::string_view p(buf, static_cast<std::size_t>(n));
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return false;
  return out.assign(p.substr(0, slash == 0 ? 1 : slash));
}
