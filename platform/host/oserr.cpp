// platform/host/oserr.cpp - errno turned into OS/2 error codes, in one place.
#include "platform/host/oserr.h"

#include <cerrno>

unsigned Os2ErrorFromErrno(int err, bool openNoCreate, bool missingParent) {
  switch (err) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      if (missingParent) return ERROR_PATH_NOT_FOUND;
      return openNoCreate ? ERROR_OPEN_FAILED : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    // Starting a program: a file that is no program, and no room to start it.
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case ENOMEM:
    case E2BIG:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}
