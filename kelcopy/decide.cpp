// kelcopy/decide.cpp - the write-back's rules.
#include "kelcopy/decide.h"

namespace kelcopy {

WriteBackDecision DecideWriteBack(const WriteBackSeen& s) {
  using D = WriteBackDecision;
  if (s.strange) return D::GiveUpStrange;
  // The quick check: the copy's inode, size and modification time as made
  // tell, without reading it, whether the program wrote to it. Only a copy
  // whose time cannot tell is summed.
  bool untouched = s.copyAsMade;
  if (!s.quick) {
    if (!s.copySummed) return D::SumCopy;
    untouched = s.copySize == s.madeSize && s.copySum == s.madeSum;
  }
  if (untouched) return D::Unchanged;
  // A long file half written in place holds neither its content nor the
  // edit: only finishing the write brings it whole.
  if (s.writingInPlace) return D::ResumeInPlace;
  if (!s.longThere) return D::WriteNew;
  if (s.longAsCopied) return D::Replace;
  // The long file's stamp changed (or another file stands at its path, saved
  // there by a rename): its content tells whether it is the file copied.
  if (!s.longSummed) return D::SumLong;
  if (s.longSize == s.madeSize && s.longSum == s.madeSum) return D::Replace;
  if (!s.copySummed) return D::SumCopy;
  if (s.longSize == s.copySize && s.longSum == s.copySum) return D::AlreadyWritten;
  return D::Conflict;
}

}  // namespace kelcopy
