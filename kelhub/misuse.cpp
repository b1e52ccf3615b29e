// kelhub/misuse.cpp - what kelhub says about a command line it cannot take:
// the word it did not know, the nearest word it knows (when one is near)
// and where the whole usage is.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "kelhub/kelhub.h"

namespace {

// Words longer than this get no hint.
constexpr std::size_t kLongestWord = 40;

// The edit distance of a and b, a swap of two neighbours counting as one
// edit (optimal string alignment); kLongestWord + 1 for longer words.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  if (a.size() > kLongestWord || b.size() > kLongestWord) return kLongestWord + 1;
  std::size_t rows[3][kLongestWord + 1];  // rows i-2, i-1 and i, by i % 3
  for (std::size_t j = 0; j <= b.size(); ++j) rows[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t* row = rows[i % 3];
    const std::size_t* up = rows[(i - 1) % 3];
    const std::size_t* up2 = rows[(i + 1) % 3];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({up[j] + 1, row[j - 1] + 1, up[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], up2[j - 2] + 1);
    }
  }
  return rows[a.size() % 3][b.size()];
}

}  // namespace

std::string_view NearestWord(std::string_view word, std::initializer_list<std::string_view> known) {
  std::string_view best;
  std::size_t bestDistance = kLongestWord + 1;
  for (std::string_view k : known) {
    std::size_t d = EditDistance(word, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // Near: at most two edits, and fewer than the word has letters.
  if (bestDistance > 2 || bestDistance >= word.size()) return {};
  return best;
}

int Misused(const char* what, std::string_view word, std::initializer_list<std::string_view> known) {
  std::string_view near = NearestWord(word, known);
  int w = static_cast<int>(word.size());
  if (near.empty()) return Fail(kUsage, "%s %.*s\nRun 'kelhub --help' for the usage.", what, w, word.data());
  return Fail(kUsage, "%s %.*s (did you mean %.*s?)\nRun 'kelhub --help' for the usage.", what, w, word.data(),
              static_cast<int>(near.size()), near.data());
}

int MisusedCommand(const char* usage) {
  return Fail(kUsage, "usage: %s\nRun 'kelhub --help' for the whole usage.", usage);
}
