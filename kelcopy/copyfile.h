// kelcopy/copyfile.h - the file work of the slot copy helper: whole-file
// copies that never leave a partial file under the target's name, sums that
// tell whether a file changed, and the records kept under run/.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/prefix.h"
#include "platform/text.h"

struct FileSum {
  std::uint64_t size = 0;
  std::uint64_t sum = 0;  // FNV-1a over the content
};

// What a staging copied: the long file and the sum of the copy.
struct CopyRecord {
  HostPath longHost;
  FileSum copied;
};

// The file under run/<sub>/ that stands for the DOS path dos (upper-cased,
// with '\', '/', ':' and control characters as '_') plus suffix; makes
// run/<sub>. False when it cannot.
bool RunName(const char* sub, std::string_view dos, const char* suffix, HostPath& out);

bool SumFile(const char* path, FileSum* out);

// Copies src to dst through a temporary file (under run/tmp when that is on
// dst's file system, else beside dst) that is flushed and renamed over dst.
// The copy gets the permissions of modeFrom (nullptr: of src). False with
// errno set, dst untouched.
bool CopyFileAtomic(const char* src, const char* dst, const char* modeFrom);

// Renames, or copies and removes where the two lie on different file systems.
bool MoveFile(const char* from, const char* to);

bool WriteSmallFile(const char* path, std::string_view content);
bool ReadSmallFile(const char* path, Text<4095>& out);

bool WriteRecord(const char* path, const CopyRecord& rec);
bool ReadRecord(const char* path, CopyRecord* rec);

// Notes how the last write-back of a short path ended (run/outcomes/), for
// kelhub open --wait.
void WriteOutcome(std::string_view shortDos, std::string_view text);
