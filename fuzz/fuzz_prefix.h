// fuzz/fuzz_prefix.h - a throwaway prefix for fuzz targets that need real
// files: made once per run under /tmp, with drive C: and its Windows
// directory, and named in KELHUB_PREFIX.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/host/prefix.h"

// The root of the fuzz prefix, removed when the run ends.
inline std::string& FuzzRoot() {
  static std::string root;
  return root;
}

// The Windows directory of the fuzz prefix (made on the first call).
inline const std::string& FuzzWindowsDir() {
  static std::string windows = [] {
    char tmpl[] = "/tmp/kelfuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string root = tmpl;
    FuzzRoot() = root;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(FuzzRoot(), ec);
    });
    if (mkdir((root + "/drive_c").c_str(), 0755) != 0 || mkdir((root + "/drive_c/windows").c_str(), 0755) != 0 ||
        mkdir((root + "/dosdevices").c_str(), 0755) != 0 ||
        symlink("../drive_c", (root + "/dosdevices/c:").c_str()) != 0)
      abort();
    setenv("KELHUB_PREFIX", root.c_str(), 1);
    ResetPrefixCache();
    return root + "/drive_c/windows";
  }();
  return windows;
}

// Replaces the content of file name in the fuzz Windows directory.
inline void FuzzPutFile(const char* name, const unsigned char* data, size_t size) {
  std::string path = FuzzWindowsDir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

inline std::string FuzzGetFile(const char* name) {
  std::string path = FuzzWindowsDir() + "/" + name;
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}
