// platform/host/retry.h - going on after a signal: a system call that a
// signal interrupted (it fails with EINTR) has not failed, and is made again.
#pragma once

#include <cerrno>

// Calls call() until it answers anything but a failure (a negative answer)
// with EINTR, and returns that answer; errno is as the last call left it.
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}
