// journal/newest.h - the newest N files of a folder, found in one pass
// over it with fixed storage: the sweep keeps them whatever their age.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

// FNV-1a, to tell apart two files of the same time in the ranking.
inline std::uint64_t NameHash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// A file's place in the order newest first: by time, then by name.
struct RankKey {
  std::int64_t mtime = 0;
  std::uint64_t hash = 0;
  auto operator<=>(const RankKey&) const = default;
};

// Finds the oldest of the newest keep files: a min-heap of at most
// kMaxKeep keys. A file whose key is below the heap's least is beyond the
// newest.
class Newest {
 public:
  static constexpr unsigned kMaxKeep = 1000;
  void Reset(unsigned keep) {
    keep_ = std::min(keep, kMaxKeep);
    size_ = 0;
    seen_ = 0;
  }
  void Add(RankKey k) {
    ++seen_;
    if (keep_ == 0) return;
    if (size_ < keep_) {
      heap_[size_++] = k;
      std::push_heap(heap_, heap_ + size_, std::greater<>());
    } else if (heap_[0] < k) {
      std::pop_heap(heap_, heap_ + size_, std::greater<>());
      heap_[size_ - 1] = k;
      std::push_heap(heap_, heap_ + size_, std::greater<>());
    }
  }
  // Whether k is beyond the newest keep files seen.
  bool Beyond(RankKey k) const { return seen_ > keep_ && (keep_ == 0 || k < heap_[0]); }

 private:
  RankKey heap_[kMaxKeep];
  unsigned keep_ = 0, size_ = 0;
  unsigned long seen_ = 0;
};
