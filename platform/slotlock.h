// platform/slotlock.h - the lock and the atomic replace shared by every writer
// of a slot file (the OS/2 tools' load-change-save cycle and the profile
// writes), so no request is lost to a concurrent rewrite.
#pragma once

#include "platform/prefix.h"

// An exclusive flock on "<file as it stands on disk>.lock" beside the file
// (for a symbolic link, beside its target), so kelhub.ini and KELHUB.INI lock
// the same file.
struct SlotLock {
  int fd = -1;
};

// Takes the lock for the host file hostPath, waiting up to 10 seconds.
// 0, or ERROR_LOCK_VIOLATION (33) when not had in time, or another OS/2 code.
unsigned SlotLockAcquire(const char* hostPath, SlotLock* lock);
void SlotLockRelease(SlotLock* lock);

// The host path that a rewrite of hostPath replaces: the target of a symbolic
// link (followed to the end), else hostPath itself.
bool ReplaceTarget(const char* hostPath, HostPath& out);
