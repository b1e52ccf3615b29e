// platform/host/fileseam.h - the narrow seam below the file calls.
//
// The OS/2 file calls, the slot copy helper, its copies, the request journal,
// the small files, the slot file's lock and the profile writer reach the
// host's files only through these functions, so a test can make any one of
// them fail (or write short) and see what the program does. Looking at a
// file (stat, lstat, readdir) is no part of it: a failure there reads as a
// missing file, which the callers meet anyway.
#pragma once

#include <sys/types.h>

struct FileSeam {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*close)(int fd);
  off_t (*lseek)(int fd, off_t off, int whence);
  int (*ftruncate)(int fd, off_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  // copy_file_range: n bytes of in from *inOffset to out at its own offset,
  // inside the kernel.
  ssize_t (*copyRange)(int in, off_t* inOffset, int out, size_t n);
  int (*unlink)(const char* path);
  // rename that never replaces a file (renameat2 RENAME_NOREPLACE): EEXIST
  // when to exists.
  int (*renameNoReplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*fchmod)(int fd, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
  // The owner and group of a file the helper made (carried over from the
  // file it takes the place of).
  int (*fchown)(int fd, uid_t owner, gid_t group);
  // Sets one extended attribute of a file (an ACL among them).
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  // Clones the whole of src into dst on a file system that shares blocks
  // (the ioctl FICLONE): EOPNOTSUPP, EXDEV or EINVAL where it cannot.
  int (*clone)(int dst, int src);
};

// The seam in use (the POSIX one unless a test installed another).
FileSeam& CurrentFileSeam();
// The POSIX implementation, for fakes that pass most calls through.
const FileSeam& PosixFileSeam();
// Installs seam; nullptr restores the POSIX one.
void InstallFileSeam(const FileSeam* seam);
