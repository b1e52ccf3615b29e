// platform/win16/oemtoansi.cpp - OemToAnsi: OEM text (code page 850, or 437 by
// KELHUB_OEMCP) to Windows-1252, byte for byte by the code page table.
//
// The text keeps its length: a character that 1252 lacks becomes the table's
// stand-in byte. src and dst may be the same buffer (each byte is read before
// it is written).
#include "platform/host/codepage.h"
#include "platform/win16/win16.h"

void OemToAnsi(LPCSTR src, LPSTR dst) {
  if (!src || !dst) return;
  const CodePage oem = OemCodePage();
  std::size_t i = 0;
  for (; src[i] != '\0'; ++i) dst[i] = static_cast<char>(OemToAnsiByte(oem, static_cast<unsigned char>(src[i])));
  dst[i] = '\0';
}
