// platform/host/os2args.cpp - converting a program's UTF-8 arguments to its code
// page, and rebuilding the argument text OS/2 would have handed it.
#include "platform/host/os2args.h"

#include <cstdio>
#include <cstring>

namespace {

const char* PageName(CodePage cp) {
  switch (cp) {
    case CodePage::Cp437:
      return "437";
    case CodePage::Cp1252:
      return "1252";
    case CodePage::Cp850:
      // Leaves the switch so that this page and a value outside the enum both end at the final
      // return.
      break;
  }
  return "850";
}

}  // namespace

bool ArgsToCodePage(const char* program, int argc, char* const* argv, CodePage cp, ArgList& out) {
  for (int i = 1; i < argc; ++i) {
    // Static, so one buffer serves every argument and call: it must be cleared each round, and the
    // function must not be re-entered.
    static Text<ArgList::kMaxBytes> bytes;
    bytes.clear();
    char32_t bad = 0;
    std::string_view arg(argv[i]);
    if (!EncodeFromUtf8(cp, arg, bytes, &bad)) {
      // The order of the tests matters: bad is still 0 unless the encoder named a character, and
      // only then does a buffer with room left point to malformed input rather than to length.
      if (bad != 0) {
        std::fprintf(stderr, "%s: argument %d (\"%s\") holds the character U+%04X, which code page %s lacks\n", program,
                     i, argv[i], static_cast<unsigned>(bad), PageName(cp));
      } else if (bytes.size() < bytes.capacity()) {
        std::fprintf(stderr, "%s: argument %d is not valid UTF-8\n", program, i);
      } else {
        std::fprintf(stderr, "%s: argument %d is too long\n", program, i);
      }
      return false;
    }
    // out is not emptied here; CommandTextFromArgv zeroes count and used before it calls.
    if (!AddArg(out, bytes.view())) {
      std::fprintf(stderr, "%s: too many or too long arguments\n", program);
      return false;
    }
  }
  return true;
}

// On failure *len stays untouched and buf may hold a partial text; on success no zero byte is
// added.
bool JoinAsCommandTextBytes(const ArgList& args, char* buf, std::size_t cap, std::size_t* len) {
  std::size_t at = 0;
  auto put = [&](std::string_view s) {
    // at never exceeds cap, so the subtraction cannot wrap around.
    if (s.size() > cap - at) return false;
    std::memcpy(buf + at, s.data(), s.size());
    at += s.size();
    return true;
  };
  for (std::size_t i = 0; i < args.count; ++i) {
    std::string_view a(args.arg(i));
    // Only a blank causes wrapping, not a tab. The arguments copy and my file give copy "my file";
    // an empty argument adds only its separator, so a, empty, b gives two blanks between a and b.
    bool wrap = !a.empty() && a[0] != '"' && a.find(' ') != std::string_view::npos;
    if (i > 0 && !put(" ")) return false;
    if (wrap && !put("\"")) return false;
    if (!put(a)) return false;
    if (wrap && !put("\"")) return false;
  }
  *len = at;
  return true;
}

void ReportCommandTextTooLong(const char* program, std::size_t cap) {
  std::fprintf(stderr, "%s: the command line is longer than %zu characters\n", program, cap);
}
