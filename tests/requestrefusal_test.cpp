// The check that tools run before filing a request must agree with what
// staging then does, and must itself run nothing and change no slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/daemon.h"
#include "tests/support/fake_win.h"
#include "tests/support/tempprefix.h"

namespace {

TEST(RequestRefusal, AgreesWithStagingAndTouchesNothing) {
  TempPrefix prefix;  // refusals are logged in a throwaway prefix
  struct Case {
    const char* request;
    unsigned slot;
    const char* shortPath;  // nullptr: refused
  } cases[] = {
      {"C:\\TOOLS\\WRITER.EXE E:\\Reports\\Summer Plan.rev2.txt", 3, "E:\\SummerP3.rev2"},
      {"C:\\EDIT.EXE \"E:\\Docs\\Long name.txt\"", 1, "E:\\Longnam1.txt"},
      {"C:\\EDIT.EXE E:\\Memo.txt", 5, "E:\\Memo5.txt"},
      {"", 1, nullptr},
      {"C:\\EDIT.EXE", 1, nullptr},
      {"C:\\EDIT.EXE E:\\Docs\\noextension", 1, nullptr},
      {"C:\\EDIT.EXE Docs\\a.txt", 1, nullptr},
      {"C:\\EDIT.EXE E:\\a.txt", 10, nullptr},
  };
  for (const Case& c : cases) {
    FakeWin fake;
    std::memset(&slotTable, 0, sizeof slotTable);
    Text<62> shortPath;
    const char* why = RequestRefusal(c.request, static_cast<UINT>(c.slot), &shortPath);
    EXPECT_TRUE(fake.calls().empty()) << c.request;
    EXPECT_EQ(slotTable[c.slot < 10 ? c.slot : 1].appCommand[0], '\0') << c.request;
    if (c.shortPath) {
      EXPECT_EQ(why, nullptr) << c.request << ": " << why;
      EXPECT_EQ(shortPath.view(), c.shortPath) << c.request;
    } else {
      EXPECT_NE(why, nullptr) << c.request;
    }
    if (c.slot > 9) continue;
    // Staging the same request stages exactly when the check passed.
    char request[256];
    std::strncpy(request, c.request, sizeof request - 1);
    request[sizeof request - 1] = '\0';
    StageRequest(request, static_cast<UINT>(c.slot));
    EXPECT_EQ(slotTable[c.slot].appCommand[0] != '\0', why == nullptr) << c.request;
    if (c.shortPath) {
      EXPECT_EQ(std::string(slotTable[c.slot].shortPath), std::string(" ") + c.shortPath);
    }
  }
}

}  // namespace
