// platform/host/fileseam.cpp - the POSIX implementation behind the OS/2 file calls,
// and the switch that lets a test put another in its place.
#include "platform/host/fileseam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

int PosixOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const FileSeam kPosix = {
    PosixOpen, ::read, ::write, ::close, ::lseek, ::ftruncate, ::fsync, ::rename,
};

FileSeam gCurrent = kPosix;

}  // namespace

FileSeam& CurrentFileSeam() { return gCurrent; }

const FileSeam& PosixFileSeam() { return kPosix; }

void InstallFileSeam(const FileSeam* seam) { gCurrent = seam ? *seam : kPosix; }
