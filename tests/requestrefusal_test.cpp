// The check that tools run before filing a request must agree with what
// staging then does, and must itself run nothing and change no slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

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
      {"C:\\TOOLS\\WRITER.EXE E:\\Reports\\Summer Plan.rev2.txt", 3, "E:\\SummerP3.txt"},
      {"C:\\EDIT.EXE \"E:\\Docs\\Long name.txt\"", 1, "E:\\Longnam1.txt"},
      {"C:\\EDIT.EXE E:\\Memo.txt", 5, "E:\\Memo5.txt"},
      {"", 1, nullptr},
      {"C:\\EDIT.EXE", 1, nullptr},
      {"C:\\EDIT.EXE E:\\Docs\\noextension", 1, "E:\\noexten1"},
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

// Whether name is a DOS 8.3 name: a base of one to eight characters and an
// extension of up to three after a dot, neither holding a blank, a dot or a
// character DOS keeps for itself.
bool Is83(std::string_view name) {
  std::size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string_view::npos && ext.empty())) return false;
  for (std::string_view piece : {base, ext})
    for (char c : piece)
      if (static_cast<unsigned char>(c) < 32 ||
          std::string_view(" .+,;=[]\"*/:<>?\\|").find(c) != std::string_view::npos)
        return false;
  return true;
}

// Long names and the short names of their copies: every one 8.3, with the
// long name's last extension (cut to three); where the first rule gives such
// a name already it stands as it was.
TEST(ShortName, IsAlways83WithTheLastExtension) {
  struct Case {
    const char* name;  // the file's name, OEM bytes (code page 850)
    unsigned slot;
    const char* shortName;
  } cases[] = {
      // What the first rule gives stays, byte for byte.
      {"Summer Plan f\x81r 2027.txt", 1, "SummerP1.txt"},
      {"Memo.txt", 5, "Memo5.txt"},
      {"Report 2027 final.doc", 1, "Report21.doc"},
      {"READ.ME", 1, "REA1.ME"},
      {"Letter1.txt", 3, "Letter13.txt"},
      {"Letters1.txt", 3, "Letters3.txt"},
      {"a.tx", 1, "1.tx"},
      {"Budget 2024.wk4", 4, "Budget24.wk4"},
      // Else the new one.
      {"report.final.v2.docx", 1, "reportf1.doc"},
      {"J.Smith letter.txt", 1, "JSmithl1.txt"},
      {"Plan.html", 5, "Plan5.htm"},
      {"archive.tar.gz", 1, "archive1.gz"},
      {"x.c", 1, "x1.c"},
      {"a.b", 1, "a1.b"},
      {"notes.markdown", 1, "notes1.mar"},
      {"Plan.5.html", 1, "Plan51.htm"},
      {"Summer Plan.rev2.txt", 3, "SummerP3.txt"},
      {"Summer.Plan.2027.txt", 1, "SummerP1.txt"},
      {"Brief an Anna.html", 1, "Briefan1.htm"},
      {"Budget+Plan.txt", 1, "BudgetP1.txt"},
      {"a,b;c=d[e].txt", 2, "abcde2.txt"},
      {"+.txt", 1, "_1.txt"},
      {"a.t+t", 1, "a1.tt"},
      {"Notes..old", 9, "Notes9.old"},
      // No extension: none, and served.
      {"README", 1, "README1"},
      {".profile", 1, "profile1"},
      {"notes.", 1, "notes1"},
      {"Quarterly report", 7, "Quarter7"},
  };
  TempPrefix prefix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text<62> shortPath;
    std::string request = std::string("C:\\EDIT.EXE \"E:\\Docs\\") + c.name + "\"";
    ASSERT_EQ(RequestRefusal(request, c.slot, &shortPath), nullptr);
    EXPECT_EQ(shortPath.view(), std::string("E:\\") + c.shortName);
    EXPECT_TRUE(Is83(c.shortName));
  }
}

}  // namespace
