// platform/win16/dosdrive.cpp - the DOS drive services inside WIN-OS/2 (select disk,
// change directory, current disk) and the Windows file-existence check, over
// the prefix's drive map.
//
// The current drive is a number of this process (0 = A). At the first use it
// is the drive whose directory holds the process's current directory, else
// C:. Selecting a drive does not move the host current directory; changing
// the directory on the current drive does. The layer keeps no current
// directory per drive: a change on another drive is checked and then has no
// effect, and a relative path on another drive starts from its root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/text.h"
#include "platform/win16/internal/winreal.h"

namespace {

constexpr int kDriveC = 2;
constexpr int kDrives = 26;
int gDrive = -1;  // not yet worked out

using DosPath = Text<259>;

bool CurrentHostDir(HostPath& out) {
  char buf[HostPath::kCapacity + 1];
  if (!getcwd(buf, sizeof buf)) return false;
  return out.assign(buf);
}

// The DOS form (OEM) of the host current directory, or false when no drive
// holds it.
bool CurrentDosDir(DosPath& out) {
  HostPath cwd;
  out.clear();
  return CurrentHostDir(cwd) && HostToDos(cwd.view(), OemCodePage(), out) && out.size() >= 2 && out[1] == ':';
}

int CurrentDrive() {
  if (gDrive < 0) {
    DosPath dos;
    gDrive = kDriveC;
    if (CurrentDosDir(dos)) {
      char letter = AsciiUpper(dos[0]);
      if (letter >= 'A' && letter <= 'Z') gDrive = letter - 'A';
    }
  }
  return gDrive;
}

bool DriveMapped(int drive) {
  HostPath dir;
  return drive >= 0 && drive < kDrives && DriveDir(static_cast<char>('A' + drive), dir);
}

// Appends the components of path (separated by '\' or '/') to abs, a path
// from a drive's root such as "\A\B" (empty for the root itself), resolving
// "." and "..". False when ".." would leave the root or the path is too long.
bool ApplyComponents(DosPath& abs, std::string_view path) {
  while (!path.empty()) {
    std::size_t sep = path.find_first_of("\\/");
    std::string_view comp = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      std::size_t last = abs.view().rfind('\\');
      if (abs.empty() || last == std::string_view::npos) return false;
      abs.truncate(last);
      continue;
    }
    if (!abs.append('\\') || !abs.append(comp)) return false;
  }
  return true;
}

// ENOENT where the parent directory is missing is "path not found".
unsigned MissingFileError(const HostPath& host) {
  std::string_view v = host.view();
  std::size_t slash = v.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  HostPath parent;
  struct stat st;
  if (!parent.assign(v.substr(0, slash)) || stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace

BYTE DosCurrentDisk() { return static_cast<BYTE>(CurrentDrive()); }

void RealDosSelectDisk(BYTE drive) {
  CurrentDrive();
  if (DriveMapped(drive)) gDrive = drive;
}

UINT RealDosChangeDir(LPCSTR path) {
  if (!path) return ERROR_PATH_NOT_FOUND;
  std::string_view p(path);
  int drive = CurrentDrive();
  if (p.size() >= 2 && p[1] == ':') {
    char letter = AsciiUpper(p[0]);
    if (letter < 'A' || letter > 'Z') return ERROR_PATH_NOT_FOUND;
    drive = letter - 'A';
    p.remove_prefix(2);
  }
  if (p.empty() || !DriveMapped(drive)) return ERROR_PATH_NOT_FOUND;

  // The directory from the drive's root: an absolute path from the root, a
  // relative one from the current directory when it lies on that drive.
  DosPath abs;
  if (p[0] != '\\' && p[0] != '/' && drive == gDrive) {
    DosPath cwd;
    if (CurrentDosDir(cwd) && AsciiUpper(cwd[0]) == 'A' + drive && !ApplyComponents(abs, cwd.view().substr(2)))
      return ERROR_PATH_NOT_FOUND;
  }
  if (!ApplyComponents(abs, p)) return ERROR_PATH_NOT_FOUND;

  DosPath dos;
  if (!dos.append(static_cast<char>('A' + drive)) || !dos.append(':') ||
      !dos.append(abs.empty() ? std::string_view("\\") : abs.view()))
    return ERROR_PATH_NOT_FOUND;
  HostPath host;
  if (DosToHost(dos.view(), OemCodePage(), host) != 0) return ERROR_PATH_NOT_FOUND;
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (drive != gDrive) return NO_ERROR;
  if (chdir(host.c_str()) != 0) {
    int err = errno;
    return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : Os2ErrorFromErrno(err);
  }
  return NO_ERROR;
}

// Only the existence check (OF_EXIST) is provided. As in Windows it opens the
// file and closes it again, so a file that cannot be read does not count; the
// answer is the number of the handle it used. of gets the error code, or the
// full DOS path of the file found.
HFILE RealOpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style) {
  if (of) {
    std::memset(of, 0, sizeof *of);
    of->cBytes = static_cast<BYTE>(sizeof *of);
    of->fFixedDisk = 1;
  }
  auto fail = [of](unsigned code) {
    if (of) of->nErrCode = static_cast<UINT>(code);
    return HFILE_ERROR;
  };
  if (!(style & OF_EXIST)) return fail(1);  // DOS: invalid function
  if (!fileName || !*fileName) return fail(ERROR_FILE_NOT_FOUND);

  HostPath host;
  unsigned rc = ResolveDosName(fileName, CodePage::Cp1252, host);
  if (rc != 0) return fail(rc);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    int err = errno;
    return fail(err == ENOENT    ? MissingFileError(host)
                : err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                 : Os2ErrorFromErrno(err));
  }
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(Os2ErrorFromErrno(errno));
  close(fd);
  if (of) {
    Text<sizeof of->szPathName - 1> full;
    if (!HostToDos(host.view(), OemCodePage(), full)) full.assignCut(fileName);
    std::memcpy(of->szPathName, full.c_str(), full.size() + 1);
  }
  return static_cast<HFILE>(fd);
}
