// fuzz/profile_read_fuzz.cpp - GetPrivateProfileString over arbitrary file
// bytes, names and buffer sizes: never reads or writes outside the buffer,
// always ends the text with a zero, answers a length that fits.
//
// Input: a buffer size byte, a section length byte, a key length byte (255:
// no key, the list of key names), the section, the key, then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_prefix.h"
#include "platform/win16/win16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int bufSize = data[0];
  size_t sectionLen = data[1];
  size_t keyLen = data[2] == 255 ? 0 : data[2];
  bool noKey = data[2] == 255;
  data += 3;
  size -= 3;
  if (sectionLen + keyLen > size) return 0;
  std::string section(reinterpret_cast<const char*>(data), sectionLen);
  std::string key(reinterpret_cast<const char*>(data + sectionLen), keyLen);
  FuzzPutFile("FUZZ.INI", data + sectionLen + keyLen, size - sectionLen - keyLen);

  // Exactly bufSize bytes on the heap, so a write past them is caught.
  std::unique_ptr<char[]> buf(new char[bufSize > 0 ? bufSize : 1]);
  std::memset(buf.get(), '#', bufSize > 0 ? bufSize : 1);
  int n =
      GetPrivateProfileString(section.c_str(), noKey ? nullptr : key.c_str(), "dflt", buf.get(), bufSize, "FUZZ.INI");
  if (bufSize == 0) {
    if (n != 0 || buf[0] != '#') abort();
    return 0;
  }
  if (n < 0 || n >= bufSize) abort();
  if (buf[n] != '\0') abort();
  return 0;
}
