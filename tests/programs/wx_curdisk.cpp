// tests/programs/wx_curdisk.cpp - prints the DOS current drive (0 = A) that
// the layer works out at start, as a decimal number and a line break.
#include <cstdio>

#include "platform/win16/win16.h"

int main() {
  std::printf("%u\n", static_cast<unsigned>(DosCurrentDisk()));
  return 0;
}
