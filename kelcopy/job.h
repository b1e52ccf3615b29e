// kelcopy/job.h - what the parts of the slot copy helper share: the request's
// copy it works on (one per process), the progress it publishes, its locks,
// the files it moves aside, and the ends of a request.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "journal/journal.h"
#include "platform/host/prefix.h"
#include "platform/host/text.h"

namespace kelcopy {

using DosText = Text<1024>;

// Everything one request's copy is known by.
struct Job {
  DosText longDos, shortDos;  // UTF-8, as the command processor handed them
  DosText longOem, shortOem;  // the same in the OEM code page
  HostPath longHost, shortHost;
  HostPath record, displacedNote, lockPath;
  HostPath keepNote;    // the outcome of a write-back given up, until what it keeps is in place
  Ticket ticket;        // the request this step works for
  bool staged = false;  // a staging of a request the daemon staged (not one run by hand)
};
extern Job gJob;

// --- shared.cpp ---------------------------------------------------------------

// Publishes the progress of the copy (stage) or the write-back from here on,
// in run/copies/SHORT.progress; StopProgress removes it.
void StartProgress(bool stage);
void StopProgress();

// Fails with a message on standard error and in the log. Always 1.
int Fail(const char* what, const char* path, int err);
// Records outcome for ticket (the first word on a request stands) and logs
// it when it was not the first. False when the request has no outcome (it
// could not be recorded; logged).
bool Outcome(std::string_view ticket, std::string_view text);
// Whether a journal file that could not be read is there but unreadable
// (err from ReadRecord, ReadWriteBack), not missing or no record of ours.
bool Unreadable(int err);
bool Exists(const char* path);
bool SameFile(const struct stat& a, const struct stat& b);
// Whether st is owned by another user than the one this helper works for
// (the request's user); who receives "user NAME (uid N)". Such a file is
// never moved, written back or removed: it is not ours.
bool OwnedByAnother(const struct stat& st, Text<160>& who);
// Takes the lock file at lockPath, waiting up to 60 seconds.
int LockWait(const char* lockPath);
// Moves a file that is not a copy of ours into run/displaced/ (noted for its
// return when noteForReturn); dest receives where.
bool Displace(const char* path, bool noteForReturn, HostPath& dest);
// Moves the regular file from to to across file systems, verified.
bool CopyAndVerify(const char* from, const char* to);
// Puts a displaced file back at the short path once the copy is gone.
void RestoreDisplaced();
// Whether the daemon's note of a request names this job's paths.
bool ServesThisJob(const StagedRequest& staged);
// Whether match answers true for the record of another short path in
// run/copies/ (not this job's); the first such record in *found.
bool AnyOtherRecord(const std::function<bool(const CopyRecord&)>& match, CopyRecord* found);
// Removes temporary files of ours whose process is gone.
void SweepTemps(const char* alsoBeside);
// Ends the record of a finished request and puts back what was displaced;
// leaves all as it is when the outcome cannot be recorded.
void Finish(const CopyRecord& rec, std::string_view how);
// Puts the file that gJob.longHost names, every link followed, in its place.
bool ResolveLong();

// --- keep.cpp -------------------------------------------------------------------

// What is at the short path when it is not a regular file with one name.
const char* StrangeKind(const struct stat& st);
// Keeps the edited copy beside the long file under a name of its own.
bool KeepBeside(const CopyRecord& rec, HostPath& kept, bool* moved);
// The outcome text of a write-back given up.
void GivenUpText(const char* why, const char* strange, std::string_view where, Text<4095>& how);
// Ends a write-back that cannot be done, keeping what is at the short path
// in run/kept/. Always 1.
int GiveUp(const CopyRecord& rec, const char* why, const char* strange);
int FailWriteBack(const CopyRecord& rec, const char* what, const char* path, int err);
// Finishes a write-back given up and stopped before its outcome.
bool FinishGivenUp(const CopyRecord& rec);

// --- writeback.cpp --------------------------------------------------------------

// Brings the short path's recorded work to its end.
int Settle(CopyRecord& rec, std::string_view note);
// /L: the write-back of the job's short path.
int DoWriteBack();

// --- stage.cpp ------------------------------------------------------------------

// /K: the staging of the job's long file at its short path.
int DoStage();
// A staging that cannot be done, ended with "copy failed: ...". Always 1.
int FailStaging(const char* tmp, const char* why, const char* path, int err);
// Finds the ticket of the request that this staging serves.
void FindTicket();

// --- keld.cpp -------------------------------------------------------------------

// Starts the daemon for the prefix.
int Keld();

}  // namespace kelcopy
