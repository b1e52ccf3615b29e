// platform/host/copyfile.h - the file work of the slot copy helper: whole-file
// copies that are summed while they are made and never leave a partial file
// under the target's name, sums that tell whether a file changed, and the
// removal of temporary files whose owner is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/host/prefix.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"

// XXH3-64 of a whole file and its size. False with errno set.
bool SumFile(const char* path, std::uint64_t* size, std::uint64_t* sum);

// XXH3-64 of a text (names lock files after paths of any length).
std::uint64_t SumText(std::string_view text);

// The directory part of path ("." when it has none, "/" for the root).
void DirOf(const char* path, HostPath& out);

// A name for a temporary file on dst's file system: run/tmp when that is on
// the same device, else beside dst, as ".kelhub-PID-N.tmp". False when none
// can be had (errno set).
bool TempFor(const char* dst, HostPath& out);

// Copies src into the new file tmp (mode bits mode), summing what it reads,
// and flushes it. On failure tmp is removed and errno tells why.
bool CopyInto(const char* src, const char* tmp, mode_t mode, std::uint64_t* size, std::uint64_t* sum);

// Copies the rest of in (from its offset) to out at out's offset, summing
// what it reads; flushes nothing. False with errno set.
bool CopyFd(int in, int out, std::uint64_t* size, std::uint64_t* sum);

// Called while a copy goes on, at most every quarter second, with the bytes
// done so far and the source's size; nullptr: nobody listens.
void SetCopyProgress(void (*report)(std::uint64_t done, std::uint64_t total));

// Flushes the data of the file at path (a link is not followed). False with
// errno set.
bool FlushFile(const char* path);

// Renames from to to unless to exists (errno EEXIST then), and flushes to's
// directory.
bool RenameNoReplace(const char* from, const char* to);
// Renames from over to and flushes to's directory.
bool RenameOver(const char* from, const char* to);

// Copies src over dst through a temporary file on dst's file system that is
// flushed and renamed over it. The copy gets the permissions of modeFrom
// (nullptr: of src). False with errno set, dst untouched.
bool CopyFileAtomic(const char* src, const char* dst, const char* modeFrom);

// Puts the file from in place of to by a rename, with the permissions of
// modeFrom (nullptr: its own), its data flushed first and both directories
// after: the whole file moves without being read or written again. False
// with errno set when it cannot: EXDEV across file systems, EMLINK when from
// has other names; from and to are then as they were, but for from's mode.
bool MoveOver(const char* from, const char* to, const char* modeFrom);

// Renames, or copies and removes where the two lie on different file systems.
bool MoveFile(const char* from, const char* to);

// Removes our temporary files (".kelhub-PID-N.tmp") in dir whose process is
// gone; adds what they held to *freed. Returns how many it removed.
unsigned SweepDeadTemps(const char* dir, std::uint64_t* freed);

// The points between two steps of the helper where a test can have it
// killed or held: KELCOPY_FAULT=STEP:kill, or STEP:hold=PATH (waits until
// PATH exists), STEP the point's name in kCopySteps. The code passes them by
// Step; the tests take the names from the same table.
enum class Step {
  Locked,
  Copying,
  Copied,
  Recorded,
  Placed,
  Removing,
  Writing,
  Written,
  Removed,
  Outcome,
  Keeping,
  Kept
};

// Which run of the helper passes a step, and on which of its ways.
enum class StepRun {
  Staging,        // /K
  BackEdited,     // /L of an edited copy
  BackUnchanged,  // /L of an untouched copy
  BackAny,        // /L either way
  GivingUp,       // /L that keeps what it cannot write back in run/kept/
};

struct CopyStep {
  Step step;
  const char* name;
  StepRun run;
};

inline constexpr CopyStep kCopySteps[] = {
    {Step::Locked, "locked", StepRun::Staging},            // the short path's lock held, the record not begun
    {Step::Copying, "copying", StepRun::Staging},          // the first piece of the copy read
    {Step::Copied, "copied", StepRun::Staging},            // the copy whole in its temporary file
    {Step::Recorded, "recorded", StepRun::Staging},        // and recorded, not yet at the short path
    {Step::Placed, "placed", StepRun::Staging},            // at the short path
    {Step::Removing, "removing", StepRun::BackUnchanged},  // recorded as removing, the copy still there
    {Step::Writing, "writing", StepRun::BackEdited},       // recorded as writing, the long file untouched
    {Step::Written, "written", StepRun::BackEdited},       // the edit in the long file
    {Step::Removed, "removed", StepRun::BackAny},          // the short path free, no outcome yet
    {Step::Outcome, "outcome", StepRun::BackAny},          // the outcome recorded, the record still there
    {Step::Keeping, "keeping", StepRun::GivingUp},         // the outcome noted, nothing moved
    {Step::Kept, "kept", StepRun::GivingUp},               // moved into run/kept/, no outcome yet
};

// The name of step in kCopySteps.
const char* StepName(Step step);

void StepPoint(Step step);
