/* tests/wine/appendline.c - a Windows console program for the tests that
 * serve requests with real Windows programs under Wine.
 *
 *   APPENDLN.EXE FILE
 *
 * Appends the line "written by a console program" and CR LF to FILE, says
 * so on standard error, and ends with 0, or 1 when anything failed. */
#include <stdio.h>

int main(int argc, char** argv) {
  FILE* f;
  int ok;
  if (argc < 2) return 1;
  f = fopen(argv[1], "ab");
  if (!f) return 1;
  ok = fputs("written by a console program\r\n", f) >= 0;
  if (fclose(f) != 0) ok = 0;
  fprintf(stderr, "appended a line to %s\n", argv[1]);
  return ok ? 0 : 1;
}
