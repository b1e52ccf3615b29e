// daemon/shell.cpp - the daemon shell: the program's entry, its window class
// and always-minimised window, the changed system menu with the about box,
// the polling timer set up from the slot file's "Pause", the idle countdown
// from "DmnTimeout", the wake-ups, the message loop and the two ways the
// daemon ends. The work itself is PollTick, run for every timer message and
// every wake-up.
#include "daemon/shell.h"

#include <cstdio>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "platform/win16/winwake.h"

namespace {

constexpr char kClassName[] = "KELHubClass";
// "KEL-Dämon" in the ANSI character set.
constexpr char kTitle[] =
    "KEL-D\xE4"
    "mon";
constexpr char kAboutText[] =
    "KEL-D\xE4"
    "mon f\xFC"
    "r WIN-OS/2 V 1.5"
    "\r"
    "Nutzung langer Dateinamen unter WIN-OS/2";
constexpr UINT kTimerId = 1;
constexpr UINT kWakeId = 2;  // the wake-ups' WM_TIMER: a tick that the idle countdown does not count
constexpr UINT kAboutCommand = 199;
constexpr std::int16_t kHighest = 32767;
constexpr std::int16_t kLowest = -32768;

constexpr char kUsage[] =
    "Usage: keldmn [/N]\n"
    "The Kel-Hub daemon: polls the slot file KELHUB.INI in the Windows directory,\n"
    "stages every new request, starts its Windows program on the short copy and\n"
    "has the copy written back when the program has ended.\n"
    "  /N, /n  run until closed; otherwise the daemon closes itself after\n"
    "          DmnTimeout ticks in which all nine slots were empty.\n"
    "Settings in section [Kel-Hub]: Pause (seconds between polls, read once at\n"
    "start), DmnTimeout (idle ticks before closing). Besides its polls the daemon\n"
    "looks at once when the slot file changes, a program it started ends or a\n"
    "copy is done; those looks do not count toward DmnTimeout.\n"
    "Exit status: 0 when closed, 255 (-1) when a daemon already runs, 1 when its\n"
    "window or timer cannot be made.\n";

// Why the start failed, for the message on standard error; set where the
// failure is seen (the class, or the timer during window creation).
const char* startFailure = nullptr;

// Reads a setting of the slot file into area (128 bytes) and converts it.
std::int16_t ReadSetting(const char* key) {
  char area[128];
  // A missing file, section or key, or a read that fails, counts as empty.
  area[0] = '\0';
  GetPrivateProfileString(kSlotSection, key, nullptr, area, sizeof area, kSlotFile);
  area[sizeof area - 1] = '\0';
  return SettingNumber(area);
}

LRESULT OnCreate(HWND hwnd) {
  const UINT period = TimerPeriod(ReadSetting("Pause"));
  if (SetTimer(hwnd, kTimerId, period, nullptr) == 0) {
    // Without the timer no tick would ever run: refuse the window.
    startFailure = "cannot start the polling timer";
    return -1;
  }
  idleTicks = ReadSetting("DmnTimeout");
  // A tick at once when the slot file changes, a started program ends or a
  // staging's copy is done. Without them (the layer has logged why) the
  // timer serves alone, as before.
  SetWakeTimer(hwnd, kWakeId, kSlotFile);
  return 0;
}

void Fail(const char* what) { std::fprintf(stderr, "keldmn: %s\n", what); }

}  // namespace

std::int16_t SettingNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate the magnitude, held at 32768 so it cannot overflow.
  std::int32_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > 32768) magnitude = 32768;
  }
  if (negative) return magnitude >= 32768 ? kLowest : static_cast<std::int16_t>(-magnitude);
  return magnitude > kHighest ? kHighest : static_cast<std::int16_t>(magnitude);
}

UINT TimerPeriod(std::int16_t pause) {
  // Unsigned arithmetic taken modulo 2^16, as the 16-bit original computed it.
  const std::uint32_t wide = static_cast<std::uint32_t>(static_cast<UINT>(pause)) * 1000u + 100u;
  return static_cast<UINT>(wide & 0xFFFFu);
}

void RegisterDaemonClass(HINSTANCE instance) {
  WNDCLASS wc{};
  wc.style = 0;
  wc.lpfnWndProc = DaemonWindowProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = instance;
  wc.hIcon = LoadIcon(instance, "DMNICON");
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = kClassName;
  if (RegisterClass(&wc) == 0) startFailure = "cannot register the window class KELHubClass";
}

LRESULT DaemonWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      return OnCreate(hwnd);
    case WM_TIMER:
      PollTick(hwnd, wParam == kTimerId ? TickCause::Timer : TickCause::WakeUp);
      return 0;
    case WM_SYSCOMMAND:
      if (wParam == kAboutCommand) MessageBox(0, kAboutText, kTitle, MB_OK | MB_ICONINFORMATION);
      return DefWindowProc(hwnd, msg, wParam, lParam);
    case WM_CLOSE:
      KillTimer(hwnd, kTimerId);
      KillTimer(hwnd, kWakeId);
      KillTimer(hwnd, kWatchTimerId);
      DestroyWindow(hwnd);
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      KillTimer(hwnd, kTimerId);
      KillTimer(hwnd, kWakeId);
      KillTimer(hwnd, kWatchTimerId);
      DestroyWindow(hwnd);
      return 1;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

int WinMain(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int /*show*/) {
  const char* line = cmdLine ? cmdLine : "";
  // The entry hands a lone --help over before it takes any lock.
  if (lstrcmp(line, "--help") == 0) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // 1. A copy of the daemon runs already: leave it alone.
  if (prevInstance != 0) return -1;

  // 2, 3. Class and window; the window's creation starts the timer and sets
  //    the idle countdown.
  startFailure = nullptr;
  RegisterDaemonClass(instance);
  if (startFailure) {
    Fail(startFailure);
    return 1;
  }
  const HWND hwnd = CreateWindow(kClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 0, 0, instance, nullptr);
  if (hwnd == 0) {
    Fail(startFailure ? startFailure : "cannot create the daemon window");
    return 1;
  }

  // 4. The system menu, changed by position: "Produktinformation" in place
  //    of Restore; Maximize, Minimize and Size removed.
  const HMENU menu = GetSystemMenu(hwnd, FALSE);
  ModifyMenu(menu, 0, MF_BYPOSITION | MF_STRING, kAboutCommand, "Produktinformation");
  DeleteMenu(menu, 4, MF_BYPOSITION);
  DeleteMenu(menu, 3, MF_BYPOSITION);
  DeleteMenu(menu, 2, MF_BYPOSITION);

  // 5. Always minimised, whatever show mode was passed.
  ShowWindow(hwnd, SW_MINIMIZE);

  // 6. "/N" or "/n" as the whole command line keeps the daemon running.
  autoClose = (lstrcmp(line, "/N") == 0 || lstrcmp(line, "/n") == 0) ? FALSE : TRUE;

  // What a daemon that was stopped left in flight is taken over: the
  // write-backs it issued are watched from now on; its requests, still in
  // their slots, are taken over as the first tick reads them.
  TakeOverWriteBacks();

  // 7. The message loop, until WM_QUIT.
  MSG msg{};
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    WaitMessage();
  }
  return static_cast<int>(msg.wParam);
}
