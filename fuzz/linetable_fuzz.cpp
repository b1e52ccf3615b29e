// Fuzz target: the line table loads and saves any bytes without crashing or
// overrunning a text; the saved file keeps the lines from the first blank
// line on as they were; and a second load-save of its own output changes
// nothing. Inputs the table refuses (too many lines, too long a line) end
// the program by design, so they are passed over here.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/fileseam.h"
#include "slotfile/linetable.h"

namespace {

// Skips fsync: the fuzzer runs many cycles and the disk does not matter.
FileSeam gSeam;

void WriteInput(std::string_view bytes) {
  int fd = open("kelhub.ini", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

std::string ReadBack() {
  std::string s;
  int fd = open("kelhub.ini", O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// The input as loading sees it, found here independently of the table: the
// number of lines, the longest, where the first blank line begins (the kept
// part) and where the data ends (a Ctrl-Z or the end). A CR ends a line, an LF
// behind it belongs to the line end.
struct Scan {
  std::size_t lines = 0, longest = 0, keptStart = std::string_view::npos, end = 0;
};

Scan ScanInput(std::string_view in) {
  Scan sc;
  std::size_t lineStart = 0, len = 0;
  bool atStart = true, afterCR = false, blank = true;
  auto endLine = [&] {
    if (blank && sc.keptStart == std::string_view::npos) sc.keptStart = lineStart;
  };
  std::size_t i = 0;
  for (; i < in.size() && in[i] != 0x1A; ++i) {
    char c = in[i];
    if (afterCR && c == '\n') {
      afterCR = false;
      continue;
    }
    afterCR = false;
    if (atStart) {
      ++sc.lines;
      lineStart = i;
      len = 0;
      blank = true;
      atStart = false;
    }
    if (c == '\r') {
      endLine();
      atStart = afterCR = true;
      continue;
    }
    if (static_cast<unsigned char>(c) > 32) blank = false;
    if (++len > sc.longest) sc.longest = len;
  }
  if (!atStart) endLine();
  sc.end = i;
  return sc;
}

void Cycle(bool change) {
  clearTable();
  loadTable("kelhub.ini");
  if (change) {
    keyValue("App1", "/L");
    keyValue("App2", "C:\\P.EXE f.txt");
  }
  saveTable();
  clearTable();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/linetable_fuzz.XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) std::abort();
  gSeam = PosixFileSeam();
  gSeam.fsync = [](int) { return 0; };
  InstallFileSeam(&gSeam);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Scan sc = ScanInput(in);
  // Room to spare: a line may grow by "=" or by the value set below.
  if (sc.lines + 2 > kMaxLines || sc.longest + 30 > kMaxLine) return 0;
  for (bool change : {false, true}) {
    WriteInput(in);
    Cycle(change);
    std::string first = ReadBack();
    // The kept part (from the first blank line on) comes back at the end as
    // it was, behind rows that each end with CR LF.
    std::string_view kept;
    if (sc.keptStart != std::string_view::npos) kept = in.substr(sc.keptStart, sc.end - sc.keptStart);
    if (first.size() < kept.size() || std::string_view(first).substr(first.size() - kept.size()) != kept) std::abort();
    std::string_view rows = std::string_view(first).substr(0, first.size() - kept.size());
    if (!rows.empty() && rows.substr(rows.size() - 2) != "\r\n") std::abort();
    if (rows.find('\x1a') != std::string_view::npos) std::abort();  // a Ctrl-Z ends loading
    // A second cycle over its own output changes nothing.
    Cycle(false);
    if (ReadBack() != first) std::abort();
  }
  return 0;
}
