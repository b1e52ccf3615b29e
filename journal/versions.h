// journal/versions.h - a long file's version from before its last
// write-back, kept so that kelhub undo can bring it back (and, once more,
// the edit): a note per long file in run/versions/, naming where the
// content lies and how the long file looked once written.
#pragma once

#include <cstdint>
#include <string_view>

#include "journal/journal.h"

// Versions larger than this are not kept.
inline constexpr std::uint64_t kVersionMaxBytes = 1ull << 30;

struct Version {
  Ticket ticket;      // the request whose write-back it was
  HostPath longHost;  // the long file
  HostPath data;      // the content the long file held before (after an undo: the edit)
  FileStamp after;    // the long file as the write-back or the last undo left it
  bool undone = false;
};

// run/versions/NAME: the note of longHost (NAME from its sum). False when
// the name cannot be made.
bool VersionNoteOf(std::string_view longHost, HostPath& out);
// Writes the note of v.longHost, flushed; removes the content an earlier
// note named when it lies elsewhere.
bool WriteVersion(const Version& v);
// False with errno ENOENT when there is none, EINVAL when it is torn.
bool ReadVersion(std::string_view longHost, Version* v);
// Reads the note at note (a file of run/versions/), whichever file it names.
bool ReadVersionNote(const char* note, Version* v);
// Removes the note of longHost and the content it names.
void ForgetVersion(std::string_view longHost);
