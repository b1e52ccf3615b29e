// platform/win16/winmsg.cpp - the message queue, the timers and the signals of the
// WIN-OS/2 stand-in.
//
// One queue for the process (the programs are single-threaded). Posted
// messages come out first, in order; then the quit message; then, only when
// nothing else waits, WM_TIMER, made as Windows makes it: a timer whose
// period has passed is ready, at most once however many periods went by, and
// its next period counts from its own rhythm, not from when the message was
// taken. Time and waiting go through the clock seam, so tests drive timers
// without sleeping.
//
// Signals come in as messages: SIGINT posts WM_CLOSE (the user's Close),
// SIGTERM and SIGHUP send WM_QUERYENDSESSION (the session ends; the process
// ends with 0 when every window agrees), SIGUSR1 sends WM_SYSCOMMAND with the
// about item. The handlers only note the signal and write a byte to a pipe
// that the waits watch; the loop does the rest.
//
// Wake-ups (SetWakeTimer): a window may ask for a WM_TIMER of its own id as
// soon as a watched file is written or a child process ends. The end of a
// child comes as SIGCHLD through the same pipe; the file watch is a second
// descriptor, and while it runs the loop waits on an epoll set of both. At
// most one wake-up message is pending: it is a flag, not a queue entry, so
// any number of events make one message and a full queue never loses one.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/host/clock.h"
#include "platform/host/hostlog.h"
#include "platform/win16/internal/winloop.h"
#include "platform/win16/internal/winreal.h"
#include "platform/win16/internal/winregistry.h"
#include "platform/win16/win16.h"
#include "platform/win16/winwake.h"

namespace {

constexpr int kQueueSize = 64;
constexpr int kMaxTimers = 16;
constexpr int kMaxWindowsToTell = 64;
constexpr WPARAM kAboutCommand = 199;  // the about item of the daemon's system menu

struct Timer {
  bool used = false;
  HWND hwnd = 0;
  UINT id = 0;
  UINT period = 0;
  TIMERPROC proc = nullptr;
  std::uint64_t due = 0;
};

// The window that asked for wake-ups (hwnd 0: none) and whether its message
// is pending.
struct WakeUp {
  HWND hwnd = 0;
  UINT id = 0;
  bool pending = false;
};

MSG gQueue[kQueueSize];
int gQueued = 0;
bool gQuit = false;
int gQuitCode = 0;
Timer gTimers[kMaxTimers];
UINT gNextFreeTimerId = 0;
WakeUp gWakeUp;

int gWakeRead = -1;
int gWakeWrite = -1;
int gWaitSet = -1;  // epoll over the pipe and the file watch; -1: not made yet
volatile sig_atomic_t gSigClose = 0;
volatile sig_atomic_t gSigChild = 0;
volatile sig_atomic_t gSigEndSession = 0;
volatile sig_atomic_t gSigAbout = 0;

std::uint64_t Now() { return CurrentClock().nowMs(); }

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(Now()); }

