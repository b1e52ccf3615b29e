// daemon/daemon.h - the daemon's slot records and its operations.
//
// All state is fixed static storage that lives as long as the daemon: the
// nine slot records, indexed 1 to 9 (index 0 unused), and the daemon-wide
// values. Text fields are zero-terminated strings in fixed buffers; a width
// includes the terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/request.h"
#include "platform/host/text.h"
#include "platform/win16/win16.h"

struct SlotState {
  char request[256];         // the slot key's value as last read
  char lastRequest[256];     // the value last acted on
  char longPath[128];        // long path of the staged request
  char shortPath[64];        // one blank, then the short path
  char appCommand[128];      // ANSI program command; empty while nothing is staged
  UINT appInstance;          // WinExec's result; 0: no start outstanding
  char watchClass[32];       // "123WParent", "VISIOA" or empty
  char ticket[41];           // the staged request's ticket in the request journal
  DWORD stagedAtMs;          // GetTickCount() when it was staged
  BOOL adopted;              // appInstance is a program that a stopped daemon started
  char unemptied[256];       // a finished request whose key could not be emptied yet
  char unemptiedTicket[41];  // its ticket
  BOOL awaitingOthers;       // its program's own process has ended; processes it started still run
  char waitsShown[400];      // those processes as last written to run/waits/APPN
  DWORD startedAtMs;         // GetTickCount() when its program was started; 0: not known (taken over)
  BOOL handedOff;            // its program ended at once, copy untouched: the copy is watched
  DWORD handOffAtMs;         // GetTickCount() when that was seen
  BOOL holderSeen;           // a process opened the copy since
  long holderPid;            // the process that has it (0: none now)
  std::uint64_t holderAt;    // and its start time (as LiveStartTime reads it)
  BOOL heldBack;             // its key changed while its request is in flight: the new value waits
  char current[256];         // the slot key's value as last read, whole (request is split by staging)
};

// A write-back the daemon issued, watched until its outcome is recorded: the
// copy helper that does it may die or never start, and the daemon then runs
// it again. Outlives the slot's record, which takes the next request at once.
struct WriteBackWatch {
  char ticket[41];     // empty: the entry is free
  char longPath[128];  // as the slot's record holds them
  char shortPath[64];
  DWORD seenAtMs;   // GetTickCount() when issued, or a helper last seen at work on it
  BYTE reruns;      // times run again so far
  BOOL unrecorded;  // no outcome could be recorded at all: run again every kUnrecordedRetryMs
};
inline constexpr std::size_t kWatchedWriteBacks = 32;
// How long a write-back may show no helper at work and no outcome before it
// is run again, and how often at most.
inline constexpr DWORD kWriteBackQuietMs = 3000;
inline constexpr BYTE kWriteBackReruns = 3;
// How often a write-back whose outcome could not be recorded is run again.
inline constexpr DWORD kUnrecordedRetryMs = 10000;
// The timer that ticks while the daemon watches something that no wake-up
// announces (a write-back's end, a program it took over, a key to empty);
// its ticks count as wake-ups.
inline constexpr UINT kWatchTimerId = 3;
inline constexpr UINT kWatchPeriodMs = 250;

extern SlotState slotTable[10];  // slots 1 to 9
extern WriteBackWatch writeBackTable[kWatchedWriteBacks];
extern BOOL autoClose;           // 1: close when idleTicks runs out
extern std::int16_t idleTicks;   // idle ticks left
extern char commandBuffer[512];  // staging and write-back commands

