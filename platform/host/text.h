// platform/host/text.h - the one bounded text type of the system.
//
// Text<N> holds at most N single bytes, carries its length and keeps a zero
// byte behind the last one, so c_str() can be handed to calls that take a
// zero-terminated string. No operation writes past the end: an operation
// that cannot take all its input either changes nothing and answers false
// (assign, append) or takes what fits and answers false (the ...Cut forms),
// so each caller decides whether a cut would change meaning and refuses
// where it would.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

template <std::size_t N>
class Text {
 public:
  static constexpr std::size_t kCapacity = N;

  Text() { buf_[0] = '\0'; }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == N; }
  static constexpr std::size_t capacity() { return N; }

  // Zero-terminated; stops early if the text itself holds a zero byte.
  const char* c_str() const { return buf_; }
  std::string_view view() const { return std::string_view(buf_, len_); }
  operator std::string_view() const { return view(); }

  // The byte at i, or 0 for a position at or behind the end. The bound N is
  // checked as well: the optimiser cannot see that len_ never passes it and
  // would otherwise take a large i as a read outside buf_.
  char operator[](std::size_t i) const { return i < len_ && i < N ? buf_[i] : '\0'; }

  void clear() {
    len_ = 0;
    buf_[0] = '\0';
  }

  // Replaces the content; false and unchanged when s does not fit.
  bool assign(std::string_view s) {
    if (s.size() > N) return false;
    copyIn(0, s);
    return true;
  }

  // Replaces the content with as much of s as fits; false when cut.
  bool assignCut(std::string_view s) {
    clear();
    return appendCut(s);
  }

  // Appends all of s; false and unchanged when it does not fit.
  bool append(std::string_view s) {
    if (s.size() > N - len_) return false;
    copyIn(len_, s);
    return true;
  }
  bool append(char c) { return append(std::string_view(&c, 1)); }

  // Appends as much of s as fits; false when cut.
  bool appendCut(std::string_view s) {
    std::size_t room = N - len_;
    bool whole = s.size() <= room;
    copyIn(len_, whole ? s : s.substr(0, room));
    return whole;
  }

  // Shortens to n bytes; a longer n changes nothing.
  void truncate(std::size_t n) {
    if (n < len_) {
      len_ = n;
      buf_[len_] = '\0';
    }
  }

  // Overwrites the byte at i; false for a position at or behind the end.
  bool set(std::size_t i, char c) {
    if (i >= len_) return false;
    buf_[i] = c;
    return true;
  }

  bool operator==(std::string_view s) const { return view() == s; }
  template <std::size_t M>
  bool operator==(const Text<M>& o) const {
    return view() == o.view();
  }

 private:
  void copyIn(std::size_t at, std::string_view s) {
    if (!s.empty()) std::memmove(buf_ + at, s.data(), s.size());
    len_ = at + s.size();
    buf_[len_] = '\0';
  }

  char buf_[N + 1];
  std::size_t len_ = 0;
};
