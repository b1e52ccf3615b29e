// daemon/daemon.h - the daemon's slot records and its operations.
//
// All state is fixed static storage that lives as long as the daemon: the
// nine slot records, indexed 1 to 9 (index 0 unused), and the daemon-wide
// values. Text fields are zero-terminated strings in fixed buffers; a width
// includes the terminating zero.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/request.h"
#include "platform/host/text.h"
#include "platform/win16/win16.h"

struct SlotState {
  char request[256];      // the slot key's value as last read
  char lastRequest[256];  // the value last acted on
  char longPath[128];     // long path of the staged request
  char shortPath[64];     // one blank, then the short path
  char appCommand[128];   // ANSI program command; empty while nothing is staged
  UINT appInstance;       // WinExec's result; 0: no start outstanding
  char watchClass[32];    // "123WParent", "VISIOA" or empty
  char ticket[41];        // the staged request's ticket in the request journal
  DWORD stagedAtMs;  // GetTickCount() when it was staged
};

extern SlotState slotTable[10];  // slots 1 to 9
extern BOOL autoClose;           // 1: close when idleTicks runs out
extern std::int16_t idleTicks;   // idle ticks left
extern char commandBuffer[512];  // staging and write-back commands

// Stages the request of slot (1 to 9); splits request in place. Always 0.
UINT StageRequest(char* request, UINT slot);
// 1 when the slot's program has ended and the write-back has been issued.
int CompleteRequest(UINT instance, LPCSTR key);
// Ends the request of a slot whose staging failed: frees its key, forgets
// its program and has the copy helper clean up after it.
void AbandonRequest(UINT slot);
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