// Stages the request of slot (1 to 9); splits request in place. A request
// that a stopped daemon took on (its note in the journal says so) is taken
// over instead: staged again under its ticket, its running program watched
// (the answer is then its instance), its write-back issued, or only its key
// emptied. Otherwise 0.
UINT StageRequest(char* request, UINT slot);
// 1 when the slot's program has ended and the write-back has been issued.
int CompleteRequest(UINT instance, LPCSTR key);
// Ends the request of a slot whose staging failed: frees its key, forgets
// its program and has the copy helper clean up after it.
void AbandonRequest(UINT slot);
// Issues the write-back of slot's request: notes it for the copy helper
// (note: how the program ended, empty when with 0 or not known), empties the
// slot's key, starts the write-back command and watches it.
void IssueWriteBack(UINT slot, std::string_view note);
// Forgets the program and request of slot once it is done.
void ForgetRequest(UINT slot);
// A program that ends within kHandOffQuickMs of its start, with 0 and its
// copy untouched, may have handed the file to another process: the copy is
// watched for kHandOffWatchMs, and a process that opens it is waited for.
inline constexpr DWORD kHandOffQuickMs = 5000;
inline constexpr DWORD kHandOffWatchMs = 5000;
// Whether the request of slot, whose program (instance) has ended, waits
// for a process its copy was handed to (see kHandOffQuickMs).
bool AwaitHandOff(UINT slot, UINT instance);
// Looks (every 2 s) at the short paths of the requests last served in each
// slot: a regular file there, newer than its outcome, that no request owns
// is a save made after its request ended, recorded in run/late/SHORT.
void FindLateSaves();
// Why a request of shortDos is refused while a late save recorded for it
// still lies there; nullptr when none does.
const char* LateSaveRefusal(std::string_view shortDos);
// The regular files of the user that were made or changed in the drive root
// of slot's copy since its request was staged, other than the copy, the
// long file and other requests' copies, and not hidden: "PATH, PATH" (host
// paths, cut to fit), followed by "(possibly another program's)" when
// another request of that drive is in flight. Answers how many.
std::size_t SavedBeside(UINT slot, Text<400>& out);
// Removes what the daemon wrote of the processes slot's request waits for,
// and the user's word that it is done (run/waits/APPN, APPN.done).
void ForgetWaits(UINT slot);

// Empties the key of slot, whose request (with ticket) is done. A key that
// cannot be emptied (the slot file locked, not a regular file, read-only) is
// remembered: RetryEmptying empties it later, and its value is not staged
// again meanwhile.
void EmptySlotKey(UINT slot, std::string_view ticket, std::string_view request);
// After the slot file was read whole: empties the keys remembered while they
// still hold their request; forgets those that hold another value now.
void RetryEmptying();
// Whether slot's value is a request whose key is still to be emptied.
bool AwaitsEmptying(UINT slot);
// Whether slot's key changed (kelr emptied it, or a request was filed into
// it) while its request's program runs. That request goes on until its
// write-back is issued: an emptied key is given its request
// back, so nothing else is filed there; a new request waits, and is served
// once the slot is free.
bool HoldsInFlight(UINT slot);

// Claims the copy of slot's staged request for this prefix (see
// daemon/claims.cpp), before its program starts.
void ClaimCopy(UINT slot);
// At each tick: claims the copies of the requests in flight not claimed yet
// (taken over, or saved anew by a rename), and lets go of those whose
// request has its outcome.
void HoldClaims();

// Watches the write-back of ticket (see WriteBackWatch).
void WatchWriteBack(std::string_view ticket, std::string_view longPath, std::string_view shortPathText);
// One look at every watched write-back: done once its outcome is recorded;
// run again when no helper works on it and none has for kWriteBackQuietMs;
// after kWriteBackReruns reruns recorded as failed, the edit kept in the copy.
void CheckWriteBacks();
// Whether a write-back is watched.
bool WriteBacksWatched();
// At start: watches the write-backs that a stopped daemon issued and that
// have no outcome yet.
void TakeOverWriteBacks();
// Forgets every watched write-back (for a fresh start in tests).
void ForgetWriteBacks();
// Re-reads all nine slot values.
void ReadSlots();
// What made a tick run: the polling timer, or a wake-up (the slot file
// changed, a started program ended, a copy is in place). Only the timer's
// ticks count toward closing an idle daemon, so it closes after the same
// time however often it is woken.
enum class TickCause { Timer, WakeUp };
// One tick over the nine slots.
void PollTick(HWND hwnd, TickCause cause);

void RegisterDaemonClass(HINSTANCE instance);
LRESULT DaemonWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
