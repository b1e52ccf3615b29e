// Fuzz target: the command-line splitter never writes past its area, keeps
// only whole, zero-terminated arguments, never makes text out of nothing (a
// splitter only drops quotes and halves backslashes), and says when a text
// did not fit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/host/cmdline.h"

namespace {
ArgList gList;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  gList.count = 0;
  gList.used = 0;
  bool ok = SplitCommandLine(text, gList);
  if (gList.count > ArgList::kMaxArgs || gList.used > ArgList::kMaxBytes) std::abort();
  std::size_t total = 0, chars = 0;
  for (std::size_t i = 0; i < gList.count; ++i) {
    if (gList.offset[i] != total) std::abort();  // packed, in order
    // The text may hold zero bytes; an argument ends where the next begins.
    std::size_t end = i + 1 < gList.count ? gList.offset[i + 1] : gList.used;
    if (end <= gList.offset[i] || gList.bytes[end - 1] != '\0') std::abort();
    std::size_t len = end - gList.offset[i] - 1;
    total += len + 1;
    chars += len;
  }
  if (total != gList.used) std::abort();
  if (chars > text.size()) std::abort();
  // A text that fits whole is accepted: under the limits it cannot fail.
  if (!ok && size + 1 < ArgList::kMaxBytes && size / 2 + 1 < ArgList::kMaxArgs) std::abort();
  // One more argument fits exactly when there is room for it.
  std::string_view more = text.substr(0, std::min<std::size_t>(size, 64));
  bool room = gList.count < ArgList::kMaxArgs && gList.used + more.size() + 1 <= ArgList::kMaxBytes;
  if (AddArg(gList, more) != room) std::abort();
  return 0;
}
