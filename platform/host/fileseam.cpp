// platform/host/fileseam.cpp - the POSIX implementation behind the OS/2 file calls,
// and the switch that lets a test put another in its place.
#include "platform/host/fileseam.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

namespace {

int PosixOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t PosixCopyRange(int in, off_t* inOffset, int out, size_t n) {
  // The kernel advances *inOffset by the bytes copied, which may be fewer than n, and leaves in's
  // own offset alone.
  return ::copy_file_range(in, inOffset, out, nullptr, n, 0);
}

int PosixRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int PosixClone(int dst, int src) { return ::ioctl(dst, FICLONE, src); }

// Filled by position, so the order must match FileSeam's members: rename and link share a type,
// and swapping them would still compile.
const FileSeam kPosix = {
    PosixOpen,
    ::read,
    ::write,
    ::close,
    ::lseek,
    ::ftruncate,
    ::fsync,
    ::rename,
    PosixCopyRange,
    ::unlink,
    PosixRenameNoReplace,
    ::link,
    ::fchmod,
    ::mkdir,
    ::fchown,
    ::fsetxattr,
    PosixClone,
};

FileSeam gCurrent = kPosix;

}  // namespace

FileSeam& CurrentFileSeam() { return gCurrent; }

const FileSeam& PosixFileSeam() { return kPosix; }

// Copies the table, so seam need not outlive the call, and references already had from
// CurrentFileSeam see the new functions.
void InstallFileSeam(const FileSeam* seam) { gCurrent = seam ? *seam : kPosix; }
