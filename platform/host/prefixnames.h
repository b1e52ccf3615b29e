// platform/host/prefixnames.h - every name of the prefix and the slot file, in one
// place: the slot file, its section and keys, the run/ sub-folders and files
// through which the programs and tools meet, and the environment variables
// they read.
#pragma once

// The slot file (in the Windows directory), its section and the slot keys,
// indexed by slot number 1 to 9 (index 0 names no slot).
inline constexpr char kSlotFile[] = "KELHUB.INI";
inline constexpr char kSlotSection[] = "Kel-Hub";
inline constexpr const char* kSlotKey[10] = {nullptr, "App1", "App2", "App3", "App4",
                                             "App5",  "App6", "App7", "App8", "App9"};
// The daemon's settings in the same section: the seconds between its polls
// and the idle polls it counts over its life before it closes.
inline constexpr char kPauseKey[] = "Pause";
inline constexpr char kDmnTimeoutKey[] = "DmnTimeout";

// The Windows directory C:\WINDOWS under drive C:, as Wine spells it.
inline constexpr char kWindowsDirName[] = "windows";

// The daemon's module: one per prefix, held by a flock on the prefix folder
// itself (deleting files under run/ cannot lose it).
inline constexpr char kDaemonModule[] = "KELDMN";

// Under run/: the file that wakes the daemon, and the sub-folders.
inline constexpr char kWakeFile[] = "wake";
inline constexpr char kRunCopies[] = "copies";           // copy records, marks, progress
inline constexpr char kRunOutcomes[] = "outcomes";       // one outcome per request ticket
inline constexpr char kRunRequests[] = "requests";       // the request last staged per slot
inline constexpr char kRunDisplaced[] = "displaced";     // strangers' files moved aside
inline constexpr char kRunLocks[] = "locks";             // one lock per short path and long file
inline constexpr char kRunTmp[] = "tmp";                 // temporary files of copies
inline constexpr char kRunWine[] = "wine";               // the last line each Wine start printed
inline constexpr char kRunWindows[] = "windows";         // the registry of top-level windows
inline constexpr char kRunVersions[] = "versions";       // a long file's content from before a write-back
inline constexpr char kWineServerMark[] = "wineserver";  // the Wine server a daemon keeps up: "server=PATH"
inline constexpr char kKeptDir[] = "kept";  // edits and leftovers a write-back could not put back: "TICKET NAME"
inline constexpr char kNotifyLogged[] = "notify-logged";  // which daemon's life has had an outcome of --notify logged
inline constexpr char kRunLate[] = "late";                // SHORT: a save into a short copy after its request ended
inline constexpr char kRunWaits[] = "waits";  // APPN: the processes a request waits for; APPN.done: ended by hand

// In the prefix itself: the Wine that kelhub init --wine found to run on
// this machine ("wine=PATH"), used unless KELHUB_WINE names another.
inline constexpr char kWineChoice[] = "kelhub-wine";

// The stand-in drive: a folder of the prefix that drive K: maps, where
// kelhub links a file whose path no request can carry, under a name that
// one can; its notes under run/ (one per stand-in folder).
inline constexpr char kStandInLetter = 'k';
inline constexpr char kStandInDir[] = "standins";
inline constexpr char kRunStandIns[] = "standins";

// Under log/: the one log, and its one older copy once it is rotated.
inline constexpr char kLogFile[] = "kelhub.log";
inline constexpr char kLogOldFile[] = "kelhub.log.1";

// Environment variables.
inline constexpr char kEnvPrefix[] = "KELHUB_PREFIX";
inline constexpr char kEnvSession[] = "KELHUB_SESSION";
// The mark of one program that WinExec started, inherited by every process
// it starts (Linux children, Wine's processes of its Windows programs).
inline constexpr char kEnvProgram[] = "KELHUB_PROGRAM";
inline constexpr char kEnvWine[] = "KELHUB_WINE";
inline constexpr char kEnvOemCodePage[] = "KELHUB_OEMCP";
inline constexpr char kEnvCopyFault[] = "KELCOPY_FAULT";
