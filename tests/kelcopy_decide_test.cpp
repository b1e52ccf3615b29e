// The write-back's rules (kelcopy/decide.h) as a table: what the helper sees
// of the short copy and the long file, and what it must do. Each row is run
// the way the helper runs the rules: it answers a request for a sum from the
// row's contents and asks again, so a row also tells which files get read.
#include <gtest/gtest.h>

#include <cstdint>

#include "kelcopy/decide.h"
#include "support/casename.h"

namespace {

using kelcopy::DecideWriteBack;
using kelcopy::WriteBackDecision;
using kelcopy::WriteBackSeen;
using D = WriteBackDecision;

// What a file holds: what was copied, the program's edit, or something else.
enum class Holds { Made, Edit, Other };

struct Row {
  const char* name;
  bool strange;     // the short path holds no plain file
  bool quick;       // the copy's time can tell
  bool copyAsMade;  // inode, size and time as recorded
  Holds copy;       // what the copy holds
  bool inPlace;     // an earlier run was writing into the long file itself
  bool longThere;
  bool longAsCopied;  // the long file's stamp as recorded
  Holds longHolds;
  D expected;
  bool readsCopy, readsLong;
};

constexpr std::uint64_t SizeOf(Holds h) { return h == Holds::Made ? 100 : h == Holds::Edit ? 120 : 90; }
constexpr std::uint64_t SumOf(Holds h) { return h == Holds::Made ? 0x1111 : h == Holds::Edit ? 0x2222 : 0x3333; }

class DecideWriteBackTable : public ::testing::TestWithParam<Row> {};

TEST_P(DecideWriteBackTable, DecidesAndReadsOnlyWhatItNeeds) {
  const Row& r = GetParam();
  WriteBackSeen seen;
  seen.strange = r.strange;
  seen.quick = r.quick;
  seen.copyAsMade = r.copyAsMade;
  seen.madeSize = SizeOf(Holds::Made);
  seen.madeSum = SumOf(Holds::Made);
  seen.writingInPlace = r.inPlace;
  seen.longThere = r.longThere;
  seen.longAsCopied = r.longAsCopied;
  bool readCopy = false, readLong = false;
  D d;
  for (int asked = 0; (d = DecideWriteBack(seen)) == D::SumCopy || d == D::SumLong; ++asked) {
    ASSERT_LT(asked, 2) << "asks for a sum again";
    if (d == D::SumCopy) {
      ASSERT_FALSE(readCopy) << "asks for the copy's sum twice";
      readCopy = seen.copySummed = true;
      seen.copySize = SizeOf(r.copy);
      seen.copySum = SumOf(r.copy);
    } else {
      ASSERT_TRUE(r.longThere) << "asks for the sum of a long file that is gone";
      ASSERT_FALSE(readLong) << "asks for the long file's sum twice";
      readLong = seen.longSummed = true;
      seen.longSize = SizeOf(r.longHolds);
      seen.longSum = SumOf(r.longHolds);
    }
  }
  EXPECT_EQ(d, r.expected);
  EXPECT_EQ(readCopy, r.readsCopy);
  EXPECT_EQ(readLong, r.readsLong);
}

constexpr Holds M = Holds::Made, E = Holds::Edit, O = Holds::Other;

// name, strange, quick, copyAsMade, copy, inPlace, longThere, longAsCopied, long, decision, readsCopy, readsLong
INSTANTIATE_TEST_SUITE_P(
    Rules, DecideWriteBackTable,
    ::testing::Values(
        Row{"NotAFile", true, true, false, M, false, true, true, M, D::GiveUpStrange, false, false},
        Row{"NotAFileEvenWhenUntouched", true, false, true, M, false, true, true, M, D::GiveUpStrange, false, false},
        Row{"QuickUntouched", false, true, true, M, false, true, true, M, D::Unchanged, false, false},
        Row{"QuickUntouchedLongChanged", false, true, true, M, false, true, false, O, D::Unchanged, false, false},
        Row{"QuickTouchedSameBytes", false, true, false, M, false, true, true, M, D::Replace, false, false},
        Row{"NotQuickSameBytes", false, false, true, M, false, true, true, M, D::Unchanged, true, false},
        Row{"NotQuickStampAsMadeButEdited", false, false, true, E, false, true, true, M, D::Replace, true, false},
        Row{"Edited", false, true, false, E, false, true, true, M, D::Replace, false, false},
        Row{"EditedLongGone", false, true, false, E, false, false, false, M, D::WriteNew, false, false},
        Row{"WritingInPlaceLongHalfWritten", false, true, false, E, true, true, false, O, D::ResumeInPlace, false,
            false},
        Row{"WritingInPlaceNotQuick", false, false, false, E, true, true, false, O, D::ResumeInPlace, true, false},
        Row{"EditedLongTouchedNotChanged", false, true, false, E, false, true, false, M, D::Replace, false, true},
        Row{"EditedLongChanged", false, true, false, E, false, true, false, O, D::Conflict, true, true},
        Row{"EditedLongHoldsTheEdit", false, true, false, E, false, true, false, E, D::AlreadyWritten, true, true},
        Row{"NotQuickEditedLongHoldsTheEdit", false, false, false, E, false, true, false, E, D::AlreadyWritten, true,
            true},
        Row{"NotQuickEditedLongChanged", false, false, false, E, false, true, false, O, D::Conflict, true, true}),
    CaseName());

}  // namespace
