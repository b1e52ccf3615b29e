// Tests of errno to OS/2 error code mapping.
#include "platform/host/oserr.h"

#include <gtest/gtest.h>

#include <cerrno>

// Checks a table from errno values to OS/2 codes, where several values may share a code (EIO,
// EINVAL and ELOOP give 31) and two flags alter ENOENT: it gives 2 without them, 110 with noCreate
// and 3 with missingParent, which wins when both are set.
TEST(Os2ErrorFromErrno, Table) {
  struct Case {
    int err;
    bool noCreate, missingParent;
    unsigned code;
  } cases[] = {
      {0, false, false, 0},        {ENOENT, false, false, 2},         {ENOENT, true, false, 110},
      {ENOENT, false, true, 3},    {ENOENT, true, true, 3},           {ENOTDIR, false, false, 3},
      {EMFILE, false, false, 4},   {ENFILE, false, false, 4},         {EACCES, false, false, 5},
      {EPERM, false, false, 5},    {EISDIR, false, false, 5},         {EROFS, false, false, 19},
      {EEXIST, false, false, 80},  {ENAMETOOLONG, false, false, 206}, {ENOSPC, false, false, 112},
      {ENOEXEC, false, false, 11}, {ENOMEM, false, false, 8},         {E2BIG, false, false, 8},
      {EIO, false, false, 31},     {EINVAL, false, false, 31},        {ELOOP, false, false, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Os2ErrorFromErrno(c.err, c.noCreate, c.missingParent), c.code)
        << "errno " << c.err << " noCreate " << c.noCreate << " missingParent " << c.missingParent;
  }
}
