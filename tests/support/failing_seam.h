// tests/support/failing_seam.h - a fake of the file seam for fault tests.
//
// While a FailingSeam lives it is the file seam: every call goes on to POSIX
// and is counted by kind, until a fault is armed. Fail(kind, err, nth) makes
// the nth call of kind from then on (1: the next one) and every later one
// fail with err; FailOnce(kind, err, nth) makes the nth call alone fail (a
// passing fault: the later calls go through); ShortWrite(err, nth) makes the
// nth write store only half of its bytes and every later write fail with err
// (a disk that fills up); a copy inside the kernel (copyRange) counts as a write of its target. A
// failing close still closes the descriptor, as Linux does. Calls on the
// standard descriptors 0 to 2 never fail, so what a program reports still
// arrives; OnlyPaths(part) keeps failures of the calls on a path (open,
// rename, unlink, link, mkdir; the source of a rename or link) to paths that
// contain part; OnlyFilesOf(part) keeps failures of the calls on a descriptor
// (read, write, fsync, close, ...) to descriptors opened through the seam
// with a path that contains part. One FailingSeam at a time.
#pragma once

#include <cerrno>
#include <string>

enum class SeamCall {
  Open,
  Read,
  Write,
  Close,
  Lseek,
  Ftruncate,
  Fsync,
  Rename,
  Unlink,
  RenameNoReplace,
  Link,
  Fchmod,
  Mkdir,
  Fchown,
  Fsetxattr,
  Clone,
  kCount
};

// The name of a kind, for messages ("open", "renameNoReplace", ...).
const char* SeamCallName(SeamCall kind);

// A fault as a row of a test's table: call fails with err from its next
// call on, or (shortWrite) the next write is short and the later ones fail
// with err. err 0: nothing fails.
struct SeamFault {
  SeamCall call = SeamCall::Open;
  int err = 0;
  bool shortWrite = false;
};

class FailingSeam {
 public:
  FailingSeam();
  ~FailingSeam();
  FailingSeam(const FailingSeam&) = delete;
  FailingSeam& operator=(const FailingSeam&) = delete;

  void Fail(SeamCall kind, int err, unsigned nth = 1);
  void FailOnce(SeamCall kind, int err, unsigned nth);
  void ShortWrite(int err = ENOSPC, unsigned nth = 1);
  void Arm(const SeamFault& fault);
  void OnlyPaths(const std::string& part);
  void OnlyFilesOf(const std::string& part);
  // Only the first times calls that fail do; the later ones pass again (a
  // fault that goes away).
  void FailTimes(unsigned times);
  // Nothing fails any more (the counts go on).
  void Heal();

  // The calls of kind that reached the seam since it was made.
  int count(SeamCall kind) const;
};
