// platform/host/execvec.h - the one builder of the argument vectors and
// environments that processes are started with (execve's argv and envp).
//
// An ExecVector<N> holds at most N entries and the closing nullptr, in fixed
// storage. It points at texts that live elsewhere and copies none, so the
// texts must outlive the start. An entry that does not fit is not taken: the
// call answers false, the entries before it stay, and the caller refuses the
// start; a program is never started with a part of its arguments or
// environment.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/host/cmdline.h"

// Whether entry ("NAME=value") is the variable name.
inline bool IsEnvVar(const char* entry, std::string_view name) {
  std::string_view e(entry);
  return e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=';
}

template <std::size_t N>
class ExecVector {
 public:
  // Empties the vector.
  void clear() {
    n_ = 0;
    items_[0] = nullptr;
  }
  // Appends one text. False when the vector is full.
  bool add(const char* text) {
    if (n_ == N) return false;
    items_[n_++] = const_cast<char*>(text);
    items_[n_] = nullptr;
    return true;
  }
  // Appends every argument of args.
  bool addArgs(const ArgList& args) {
    for (std::size_t i = 0; i < args.count; ++i) {
      if (!add(args.arg(i))) return false;
    }
    return true;
  }
  // Appends every text of list (nullptr-terminated; nullptr adds nothing).
  bool addList(char* const* list) {
    for (std::size_t i = 0; list && list[i]; ++i) {
      if (!add(list[i])) return false;
    }
    return true;
  }
  // Appends every variable of env (nullptr-terminated) but those named in skip.
  bool addEnvironment(char* const* env, std::initializer_list<std::string_view> skip = {}) {
    for (std::size_t i = 0; env && env[i]; ++i) {
      bool skipped = false;
      for (std::string_view name : skip) skipped = skipped || IsEnvVar(env[i], name);
      if (!skipped && !add(env[i])) return false;
    }
    return true;
  }
  // Appends every text of an environment block: texts each with its zero
  // byte, then one more zero byte.
  bool addBlock(const char* block) {
    for (const char* p = block; *p; p += std::strlen(p) + 1) {
      if (!add(p)) return false;
    }
    return true;
  }
  // The vector, nullptr-terminated.
  char* const* data() const { return items_; }
  std::size_t size() const { return n_; }

 private:
  char* items_[N + 1] = {nullptr};
  std::size_t n_ = 0;
};
