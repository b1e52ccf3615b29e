// kelcopy/decide.h - the write-back's rules as a pure function: what was
// seen of the short copy and the long file in, what to do out. The sums are
// asked for only when the rules need them (a copy that the quick check tells
// untouched is never read), so the caller loops: it sees, asks, and reads
// the sum it is told to before asking again.
#pragma once

#include <cstdint>

namespace kelcopy {

struct WriteBackSeen {
  bool strange = false;                     // the short path holds no regular file with one name
  bool quick = false;                       // the record's copy time tells a touched copy from ours
  bool copyAsMade = false;                  // the copy's inode, size and time are as recorded
  std::uint64_t madeSize = 0, madeSum = 0;  // the copy as made (the record)
  bool copySummed = false;
  std::uint64_t copySize = 0, copySum = 0;  // the copy now
  bool writingInPlace = false;              // an earlier run was writing the copy into the long file itself
  bool longThere = false;
  bool longAsCopied = false;  // the long file's stamp is the one recorded at the copy
  bool longSummed = false;
  std::uint64_t longSize = 0, longSum = 0;  // the long file now
};

enum class WriteBackDecision {
  SumCopy,         // read the copy's size and sum, then ask again
  SumLong,         // read the long file's size and sum, then ask again
  GiveUpStrange,   // not a file: keep it as it is in run/kept/
  Unchanged,       // the copy is as made: remove it
  AlreadyWritten,  // the long file holds the copy already (an earlier write-back got that far)
  Conflict,        // the long file changed meanwhile: keep the edit beside it
  Replace,         // put the copy in the long file's place
  ResumeInPlace,   // write the copy into the long file again (an earlier write was stopped half-way)
  WriteNew,        // the long file was renamed or removed: the edit goes to its path as a new file
};

WriteBackDecision DecideWriteBack(const WriteBackSeen& seen);

}  // namespace kelcopy
