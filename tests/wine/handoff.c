/* tests/wine/handoff.c - a Windows console program that hands its file on,
 * for the tests that serve requests with real Windows programs under Wine.
 *
 *   HANDOFF.EXE FILE
 *
 * Starts itself again, detached (a process of its own, no console), as
 * HANDOFF.EXE /LATER FILE and ends at once with 0 (1 when the start
 * failed). The detached process waits 2 s, appends the line "written
 * later" and CR LF to FILE and ends. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  char self[MAX_PATH];
  char cmd[3 * MAX_PATH];
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  if (argc == 3 && strcmp(argv[1], "/LATER") == 0) {
    FILE* f;
    int ok;
    Sleep(2000);
    f = fopen(argv[2], "ab");
    if (!f) return 1;
    ok = fputs("written later\r\n", f) >= 0;
    if (fclose(f) != 0) ok = 0;
    return ok ? 0 : 1;
  }
  if (argc != 2) return 1;
  if (GetModuleFileNameA(NULL, self, sizeof self) == 0) return 1;
  if (snprintf(cmd, sizeof cmd, "\"%s\" /LATER \"%s\"", self, argv[1]) >= (int)sizeof cmd) return 1;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(NULL, cmd, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL, &si, &pi)) return 1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  fprintf(stderr, "handed %s on\n", argv[1]);
  return 0;
}
