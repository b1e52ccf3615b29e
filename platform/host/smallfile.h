// platform/host/smallfile.h - small files written whole: a temporary file
// beside the file, written to the end, flushed unless it only tells running
// processes something, and renamed over the file, so a reader sees the old
// content or the new, never a torn one. All file calls go through the file
// seam.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "platform/host/text.h"

// Writes all of buf, going on after short writes and interruptions. False
// with errno set.
bool WriteAll(int fd, const char* buf, std::size_t n);

// Ends the writing of the new file path through fd: closes fd and, when
// written is false or the close fails, removes path. Answers whether all
// went well; errno then tells the first failure.
bool CloseWritten(int fd, bool written, const char* path);

// Whether a small file must outlast a crash of the machine (flushed before it
// replaces the old one) or only tells running processes something.
enum class Durability { Flushed, Volatile };

struct SmallFileWay {
  Durability durability = Durability::Flushed;
  mode_t mode = 0644;     // of a new file (less the umask)
  bool noFollow = false;  // never through a symbolic link at the temporary name
};

// Replaces path whole through the temporary file tmp (which must not be in
// use): written, flushed as way says, renamed over path. On failure tmp is
// removed. False with errno set.
bool WriteSmallFileVia(const char* tmp, const char* path, std::string_view content, const SmallFileWay& way);
// The same through a temporary file "PATH.PID.N.new" (the sweep of run/
// knows the name).
bool WriteSmallFile(const char* path, std::string_view content, Durability durability = Durability::Flushed);
// Makes path with content unless it exists (first writer wins: EEXIST
// then), through a flushed temporary file linked to its name.
bool WriteSmallFileOnce(const char* path, std::string_view content);
// Reads a file of at most 4095 bytes. False when missing (errno ENOENT),
// unreadable (the error) or larger (EFBIG).
bool ReadSmallFile(const char* path, Text<4095>& out);
// The value of "key=" in a file of key=value lines (the first such line).
bool KeyValue(std::string_view content, std::string_view key, std::string_view* value);
