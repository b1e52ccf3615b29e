// tests/support/failing_seam.cpp - the fault-injecting file seam of the tests.
#include "tests/support/failing_seam.h"

#include <gtest/gtest.h>

#include "platform/host/fileseam.h"

namespace {

// Puts a layer over the POSIX file seam that can make chosen calls fail with a chosen errno or
// write only part of their data. Each replaced function asks Decide for a verdict, then calls the
// real function or reports the error. The functions capture nothing and find the armed fault
// through gState, so only one FailingSeam may live at a time. Its constructor resets the state and
// installs the layer; the arming methods then change the state that Decide reads.
struct State {
  bool armed = false;
  SeamCall kind = SeamCall::Open;
  int err = 0;
  unsigned nth = 1;
  bool shortWrite = false;
  bool once = false;   // only the nth call fails, the later ones pass
  unsigned seen = 0;   // calls of kind since the fault was armed
  unsigned times = 0;  // how many calls fail (0: all from the nth on)
  std::string onlyPaths;
  std::string onlyFilesOf;
  bool fileMatches[1024] = {};  // by descriptor: opened with a path holding onlyFilesOf
  int counts[static_cast<int>(SeamCall::kCount)] = {};
};

State gStore;
State* gState = nullptr;
FileSeam gSeam;

// kPass must stay 0, since most of the seam functions test the verdict as a boolean. kShort arises
// only for writes, whose functions handle it apart.
enum Verdict { kPass, kFail, kShort };

// What the call of kind (on fd, or on path) does; counts it.
Verdict Decide(SeamCall kind, int fd, const char* path) {
  State& s = *gState;
  // Counted before any filter, so count() includes calls that pass, calls on descriptors 0 to 2
  // and calls made while nothing is armed.
  ++s.counts[static_cast<int>(kind)];
  if (!s.armed || s.kind != kind) return kPass;
  if (fd >= 0 && fd <= 2) return kPass;
  if (path && !s.onlyPaths.empty() && std::string(path).find(s.onlyPaths) == std::string::npos) return kPass;
  if (fd >= 0 && !s.onlyFilesOf.empty() && (fd >= 1024 || !s.fileMatches[fd])) return kPass;
  // Only calls that got through the filters move seen on, so nth means the nth matching call.
  ++s.seen;
  // With nth 2 and times 3, calls 2, 3 and 4 fail and call 5 passes, as 5 >= 2 + 3; with once,
  // only call 2 fails.
  if (s.seen < s.nth || (s.once && s.seen > s.nth) || (s.times > 0 && s.seen >= s.nth + s.times)) return kPass;
  // The nth write comes up short and later ones fail outright, as on a disk that fills up.
  return s.shortWrite && s.seen == s.nth ? kShort : kFail;
}

int Failed() {
  errno = gState->err;
  return -1;
}

FileSeam MakeSeam() {
  FileSeam f = PosixFileSeam();
  f.open = [](const char* path, int flags, mode_t mode) {
    if (Decide(SeamCall::Open, -1, path)) return Failed();
    int fd = PosixFileSeam().open(path, flags, mode);
    // Set on each successful open, so a reused descriptor number does not keep the mark of an
    // earlier file. OnlyFilesOf must therefore be called before the file is opened.
    if (fd >= 0 && fd < 1024)
      gState->fileMatches[fd] =
          !gState->onlyFilesOf.empty() && std::string(path).find(gState->onlyFilesOf) != std::string::npos;
    return fd;
  };
  f.read = [](int fd, void* buf, size_t n) -> ssize_t {
    return Decide(SeamCall::Read, fd, nullptr) ? Failed() : PosixFileSeam().read(fd, buf, n);
  };
  f.write = [](int fd, const void* buf, size_t n) -> ssize_t {
    Verdict v = Decide(SeamCall::Write, fd, nullptr);
    if (v == kPass) return PosixFileSeam().write(fd, buf, n);
    // Of 100 bytes 50 are written; a single byte cannot be halved, so that write fails instead.
    if (v == kShort && n > 1) return PosixFileSeam().write(fd, buf, n / 2);
    return Failed();
  };
  // A copy inside the kernel writes to its target: it fails, or comes up
  // short, as a write would.
  f.copyRange = [](int in, off_t* inOffset, int out, size_t n) -> ssize_t {
    Verdict v = Decide(SeamCall::Write, out, nullptr);
    if (v == kPass) return PosixFileSeam().copyRange(in, inOffset, out, n);
    if (v == kShort && n > 1) return PosixFileSeam().copyRange(in, inOffset, out, n / 2);
    return Failed();
  };
  f.close = [](int fd) {
    // The real close comes first, so the descriptor is released even when a failure is reported.
    int rc = PosixFileSeam().close(fd);
    return Decide(SeamCall::Close, fd, nullptr) ? Failed() : rc;
  };
  f.lseek = [](int fd, off_t off, int whence) -> off_t {
    return Decide(SeamCall::Lseek, fd, nullptr) ? Failed() : PosixFileSeam().lseek(fd, off, whence);
  };
  f.ftruncate = [](int fd, off_t size) {
    return Decide(SeamCall::Ftruncate, fd, nullptr) ? Failed() : PosixFileSeam().ftruncate(fd, size);
  };
  f.fsync = [](int fd) { return Decide(SeamCall::Fsync, fd, nullptr) ? Failed() : PosixFileSeam().fsync(fd); };
  f.rename = [](const char* from, const char* to) {
    // Only the source path is held against the OnlyPaths filter; renameNoReplace and link do the
    // same.
    return Decide(SeamCall::Rename, -1, from) ? Failed() : PosixFileSeam().rename(from, to);
  };
  f.unlink = [](const char* path) {
    return Decide(SeamCall::Unlink, -1, path) ? Failed() : PosixFileSeam().unlink(path);
  };
  f.renameNoReplace = [](const char* from, const char* to) {
    return Decide(SeamCall::RenameNoReplace, -1, from) ? Failed() : PosixFileSeam().renameNoReplace(from, to);
  };
  f.link = [](const char* from, const char* to) {
    return Decide(SeamCall::Link, -1, from) ? Failed() : PosixFileSeam().link(from, to);
  };
  f.fchmod = [](int fd, mode_t mode) {
    return Decide(SeamCall::Fchmod, fd, nullptr) ? Failed() : PosixFileSeam().fchmod(fd, mode);
  };
  f.mkdir = [](const char* path, mode_t mode) {
    return Decide(SeamCall::Mkdir, -1, path) ? Failed() : PosixFileSeam().mkdir(path, mode);
  };
  f.fchown = [](int fd, uid_t owner, gid_t group) {
    return Decide(SeamCall::Fchown, fd, nullptr) ? Failed() : PosixFileSeam().fchown(fd, owner, group);
  };
  f.fsetxattr = [](int fd, const char* name, const void* value, size_t size, int flags) {
    return Decide(SeamCall::Fsetxattr, fd, nullptr) ? Failed()
                                                    : PosixFileSeam().fsetxattr(fd, name, value, size, flags);
  };
  // A clone writes its target, as a write does.
  f.clone = [](int dst, int src) {
    return Decide(SeamCall::Clone, dst, nullptr) ? Failed() : PosixFileSeam().clone(dst, src);
  };
  return f;
}

}  // namespace

