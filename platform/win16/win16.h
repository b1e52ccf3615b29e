// platform/win16/win16.h - the Windows 3.1 calls that the daemon makes, as WIN-OS/2
// provides them, under their Windows names with Windows' argument order and
// constants. Texts are single bytes of the Windows (ANSI, 1252) character set
// unless a call says otherwise.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint16_t;  // 16 bits, as in Windows 3.1
using BOOL = int;
using LONG = std::int32_t;
using WPARAM = std::uint16_t;
using LPARAM = std::int32_t;
using LRESULT = std::int32_t;
using LPSTR = char*;
using LPCSTR = const char*;
using HANDLE = std::uintptr_t;
using HINSTANCE = std::uint16_t;  // handles of the layer's own tables
using HWND = std::uint16_t;
using HMENU = std::uint16_t;
using HICON = std::uint16_t;
using HCURSOR = std::uint16_t;
using HBRUSH = std::uint16_t;
using HFILE = std::uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr HFILE HFILE_ERROR = 0xFFFFFFFFu;

// --- Profile files (platform/win16/profile.cpp) ------------------------------------
// A bare file name means the Windows directory of the prefix; the name maps to
// a host file by Windows-1252. def may be nullptr (the empty text).
int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file);
BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file);

// --- Character sets ----------------------------------------------------------
// OEM (850 or 437, KELHUB_OEMCP) to 1252, byte for byte, same length; src and
// dst may be the same.
void OemToAnsi(LPCSTR src, LPSTR dst);

// --- Programs ------------------------------------------------------------------
constexpr UINT SW_HIDE = 0;
constexpr UINT SW_SHOWNORMAL = 1;
constexpr UINT SW_NORMAL = 1;
constexpr UINT SW_SHOWMINIMIZED = 2;
constexpr UINT SW_SHOWMAXIMIZED = 3;
constexpr UINT SW_MINIMIZE = 6;
constexpr UINT SW_SHOW = 5;
constexpr UINT SW_RESTORE = 9;

// Starts a program: an instance handle (32 or more), or 0 (no process), 2
// (file not found), 3 (path not found), 11 (cannot be run: no Wine for a DOS
// or Windows program, ...), kUnknownExeType (a file of no program format the
// system runs: a script without its #! line, say).
constexpr UINT kUnknownExeType = 14;
UINT WinExec(LPCSTR cmdLine, UINT show);
// 1 while the process behind a handle lives, 0 once it has ended or for any
// value that is not a live handle.
int GetModuleUsage(HINSTANCE instance);

// --- Files -------------------------------------------------------------------
constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_EXIST = 0x4000;
struct OFSTRUCT {
  BYTE cBytes;
  BYTE fFixedDisk;
  UINT nErrCode;
  BYTE reserved[4];
  char szPathName[128];
};
// With OF_EXIST: a value other than HFILE_ERROR when the DOS path names an
// existing file (through the drive map), else HFILE_ERROR.
HFILE OpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style);

// --- Windows, classes, menus ---------------------------------------------------
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct POINT {
  int x, y;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;

constexpr UINT SC_SIZE = 0xF000;
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_RESTORE = 0xF120;
constexpr UINT SC_TASKLIST = 0xF130;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr int CW_USEDEFAULT = static_cast<std::int16_t>(0x8000);

constexpr int COLOR_WINDOW = 5;
// Resource names given by number (MAKEINTRESOURCE).
inline LPCSTR MakeIntResource(WORD id) { return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id)); }
inline LPCSTR const IDC_ARROW = MakeIntResource(32512);
inline LPCSTR const IDI_APPLICATION = MakeIntResource(32512);

constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_SEPARATOR = 0x0800;

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr int IDOK = 1;

// Class atom, or 0 when it cannot be registered (no class name, a class of
// that name already registered by this process, the table full).
WORD RegisterClass(const WNDCLASS* wc);
HICON LoadIcon(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);
// Sends WM_CREATE to the window procedure during the call; a top-level window
// (no parent) is entered in the window registry so FindWindow of another
// process sees it. 0 when it cannot be made (unknown class; WM_CREATE
// answered -1; the registry entry could not be written).
HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width, int height, HWND parent,
                  HMENU menu, HINSTANCE instance, void* param);
BOOL ShowWindow(HWND hwnd, int show);
// Sends WM_DESTROY and removes the window (and its registry entry).
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// Finds a top-level window of the class (any process), title nullptr for any.
HWND FindWindow(LPCSTR className, LPCSTR windowName);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

HMENU GetSystemMenu(HWND hwnd, BOOL revert);
BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT newId, LPCSTR newItem);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);  // 0 for a separator, 0xFFFF none
int GetMenuString(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);

// --- Messages and timers -----------------------------------------------------------
BOOL GetMessage(MSG* msg, HWND hwnd, UINT first, UINT last);
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LONG DispatchMessage(const MSG* msg);
void WaitMessage();
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
using TIMERPROC = void (*)(HWND, UINT, UINT, DWORD);
// The period is an unsigned 16-bit number of milliseconds. 0 on failure.
UINT SetTimer(HWND hwnd, UINT id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT id);
// Milliseconds since the session started, wrapping round after 49.7 days:
// differences taken as DWORD stay right across the wrap.
DWORD GetTickCount();

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// --- Texts -------------------------------------------------------------------------
int lstrcmp(LPCSTR a, LPCSTR b);
LPSTR lstrcpy(LPSTR dst, LPCSTR src);
int lstrlen(LPCSTR s);

// --- DOS services inside WIN-OS/2 ----------------------------------------------------
// Select disk (int 21h function 0Eh): 0 = A. A number that names no drive
// leaves the current drive.
void DosSelectDisk(BYTE drive);
// Change directory (int 21h function 3Bh) on the current drive; "\" makes the
// root of the current drive the process's current directory. 0 or a DOS error.
UINT DosChangeDir(LPCSTR path);
// The current drive, 0 = A.
BYTE DosCurrentDisk();

// --- The program's entry ---------------------------------------------------------------
// Defined by the Windows program; the layer's main() calls it with this
// instance, the previous instance (non-zero while another daemon of the
// prefix runs), the command line (the text after the program name) and the
// show mode. Its result is the exit status.
int WinMain(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int show);
