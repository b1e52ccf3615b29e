// platform/os2/os2query.cpp - the OS/2 calls with which a program finds its way
// about: path query, path search, environment scan, and teletype output to
// the terminal of its session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"
#include "platform/os2/os2.h"

namespace {

constexpr APIRET ERROR_INVALID_LEVEL = 124;
constexpr ULONG FILE_READONLY = 0x0001;

// A DOS date and time word pair from a host time (local time, as DOS keeps).
void DosDateTime(time_t t, USHORT* date, USHORT* time) {
  struct tm tmv {};
  if (!localtime_r(&t, &tmv) || tmv.tm_year < 80) {
    *date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, DOS's earliest
    *time = 0;
    return;
  }
  *date = static_cast<USHORT>(((tmv.tm_year - 80) << 9) | ((tmv.tm_mon + 1) << 5) | tmv.tm_mday);
  *time = static_cast<USHORT>((tmv.tm_hour << 11) | (tmv.tm_min << 5) | (tmv.tm_sec / 2));
}

ULONG ClampSize(off_t n) { return n > static_cast<off_t>(0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<ULONG>(n); }

// True when the directory holding path exists (so a missing entry is a
// missing file, not a missing directory on the way).
bool ParentExists(const HostPath& path) {
  std::string_view v = path.view();
  std::size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return true;  // the current directory
  HostPath parent;
  parent.assign(slash == 0 ? std::string_view("/") : v.substr(0, slash));
  struct stat st {};
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Environment values handed out with characters outside the OEM code page:
// converted copies, each kept until four more such values have been asked for.
constexpr std::size_t kEnvSlots = 4;
Text<131072> envSlot[kEnvSlots];
std::size_t nextEnvSlot = 0;

bool IsAscii(const char* s) {
  for (; *s; ++s) {
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  }
  return true;
}

// Converts a UTF-8 value to OEM bytes; a character that the code page lacks
// (or a byte that is not UTF-8) becomes '?', which names no file that the
// value could have meant, so a PATH with one such directory still works.
void ToOemLossy(std::string_view utf8, Text<131072>& out) {
  CodePage oem = OemCodePage();
  out.clear();
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = 0;
    std::size_t before = pos;
    unsigned char b = '?';
    if (!Utf8Next(utf8, &pos, &c)) {
      pos = before + 1;
    } else if (!ByteOf(oem, c, &b)) {
      b = '?';
    }
    if (!out.append(static_cast<char>(b))) return;  // cannot happen: never longer than the input
  }
}

// The UTF-8 decoding of a search list and the OEM form of a match.
Text<131072 * 3> searchList;
Text<4095> foundOem;

}  // namespace

APIRET DosQueryPathInfo(const char* pathName, ULONG infoLevel, void* infoBuf, ULONG infoBufSize) {
  if (infoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (!pathName || !infoBuf) return ERROR_INVALID_PARAMETER;
  if (infoBufSize < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  static HostPath host;
  unsigned rc = ResolveDosName(pathName, OemCodePage(), host);
  if (rc != NO_ERROR) return rc;
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) {
    int err = errno;
    bool missingParent = err == ENOENT && !ParentExists(host);
    return Os2ErrorFromErrno(err, false, missingParent);
  }
  FILESTATUS3 fs{};
  DosDateTime(st.st_mtime, &fs.fdateCreation, &fs.ftimeCreation);
  DosDateTime(st.st_atime, &fs.fdateLastAccess, &fs.ftimeLastAccess);
  DosDateTime(st.st_mtime, &fs.fdateLastWrite, &fs.ftimeLastWrite);
  bool dir = S_ISDIR(st.st_mode);
  fs.cbFile = dir ? 0 : ClampSize(st.st_size);
  fs.cbFileAlloc = ClampSize(static_cast<off_t>(st.st_blocks) * 512);
  fs.attrFile = (dir ? FILE_DIRECTORY : 0) | ((st.st_mode & S_IWUSR) ? 0 : FILE_READONLY);
  std::memcpy(infoBuf, &fs, sizeof fs);
  return NO_ERROR;
}

APIRET DosSearchPath(ULONG control, const char* pathRef, const char* fileName, char* resultBuf, ULONG resultBufLen) {
  if (!pathRef || !fileName || !resultBuf) return ERROR_INVALID_PARAMETER;
  const char* list = pathRef;
  if (control & SEARCH_ENVIRONMENT) {
    APIRET rc = DosScanEnv(pathRef, &list);
    if (rc != NO_ERROR) return rc;
  }
  CodePage oem = OemCodePage();
  searchList.clear();
  if (!DecodeToUtf8(oem, list, searchList)) return ERROR_FILENAME_EXCED_RANGE;
  // No directory given: nothing to search (an empty list does not mean the
  // current directory here).
  if (searchList.empty() || *fileName == '\0') return ERROR_FILE_NOT_FOUND;
  static HostPath found;
  unsigned rc = SearchPathList(searchList.view(), fileName, oem, found);
  if (rc != NO_ERROR) return rc;
  foundOem.clear();
  // A match whose name the OEM code page cannot spell cannot be handed back.
  if (!EncodeFromUtf8(oem, found.view(), foundOem)) return ERROR_INVALID_NAME;
  if (foundOem.size() + 1 > resultBufLen) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(resultBuf, foundOem.c_str(), foundOem.size() + 1);
  return NO_ERROR;
}

APIRET DosScanEnv(const char* name, const char** value) {
  if (!name || !value) return ERROR_INVALID_PARAMETER;
  const char* v = std::getenv(name);
  if (!v) return ERROR_ENVVAR_NOT_FOUND;
  if (IsAscii(v)) {
    *value = v;  // the same bytes in every OEM code page
    return NO_ERROR;
  }
  Text<131072>& slot = envSlot[nextEnvSlot];
  nextEnvSlot = (nextEnvSlot + 1) % kEnvSlots;
  ToOemLossy(v, slot);
  *value = slot.c_str();
  return NO_ERROR;
}

USHORT VioWrtTTY(const char* text, USHORT length, HVIO) {
  if (!text || length == 0) return 0;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;  // no terminal: nothing to show it on
  static Text<65535 * 3> utf8;
  utf8.clear();
  DecodeToUtf8(OemCodePage(), std::string_view(text, length), utf8);
  std::size_t done = 0;
  while (done < utf8.size()) {
    ssize_t n = RetryInterrupted([&] { return write(fd, utf8.c_str() + done, utf8.size() - done); });
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return 0;
}
