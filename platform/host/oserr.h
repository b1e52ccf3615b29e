// platform/host/oserr.h - OS/2 error codes, and errno turned into them in one place.
#pragma once

enum : unsigned {
  NO_ERROR = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_WRITE_PROTECT = 19,
  ERROR_BAD_FORMAT = 11,
  ERROR_GEN_FAILURE = 31,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_OPEN_FAILED = 110,
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_INVALID_PATH = 253,
};

// errno to an OS/2 error code: ENOENT 2 (or 110 when the file may not be
// created: pass openNoCreate), ENOTDIR 3, EMFILE/ENFILE 4,
// EACCES/EPERM/EISDIR 5, EROFS 19, EEXIST 80, ENAMETOOLONG 206, ENOSPC 112,
// and for starting programs ENOEXEC 11, ENOMEM/E2BIG 8; anything else 31. A missing directory on the way is 3: callers
// that know the parent is missing pass missingParent.
unsigned Os2ErrorFromErrno(int err, bool openNoCreate = false, bool missingParent = false);
