// kelhub/kelhub.h - what the parts of the Linux front end share: the exit
// codes, the error line, the prefix check and the daemon's presence, and
// the commands (each in a file of its own, kelhub/COMMAND.cpp).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/complain.h"
#include "platform/host/prefix.h"
#include "platform/host/text.h"

// kelhub's exit codes; the README has them as a table.
enum Exit : int {
  kOk = 0,      // done; for open --wait: written back
  kFailed = 1,  // any other failure (the message says which)
  kUsage = 2,
  kNoPrefix = 3,            // no prefix (or no slot file) to work on
  kOwnDrive = 4,            // drive C: is the prefix's own
  kSlotFileUnreadable = 5,  // status: the slot file is missing, not a regular file, or cannot be read
  // the recorded outcome of a request, for open --wait
  kUnchanged = 10,
  kInPlace = 11,
  kConflict = 12,
  kRefused = 13,
  kCopyFailed = 14,
  kNotStarted = 15,
  kDaemonGone = 16,       // no daemon came up, or it went away before the outcome
  kNoOutcome = 17,        // the request left its slot and no outcome was recorded
  kOddOutcome = 18,       // an outcome line of no known kind
  kWriteBackFailed = 19,  // the edit could not be written back; it is kept where the message says
  // open, refused before anything is filed
  kNotRegular = 20,  // a directory, FIFO, device or socket
  kUnreadable = 21,
  kNoSuchFile = 22,
  kBadProgram = 23,   // missing, not a file, or not executable
  kNoOemChar = 24,    // a character the OEM code page lacks
  kNoDrive = 25,      // on no drive of the prefix
  kCannotCarry = 26,  // the request format cannot carry it
  kAlreadyOpen = 27,
  kSlotsFull = 28,
  // open --wait: the outcome carries how a program ended that did not end with 0
  kWrittenBackNote = 30,
  kUnchangedNote = 31,
  // done: no request to end, or none whose program has started, or no daemon to tell
  kDoneNotInFlight = 32,
  kDoneNotStarted = 33,
  kDoneNoDaemon = 34,
  // drive: refused while a request in flight works on the drive
  kDriveInUse = 45,
  // open: the slot file could not be read or written (its disk full, its lock held, ...)
  kSlotFileFailed = 46,
  // drive K: is kept for stand-in names: drive refuses it; open finds it mapped elsewhere
  kStandInDrive = 60,
  // undo, refused or failed
  kUndoInFlight = 50,   // a request for the file is in flight
  kUndoChanged = 51,    // the file changed since the write-back (--force goes ahead)
  kNothingToUndo = 52,  // no version of the file is kept
  kVersionSwept = 53,   // its version was swept
  kUndoConflict = 54,   // the last request ended in a conflict: its edit lies in the conflict copy
  kUndoFailed = 55,     // the version could not be written into the file
  kInterrupted = 130,   // open --wait or wait stopped by Ctrl-C (SIGINT); the request goes on
};

using Line = Text<1024>;

// Of the words known, the one nearest to word (a slip of a letter or two),
// or the empty view when none is near.
std::string_view NearestWord(std::string_view word, std::initializer_list<std::string_view> known);

// Says "kelhub: WHAT WORD (did you mean NEAR?)" (the hint when a known word
// is near) and where the usage is, on standard error; answers kUsage.
int Misused(const char* what, std::string_view word, std::initializer_list<std::string_view> known);

// Says "kelhub: usage: USAGE" and where the whole usage is; answers kUsage.
int MisusedCommand(const char* usage);

// out = base + tail; false when it does not fit.
bool JoinPath(HostPath& out, const HostPath& base, const char* tail);

// Whether path is a directory (or a link to one).
bool IsDir(const char* path);

// The prefix when it has been made (its dosdevices/ exists); otherwise says
// "no prefix at ...; run kelhub init" and answers false.
bool PrefixReady(HostPath& prefix);
// Makes the prefix 0700 and its logs 0600 where they are open to others
// (made under a loose umask, or by an earlier version), saying so on
// standard output; a part that is not the user's own is warned of. False
// when a change failed.
bool MakePrefixPrivate(const HostPath& prefix);

// 0 when the slot file exists as a regular file; else says what is wrong
// and answers the exit code.
int SlotFileProblem();

// What a file of mode m that is no regular file is: "a directory", "a FIFO"...
const char* FileKind(mode_t m);

