// platform/win16/profile.h - what the profile layer found of a file as a whole the
// last time GetPrivateProfileString read it.
//
// GetPrivateProfileString answers its default both for a key that is not
// there and for a file that cannot be read at all; a caller that must tell
// the two apart (the daemon: an unreadable slot file is not an empty one)
// asks here after its reads.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/host/prefix.h"
#include "platform/host/text.h"
#include "platform/win16/win16.h"

enum class ProfileFile : unsigned char {
  NotRead,     // no read of this file name yet
  Readable,    // read whole (the values come from it)
  Missing,     // no such file
  NotRegular,  // a FIFO, directory, device or socket: never read
  TooLarge,    // larger than the layer handles: never read
  Unreadable,  // stat, open or read failed (a loop of links included)
  BadName,     // the name maps to no host file
};

struct ProfileFileState {
  ProfileFile status = ProfileFile::NotRead;
  int err = 0;                // Unreadable: the errno
  mode_t type = 0;            // NotRegular: the file type bits of st_mode
  off_t size = 0;             // TooLarge: the file's size
  bool sectionFound = false;  // Readable: the read's section is in the file
  // Changes whenever the content that the values come from changes (a new
  // file, new bytes); equal for two reads that were answered from the same
  // bytes.
  std::uint64_t content = 0;
  HostPath path;  // the host file (empty for BadName)
};

// The largest profile file handled, in bytes.
inline constexpr std::size_t kProfileFileMax = 2u * 1024u * 1024u;

// The state of the last GetPrivateProfileString on the file name file (as the
// profile calls take it, compared byte for byte); status NotRead when the last
// read was of another file.
void ProfileLastRead(LPCSTR file, ProfileFileState* out);

// Why a file in state st could not be used, in words for a log line (UTF-8),
// e.g. "not a regular file (a FIFO)"; empty for Readable and NotRead.
void DescribeProfileFile(const ProfileFileState& st, Text<160>& out);
