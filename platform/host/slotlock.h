// platform/host/slotlock.h - the lock and the atomic replace shared by every writer
// of a slot file (the OS/2 tools' load-change-save cycle and the profile
// writes), so no request is lost to a concurrent rewrite.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/prefix.h"

// An exclusive flock on "<file as it stands on disk>.lock" beside the file
// (for a symbolic link, beside its target), so kelhub.ini and KELHUB.INI lock
// the same file.
struct SlotLock {
  int fd = -1;
};

// How long a writer waits for the lock before it gives up with 33.
constexpr unsigned kSlotLockWaitMs = 10000;

// Takes the lock for the host file hostPath, waiting up to waitMs
// milliseconds. 0, or ERROR_LOCK_VIOLATION (33) when not had in time, or
// another OS/2 code (the lock file could not be made). With mustExist, a
// missing file answers ERROR_OPEN_FAILED (110) and no lock file is made (a
// reader that would only fail leaves nothing behind). Taking a lock that lock
// already holds is a no-op answering 0. The descriptor is close-on-exec, so
// no child holds the lock.
unsigned SlotLockAcquire(const char* hostPath, SlotLock* lock, unsigned waitMs = kSlotLockWaitMs,
                         bool mustExist = false);
// Lets go of the lock (nothing when not held). The lock file stays; should
// it go all the same, the next writer locks a new one (TakeLockFile checks
// that the file it locked is still the one named).
void SlotLockRelease(SlotLock* lock);

// The host path that a rewrite of hostPath replaces: the target of a symbolic
// link (followed to the end, a relative target taken from the link's
// directory), else hostPath itself. False for a loop of links or a path that
// does not fit.
bool ReplaceTarget(const char* hostPath, HostPath& out);

// An atomic replace of a file's content: the new content goes into a
// temporary file beside the target, is flushed to disk and then renamed over
// the target, so a reader sees the old file or the new one, never a torn one,
// and a failure at any step leaves the old file whole. For a symbolic link
// the link stays and its target is replaced. Every step goes through the file
// seam (platform/host/fileseam.h), so tests can make each one fail.
//
// Steps, each answering 0 or an OS/2 error code:
//   ReplaceBegin, then ReplaceWrite any number of times (ReplacePosition and
//   ReplaceSetSize where the writer wants them), then ReplaceCommit.
// After a failed step (or when the writer gives up) ReplaceAbandon removes
// the temporary file; the target is untouched. The caller holds the
// SlotLock for the whole cycle.
struct SlotReplace {
  int fd = -1;
  HostPath target;  // the file replaced at the end
  HostPath temp;    // the temporary file beside it; empty when none exists
};

// Where ReplaceCommit failed.
enum class ReplaceStep { None, Flush, Close, Rename };

// Creates the temporary file beside the target of hostPath (ReplaceTarget),
// empty, with the old file's permission bits when there is an old file.
unsigned ReplaceBegin(const char* hostPath, SlotReplace* r);
// Writes n bytes at the current position. *written gets the bytes stored; a
// short count (a full disk) answers 0 as well: the caller compares.
unsigned ReplaceWrite(SlotReplace* r, const void* data, std::size_t n, std::size_t* written);
// Moves the position to byte pos from the start.
unsigned ReplacePosition(SlotReplace* r, std::size_t pos);
// Sets the temporary file's size to size bytes.
unsigned ReplaceSetSize(SlotReplace* r, std::size_t size);
// Flushes the temporary file to disk, closes it and renames it over the
// target. On failure the temporary file is removed and *failed (when given)
// tells which step failed; the target is untouched.
unsigned ReplaceCommit(SlotReplace* r, ReplaceStep* failed = nullptr);
// Closes and removes the temporary file, if any. Safe to call twice.
void ReplaceAbandon(SlotReplace* r);

// The whole cycle in one call for a writer that has the new content in
// memory: replaces the content of hostPath with content. 0 or an OS/2 code;
// a short write answers ERROR_DISK_FULL (112). On failure the old file is
// whole and no temporary file is left.
unsigned ReplaceFileContent(const char* hostPath, std::string_view content);