// Calls fn with the path of each entry of run/<sub> (dot files passed over).
template <typename Fn>
void EachRunFile(const char* sub, Fn fn) {
  HostPath dir;
  if (!RunDir(dir) || !dir.append("/") || !dir.append(sub)) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    HostPath f = dir;
    if (e->d_name[0] != '.' && f.append("/") && f.append(e->d_name)) fn(f);
  }
  closedir(d);
}

// Whether a copy helper is at work on some short path (it holds its lock
// under run/locks/): a write-back may still be on its way.
bool CopyHelperAtWork();

// The value of slot n (1..9) as the slot file holds it (OEM bytes).
void SlotValue(int n, Text<255>& out);

// The long file that a request names (OEM bytes; the path behind the
// program, without its double quotes).
std::string_view RequestFile(std::string_view request);
// The host path of the file a request names, for people (UTF-8, each byte
// that is not as \xHH; the real file where the request names a stand-in,
// and with sayStandIn which); its DOS path when it lies on no drive.
void RequestFileShown(std::string_view request, Text<1024>& out, bool sayStandIn = false);

// Starts the daemon start script as kel does: "cmd.exe /C start /C /MIN
// KELD.CMD" run from the Windows directory win. False (and a message) when
// the command processor cannot be found or the directory changes fail.
bool StartDaemonScript(const HostPath& win);

// Adds kelhub's own folder to the end of PATH when PATH lacks it, so the
// daemon and the programs it starts find kelpath beside kelhub.
void PathGainsOwnFolder();

// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t MonoNs();

// Sleeps ms milliseconds.
void Nap(unsigned ms);

// Splits the outcome how (without its line end) of kind "write-back
// failed: WHY; the edit is kept in PATH" into WHY and PATH. False for any
// other outcome.
bool KeptEditOf(std::string_view how, std::string_view* why, std::string_view* kept);
// A path as a message shows it: in single quotes when it holds a blank, so
// that it can be told from the words around it (cut where out is full).
const char* QuotedPath(std::string_view path, Text<4200>& out);
// s as one word that a POSIX shell reads back as s, for a command a message
// tells the user to run: as it stands when it holds only letters, digits,
// bytes past ASCII and / . _ - + , : @ % =; else in single quotes.
const char* ShellWord(std::string_view s, Text<4200>& out);

// The file name of the program of request (a slot's value, OEM bytes:
// "C:\\apps\\EDIT.EXE E:\\PLAN.TXT" gives EDIT.EXE), in UTF-8.
void RequestProgram(std::string_view request, Text<1024>& out);

// s as one word of a POSIX shell, for a command a message hands the user: in
// single quotes, each quote in it written '\'' (the quoting ends, an
// escaped quote, the quoting goes on). Cut at the end of out when it does
// not fit, closing the quote.
const char* ShellQuote(std::string_view s, Text<4200>& out);

// From here on SIGINT (Ctrl-C) only sets a flag that Interrupted() answers,
// so a wait can say what goes on without it. False when it cannot be set.
bool CatchInterrupt();
bool Interrupted();

// The commands.
int InitCommand();
// kelhub drive with no words: each drive's letter and host folder.
int ListDrives();
// kelhub drive [--force] X: DIR.
int MapDrive(const char* letterArg, const char* dir, bool force);
// kelhub drive with its words and options: lists, maps (--force for C:) or
// removes (--remove X:) a drive.
int DriveCommand(int argc, char** argv);
int StartCommand();
int StopCommand(bool now);
int StatusCommand(bool json);
// Prints the requests in flight (in a slot, or writing back out of it), each
// line led by lead; answers how many.
int ListInFlight(const char* lead);
int OpenCommand(int argc, char** argv);
int WaitCommand(int argc, char** argv);
int UndoCommand(int argc, char** argv);
int DoneCommand(int argc, char** argv);
// Whether arg has the shape of a ticket: AppK-N, K a slot, N a number.
bool TicketShaped(std::string_view arg);
// Waits for the outcome of request (OEM bytes) filed in slot at time t;
// daemonSeen when a daemon was seen running after the filing. known: the
// request's ticket when it is known already (then daemonSeen is true).
// Ctrl-C (once CatchInterrupt was called) ends it with kInterrupted and how
// to follow the request further.
int WaitForOutcome(std::string_view request, int slot, std::uint64_t t, const char* longHost, bool daemonSeen,
                   const Ticket* known = nullptr);

// Says what the outcome how (its line end cut) is, as open --wait does;
// answers its exit code.
int ReportOutcome(std::string_view how, const char* longHost);
