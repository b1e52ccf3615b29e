// platform/win16/profiletext.cpp - why a profile file could not be used, in
// words for a log line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/win16/internal/profilefile.h"

// Turns the outcome of a load into a phrase for a log line, left empty for NotRead and Readable.
// The caller must store LoadProfileFile's result in st.status first, as the load itself fills only
// err, type and size.
void DescribeProfileFile(const ProfileFileState& st, Text<160>& out) {
  out.clear();
  switch (st.status) {
    case ProfileFile::NotRead:
    case ProfileFile::Readable:
      return;
    case ProfileFile::Missing:
      out.assign("missing");
      return;
    case ProfileFile::NotRegular: {
      // Judge kept only the S_IFMT bits of the mode, which are enough for these macros.
      const char* kind = S_ISFIFO(st.type)   ? "a FIFO"
                         : S_ISDIR(st.type)  ? "a directory"
                         : S_ISCHR(st.type)  ? "a character device"
                         : S_ISBLK(st.type)  ? "a block device"
                         : S_ISSOCK(st.type) ? "a socket"
                                             : "of an unknown kind";
      out.assign("not a regular file (");
      out.append(kind);
      out.append(")");
      return;
    }
    case ProfileFile::TooLarge: {
      char line[96];
      // The size is what stat told, or kIniFileMax + 1 when the file outgrew the buffer during the
      // read, then only a lower bound.
      std::snprintf(line, sizeof line, "too large (%lld bytes; at most %zu)", static_cast<long long>(st.size),
                    kIniFileMax);
      out.assignCut(line);
      return;
    }
    case ProfileFile::Unreadable:
      if (st.err == ELOOP)
        out.assign("a loop of symbolic links");
      else if (out.assign("cannot be read: "))
        out.appendCut(std::strerror(st.err));
      return;
    case ProfileFile::BadName:
      out.assign("its name maps to no host file");
      return;
  }
}
