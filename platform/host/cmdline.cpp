// platform/host/cmdline.cpp - the one command-line splitter (C run-time rules).
#include "platform/host/cmdline.h"

#include <cstring>

namespace {

// Builds one argument in place behind out.used; committed only when whole.
struct Builder {
  ArgList& out;
  std::size_t start;
  std::size_t at;
  bool overflow = false;

  void put(char c) {
    // Room is kept for the argument's zero byte.
    if (at + 1 >= ArgList::kMaxBytes) {
      overflow = true;
      return;
    }
    out.bytes[at++] = c;
  }
};

bool Commit(ArgList& out, Builder& b) {
  if (b.overflow || b.at >= ArgList::kMaxBytes || out.count >= ArgList::kMaxArgs) return false;
  out.bytes[b.at] = '\0';
  out.offset[out.count++] = b.start;
  out.used = b.at + 1;
  return true;
}

}  // namespace

bool AddArg(ArgList& out, std::string_view arg) {
  Builder b{out, out.used, out.used};
  for (char c : arg) b.put(c);
  return Commit(out, b);
}

bool SplitCommandLine(std::string_view text, ArgList& out) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) return true;
    // An argument begins here (a quote begins one too, even an empty one).
    Builder b{out, out.used, out.used};
    bool quoted = false;
    while (i < n) {
      char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < n && text[i] == '\\') ++run, ++i;
        if (i < n && text[i] == '"') {
          for (std::size_t k = 0; k < run / 2; ++k) b.put('\\');
          if (run % 2 == 1) {
            b.put('"');  // escaped: a literal quote that does not switch quoting
            ++i;
          }
          // An even run leaves the quote to switch quoting below.
        } else {
          for (std::size_t k = 0; k < run; ++k) b.put('\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
      } else {
        b.put(c);
      }
      ++i;
    }
    if (!Commit(out, b)) return false;
  }
}