namespace {

bool Matches(HWND msgHwnd, UINT message, HWND hwnd, UINT first, UINT last) {
  if (hwnd != 0 && msgHwnd != hwnd) return false;
  if (first == 0 && last == 0) return true;
  return message >= first && message <= last;
}

void Fill(MSG* msg, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (msg == nullptr) return;
  msg->hwnd = hwnd;
  msg->message = message;
  msg->wParam = wParam;
  msg->lParam = lParam;
  msg->time = static_cast<DWORD>(Now());
  msg->pt = POINT{0, 0};
}

// The ready timer that matches the filter and has waited longest, or nullptr.
Timer* ReadyTimer(HWND hwnd, UINT first, UINT last, std::uint64_t now) {
  Timer* best = nullptr;
  for (auto& t : gTimers)
    if (t.used && t.due <= now && Matches(t.hwnd, WM_TIMER, hwnd, first, last) && (!best || t.due < best->due))
      best = &t;
  return best;
}

// When the next timer matching the filter becomes ready; UINT64_MAX: none.
std::uint64_t NextDue(HWND hwnd, UINT first, UINT last) {
  std::uint64_t next = UINT64_MAX;
  for (const auto& t : gTimers)
    if (t.used && Matches(t.hwnd, WM_TIMER, hwnd, first, last) && t.due < next) next = t.due;
  return next;
}

// Taking a timer's message: the periods that went by while the loop was busy
// collapse into this one message; the next one comes at the timer's next beat.
void Rearm(Timer& t, std::uint64_t now) {
  if (t.period == 0) {
    t.due = now;
    return;
  }
  t.due += static_cast<std::uint64_t>(t.period) * ((now - t.due) / t.period + 1);
}

bool TakeMessage(MSG* msg, HWND hwnd, UINT first, UINT last, bool remove) {
  for (int i = 0; i < gQueued; ++i) {
    if (!Matches(gQueue[i].hwnd, gQueue[i].message, hwnd, first, last)) continue;
    if (msg) *msg = gQueue[i];
    if (remove) {
      for (int j = i; j + 1 < gQueued; ++j) gQueue[j] = gQueue[j + 1];
      --gQueued;
    }
    return true;
  }
  if (gQuit && Matches(0, WM_QUIT, 0, first, last)) {
    Fill(msg, 0, WM_QUIT, static_cast<WPARAM>(gQuitCode), 0);
    if (remove) gQuit = false;
    return true;
  }
  std::uint64_t now = Now();
  if (Timer* t = ReadyTimer(hwnd, first, last, now)) {
    // lParam only marks a timer with a procedure: a pointer does not fit in
    // 32 bits here, so DispatchMessage finds the procedure in the table.
    Fill(msg, t->hwnd, WM_TIMER, t->id, t->proc ? 1 : 0);
    if (remove) Rearm(*t, now);
    return true;
  }
  if (gWakeUp.pending && Matches(gWakeUp.hwnd, WM_TIMER, hwnd, first, last)) {
    Fill(msg, gWakeUp.hwnd, WM_TIMER, gWakeUp.id, 0);
    if (remove) gWakeUp.pending = false;
    return true;
  }
  return false;
}

bool AnyWaiting() { return gQueued > 0 || gQuit || ReadyTimer(0, 0, 0, Now()) != nullptr || gWakeUp.pending; }

void OnSignal(int sig) {
  int saved = errno;
  if (sig == SIGINT)
    gSigClose = 1;
  else if (sig == SIGUSR1)
    gSigAbout = 1;
  else if (sig == SIGCHLD)
    gSigChild = 1;
  else
    gSigEndSession = 1;
  if (gWakeWrite >= 0) {
    char c = 0;
    ssize_t r = write(gWakeWrite, &c, 1);  // a full pipe already wakes the loop
    (void)r;
  }
  errno = saved;
}

void DrainWake() {
  if (gWakeRead < 0) return;
  char buf[64];
  while (read(gWakeRead, buf, sizeof buf) > 0) {
  }
}

// Windows asks every top-level window whether the session may end; when all
// agree it tells them it ends, and the process goes with the session.
void EndSession() {
  HWND windows[kMaxWindowsToTell];
  int n = TopLevelWindows(windows, kMaxWindowsToTell);
  bool agreed = true;
  for (int i = 0; i < n && agreed; ++i)
    if (IsWindow(windows[i]) && SendMessage(windows[i], WM_QUERYENDSESSION, 0, 0) == 0) agreed = false;
  for (int i = 0; i < n; ++i)
    if (IsWindow(windows[i])) SendMessage(windows[i], WM_ENDSESSION, agreed ? 1 : 0, 0);
  if (!agreed) return;
  RegistryRemoveAllOwn();
  std::fflush(nullptr);
  std::exit(0);
}

// Notes a wake-up from the events that came since the last look.
void CollectWakeUps() {
  bool child = gSigChild != 0;
  gSigChild = 0;
  bool file = WatchSawChange();
  if (gWakeUp.hwnd != 0 && (child || file)) gWakeUp.pending = true;
}

// Turns the signals that came since the last look into messages.
void HandleSignals() {
  DrainWake();
  CollectWakeUps();
  if (gSigClose) {
    gSigClose = 0;
    HWND windows[kMaxWindowsToTell];
    int n = TopLevelWindows(windows, kMaxWindowsToTell);
    for (int i = 0; i < n; ++i)
      if (!PostMessage(windows[i], WM_CLOSE, 0, 0)) gSigClose = 1;  // queue full: again at the next look
    // Without a window there is nothing to close: the Ctrl-C still ends the
    // loop, as a user expects.
    if (n == 0) PostQuitMessage(0);
  }
  if (gSigAbout) {
    gSigAbout = 0;
    HWND windows[kMaxWindowsToTell];
    int n = TopLevelWindows(windows, kMaxWindowsToTell);
    for (int i = 0; i < n; ++i)
      if (IsWindow(windows[i])) SendMessage(windows[i], WM_SYSCOMMAND, kAboutCommand, 0);
  }
  if (gSigEndSession) {
    gSigEndSession = 0;
    EndSession();
  }
}

// Before each wait the programs that ended meanwhile are reaped, so an idle
// daemon leaves no zombie of its last write-back behind.
void Wait(std::uint64_t deadline) {
  ReapEndedPrograms();
  CurrentClock().waitUntil(deadline, WatchDescriptor() >= 0 && gWaitSet >= 0 ? gWaitSet : gWakeRead);
}

bool MakeWakePipe() {
  if (gWakeRead >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  gWakeRead = fds[0];
  gWakeWrite = fds[1];
  return true;
}

bool Catch(std::initializer_list<int> signals, int flags) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  for (int sig : signals)
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  return true;
}

// Puts the file watch into the set the loop waits on, beside the pipe.
bool WaitOnWatch() {
  if (gWaitSet < 0) {
    gWaitSet = epoll_create1(EPOLL_CLOEXEC);
    if (gWaitSet < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = gWakeRead;
    if (epoll_ctl(gWaitSet, EPOLL_CTL_ADD, gWakeRead, &ev) != 0) {
      int err = errno;
      if (close(gWaitSet) != 0) LogF("wake-ups: cannot close the wait set: %s", std::strerror(errno));
      gWaitSet = -1;
      errno = err;
      return false;
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = WatchDescriptor();
  // The set forgets a watch by itself once its descriptor is closed.
  return epoll_ctl(gWaitSet, EPOLL_CTL_ADD, WatchDescriptor(), &ev) == 0;
}

void StopWakeUps() {
  gWakeUp = WakeUp{};
  WatchStop();
}

}  // namespace

BOOL GetMessage(MSG* msg, HWND hwnd, UINT first, UINT last) {
  MSG local{};
  MSG* out = msg ? msg : &local;
  for (;;) {
    HandleSignals();
    if (TakeMessage(out, hwnd, first, last, true)) return out->message == WM_QUIT ? FALSE : TRUE;
    Wait(NextDue(hwnd, first, last));
  }
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove) {
  HandleSignals();
  return TakeMessage(msg, hwnd, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// No keyboard reaches the layer, so there is nothing to translate.
BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LONG DispatchMessage(const MSG* msg) {
  if (msg == nullptr) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    for (const auto& t : gTimers) {
      if (t.used && t.hwnd == msg->hwnd && t.id == msg->wParam && t.proc) {
        t.proc(msg->hwnd, WM_TIMER, t.id, msg->time);
        return 0;
      }
    }
    return 0;
  }
  return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WaitMessage() {
  for (;;) {
    HandleSignals();
    if (AnyWaiting()) return;
    Wait(NextDue(0, 0, 0));
  }
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd != 0 && !IsWindow(hwnd)) return FALSE;
  if (gQueued == kQueueSize) return FALSE;  // as Windows 3.1: a full queue refuses
  Fill(&gQueue[gQueued++], hwnd, msg, wParam, lParam);
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  gQuit = true;
  gQuitCode = exitCode;
}

UINT SetTimer(HWND hwnd, UINT id, UINT elapse, TIMERPROC proc) {
  if (hwnd != 0 && !IsWindow(hwnd)) return 0;
  Timer* slot = nullptr;
  if (hwnd != 0) {
    for (auto& t : gTimers)
      if (t.used && t.hwnd == hwnd && t.id == id) slot = &t;  // set again: new period, counted from now
  }
  if (slot == nullptr) {
    for (auto& t : gTimers)
      if (!t.used) {
        slot = &t;
        break;
      }
  }
  if (slot == nullptr) return 0;
  if (hwnd == 0) {
    // A timer without a window gets an identifier of the layer's choosing.
    bool taken = true;
    for (int tries = 0; taken && tries < 0x10000; ++tries) {
      gNextFreeTimerId = static_cast<UINT>(gNextFreeTimerId + 1);
      if (gNextFreeTimerId == 0) continue;
      taken = false;
      for (const auto& t : gTimers)
        if (t.used && t.hwnd == 0 && t.id == gNextFreeTimerId) taken = true;
    }
    id = gNextFreeTimerId;
  }
  slot->used = true;
  slot->hwnd = hwnd;
  slot->id = id;
  slot->period = elapse;
  slot->proc = proc;
  slot->due = Now() + elapse;
  return hwnd == 0 ? id : (id != 0 ? id : 1);
}

BOOL KillTimer(HWND hwnd, UINT id) {
  if (gWakeUp.hwnd != 0 && gWakeUp.hwnd == hwnd && gWakeUp.id == id) {
    StopWakeUps();
    return TRUE;
  }
  for (auto& t : gTimers) {
    if (t.used && t.hwnd == hwnd && t.id == id) {
      t = Timer{};
      return TRUE;
    }
  }
  return FALSE;
}

// --- the layer's own ------------------------------------------------------------

void KillWindowTimers(HWND hwnd) {
  for (auto& t : gTimers)
    if (t.used && t.hwnd == hwnd) t = Timer{};
  if (gWakeUp.hwnd == hwnd) StopWakeUps();
}

void ResetMessageQueue() {
  gQueued = 0;
  gQuit = false;
  gQuitCode = 0;
  for (auto& t : gTimers) t = Timer{};
  gNextFreeTimerId = 0;
  StopWakeUps();
  gSigClose = 0;
  gSigEndSession = 0;
  gSigAbout = 0;
  gSigChild = 0;
  DrainWake();
}

bool InstallMessageSignals() { return MakeWakePipe() && Catch({SIGINT, SIGTERM, SIGHUP, SIGUSR1}, SA_RESTART); }

BOOL SetWakeTimer(HWND hwnd, UINT id, LPCSTR file) {
  if (hwnd == 0 || !IsWindow(hwnd)) return FALSE;
  StopWakeUps();
  gWakeUp.hwnd = hwnd;
  gWakeUp.id = id;
  bool all = true;
  // A child's end comes as SIGCHLD (stops and continues do not count).
  if (!MakeWakePipe() || !Catch({SIGCHLD}, SA_RESTART | SA_NOCLDSTOP)) {
    LogF("wake-ups: cannot hear of ended programs: %s", std::strerror(errno));
    all = false;
  }
  if (!WatchStart(file)) all = false;
  if (WatchDescriptor() >= 0 && !WaitOnWatch()) {
    LogF("wake-ups: cannot wait on the file watch: %s", std::strerror(errno));
    WatchStop();
    all = false;
  }
  return all ? TRUE : FALSE;
}