const char* SeamCallName(SeamCall kind) {
  // The names stand in the order of SeamCall's values; the assertion below catches a wrong number
  // of them, not a wrong order.
  static const char* const kNames[] = {
      "open", "read",   "write", "close",  "lseek",     "ftruncate", "fsync", "rename", "unlink", "renameNoReplace",
      "link", "fchmod", "mkdir", "fchown", "fsetxattr", "clone"};
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(SeamCall::kCount));
  return kNames[static_cast<int>(kind)];
}

FailingSeam::FailingSeam() {
  if (gState) ADD_FAILURE() << "two FailingSeams at once";
  gStore = State{};
  // gState is set before the seam is installed and cleared only after InstallFileSeam(nullptr),
  // because the seam functions dereference it.
  gState = &gStore;
  gSeam = MakeSeam();
  InstallFileSeam(&gSeam);
}

FailingSeam::~FailingSeam() {
  InstallFileSeam(nullptr);
  gState = nullptr;
}

// Each arming starts afresh: seen returns to 0 and the once, short and times settings are cleared.
// The path and file filters and the call counts stay.
void FailingSeam::Fail(SeamCall kind, int err, unsigned nth) {
  gState->armed = true;
  gState->kind = kind;
  gState->err = err;
  gState->nth = nth;
  gState->shortWrite = false;
  gState->once = false;
  gState->times = 0;
  gState->seen = 0;
}

void FailingSeam::FailOnce(SeamCall kind, int err, unsigned nth) {
  Fail(kind, err, nth);
  // Set after Fail, which clears it; ShortWrite keeps the same order.
  gState->once = true;
}

void FailingSeam::ShortWrite(int err, unsigned nth) {
  Fail(SeamCall::Write, err, nth);
  gState->shortWrite = true;
}

void FailingSeam::Arm(const SeamFault& fault) {
  // An err of 0 stands for no fault, whatever the other members say.
  if (fault.err == 0) {
    Heal();
  } else if (fault.shortWrite) {
    ShortWrite(fault.err);
  } else {
    Fail(fault.call, fault.err);
  }
}

void FailingSeam::OnlyPaths(const std::string& part) { gState->onlyPaths = part; }

void FailingSeam::OnlyFilesOf(const std::string& part) { gState->onlyFilesOf = part; }

// Call this after arming, as Fail sets times back to 0, which means no limit.
void FailingSeam::FailTimes(unsigned times) { gState->times = times; }

// Filters and counts stay as they are, so a later Fail still works under the same filters.
void FailingSeam::Heal() { gState->armed = false; }

int FailingSeam::count(SeamCall kind) const { return gState->counts[static_cast<int>(kind)]; }
