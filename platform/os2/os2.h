// platform/os2/os2.h - the OS/2 control program calls that our OS/2-side programs
// make, under their OS/2 names, with OS/2's argument order and constants.
//
// File names are OS/2 text (bytes of the OEM code page): a bare name is looked
// up in the current directory, "X:\..." through the drive map (platform/host/names.h).
// Every call answers NO_ERROR (0) or an OS/2 error code (platform/host/oserr.h).
#pragma once

#include <cstdint>

#include "platform/host/oserr.h"

using APIRET = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using BYTE = std::uint8_t;
using HFILE = std::uint32_t;
using HVIO = std::uint16_t;

// DosOpen open flags (what to do if the file exists / is new).
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;
// DosOpen open mode: access and sharing.
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
// What DosOpen did.
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;  // existed and was emptied (REPLACE_IF_EXISTS)
constexpr ULONG FILE_NORMAL = 0;
// DosChgFilePtr methods.
constexpr ULONG FILE_BEGIN = 0;
constexpr ULONG FILE_CURRENT = 1;
constexpr ULONG FILE_END = 2;
// DosExecPgm.
constexpr ULONG EXEC_SYNC = 0;
// DosExit.
constexpr ULONG EXIT_THREAD = 0;
constexpr ULONG EXIT_PROCESS = 1;
// DosQueryPathInfo.
constexpr ULONG FIL_STANDARD = 1;
constexpr ULONG FILE_DIRECTORY = 0x0010;
// DosSearchPath control flags.
constexpr ULONG SEARCH_PATH = 0;
constexpr ULONG SEARCH_IGNORENETERRS = 1;
constexpr ULONG SEARCH_ENVIRONMENT = 2;

struct RESULTCODES {
  ULONG codeTerminate;  // 0: ended normally; otherwise how it was ended
  ULONG codeResult;     // the exit code
};

// The 24-byte file-status record of FIL_STANDARD.
struct FILESTATUS3 {
  USHORT fdateCreation, ftimeCreation;
  USHORT fdateLastAccess, ftimeLastAccess;
  USHORT fdateLastWrite, ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
};
static_assert(sizeof(FILESTATUS3) == 24);

// Opens fileName. openFlags: OPEN_ACTION_*; openMode: OPEN_ACCESS_* |
// OPEN_SHARE_* (sharing is not enforced on Linux). A missing file that may
// not be created answers ERROR_OPEN_FAILED (110). The position starts at byte
// 0; the file is not emptied unless REPLACE_IF_EXISTS. *action gets
// FILE_EXISTED, FILE_CREATED or FILE_TRUNCATED; a created or replaced file
// gets fileSize bytes (zeros). Both FAIL actions together, or an unknown
// access, answer 87; FAIL_IF_EXISTS on an existing file 80; a missing
// directory on the way 3; a directory 5. The descriptor is close-on-exec.
APIRET DosOpen(const char* fileName, HFILE* hf, ULONG* action, ULONG fileSize, ULONG attribute, ULONG openFlags,
               ULONG openMode, void* eaop2);
APIRET DosRead(HFILE hf, void* buffer, ULONG length, ULONG* bytesRead);
// *bytesWritten may be less than length (a full disk): that is not an error
// code here; callers compare.
APIRET DosWrite(HFILE hf, const void* buffer, ULONG length, ULONG* bytesWritten);
APIRET DosClose(HFILE hf);
APIRET DosChgFilePtr(HFILE hf, LONG distance, ULONG method, ULONG* newPosition);
// Sets the file's size (cuts or extends with zeros).
APIRET DosNewSize(HFILE hf, ULONG size);

// Runs a program. args: argument 0, a zero byte, the argument string, two zero
// bytes. env: strings each with its zero byte, then one more (nullptr: this
// process's environment). pgmName: bytes of the OEM code page, a bare name
// looked up in the current directory, PATH, then the running program's
// directory (platform/host/names.h). The argument string is split by the shared
// splitter and handed over as UTF-8 decoded from OEM; argument 0 as given.
// EXEC_SYNC waits for the end (reaping only that child): codeTerminate 0 and
// codeResult the exit status for a normal end, codeTerminate non-zero and
// codeResult the signal number for an end by a signal. A program that cannot
// be found answers 2; objName (objNameLen bytes) then receives its name.
APIRET DosExecPgm(char* objName, LONG objNameLen, ULONG execFlag, const char* args, const char* env,
                  RESULTCODES* result, const char* pgmName);

// Ends the process with result as its exit status (modulo 256 on Linux).
[[noreturn]] void DosExit(ULONG action, ULONG result);

// Queries a path (OEM text, through the drive map and name lookup). Level
// FIL_STANDARD fills a FILESTATUS3 (attrFile has FILE_DIRECTORY for a
// directory). 2 missing file, 3 missing directory on the way, 206 too long.
APIRET DosQueryPathInfo(const char* pathName, ULONG infoLevel, void* infoBuf, ULONG infoBufSize);

// Searches the directories of pathRef (SEARCH_ENVIRONMENT not set: pathRef is
// the list itself; host directories separated by ':') for fileName, as
// platform/host/names.h's SearchPathList. On success the full host path (as
// bytes) goes into resultBuf. 2 when there is none; 111 when it does not fit.
APIRET DosSearchPath(ULONG control, const char* pathRef, const char* fileName, char* resultBuf, ULONG resultBufLen);

// Finds an environment variable by exact name. 203 (ERROR_ENVVAR_NOT_FOUND)
// when there is none.
constexpr APIRET ERROR_ENVVAR_NOT_FOUND = 203;
APIRET DosScanEnv(const char* name, const char** value);

// Writes text (OEM bytes) in teletype mode to the terminal of the program's
// session: on Linux /dev/tty, converted to UTF-8; nothing when there is no
// terminal. Never standard output.
USHORT VioWrtTTY(const char* text, USHORT length, HVIO hvio);
