// platform/host/lockfile.h - lock files: an exclusive flock on a file that
// may be removed by whoever holds it, and whether another process holds one.
#pragma once

#include <sys/types.h>

// Lock files are opened and closed past the file seam: a lock is waited for
// or reported, and closing its descriptor only lets go of it.

// Opens (making it when missing) the lock file at path and takes an exclusive
// flock on it, trying every 10 ms for up to waitMs. A lock file may be
// removed by the sweep (only while it holds its flock), so after each flock
// the path must still name the file locked; else the file is opened anew.
// The descriptor (close-on-exec; closing it lets go), or -1 with errno set:
// EWOULDBLOCK when the lock was not had in time.
int TakeLockFile(const char* path, unsigned waitMs);

// Whether another process holds an exclusive flock on path; *pid (when
// given) its process id where /proc/locks tells it, else 0.
bool LockHeld(const char* path, pid_t* pid);
