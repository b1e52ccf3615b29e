// Tests of request staging: requests in, and out the slot's four fields, the
// staging command and the Windows calls in their order (recorded by the fake
// seam); requests the daemon cannot serve are refused whole, with one log
// line and the slot's key freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "tests/support/fake_win.h"
#include "tests/support/tempprefix.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kStagingStart[] = "BOXHOP.EXE /C /MIN KELHUB.CMD /K ";

class StageRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KELHUB_OEMCP");
    std::memset(slotTable, 0, sizeof slotTable);
    for (int k = 1; k <= 9; ++k) {
      fake.SetProfile("KELHUB.INI", "Kel-Hub", "App" + std::to_string(k), "C:\\OLD.EXE E:\\old.txt");
    }
  }
  // Fills every field of the slot with something staging must replace.
  static void Clutter(int slot) {
    SlotState& s = slotTable[slot];
    std::strcpy(s.longPath, "E:\\stale\\long path.txt");
    std::strcpy(s.shortPath, " E:\\stale1.txt");
    std::strcpy(s.appCommand, "C:\\STALE.EXE  E:\\stale1.txt");
    std::strcpy(s.watchClass, "VISIOA");
    std::strcpy(commandBuffer, "BOXHOP.EXE stale command");
  }

  // Stages request in slot as the polling cycle does: from the slot's own
  // request field.
  static UINT Stage(const std::string& request, int slot) {
    std::memset(slotTable[slot].request, 'Z', sizeof slotTable[slot].request);
    std::memcpy(slotTable[slot].request, request.c_str(), request.size() + 1);
    return StageRequest(slotTable[slot].request, static_cast<UINT>(slot));
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(prefix_.path("log/kelhub.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempPrefix prefix_;  // the log of refusals goes here
  FakeWin fake;
};

struct Staged {
  const char* name;
  std::string request;
  int slot;
  std::string appCommand;
  std::string longPath;
  std::string shortPath;  // the stored text, with its leading blank
  std::string watchClass;
  int drive;
};

// Requests in; fields, staging command and calls out.
TEST_F(StageRequestTest, StagesRequests) {
  const Staged cases[] = {
      {"blank in the name and a second dot", "C:\\TOOLS\\WRITER.EXE E:\\Reports\\Summer Plan.rev2.txt", 3,
       "C:\\TOOLS\\WRITER.EXE  E:\\SummerP3.txt", "E:\\Reports\\Summer Plan.rev2.txt", " E:\\SummerP3.txt", "", 4},
      {"quoted long path with a blank", "C:\\APPS\\EDIT.EXE \"E:\\Docs\\Long name.txt\"", 1,
       "C:\\APPS\\EDIT.EXE  E:\\Longnam1.txt", "E:\\Docs\\Long name.txt", " E:\\Longnam1.txt", "", 4},
      {"8 characters: base 4", "C:\\EDIT.EXE D:\\Memo.txt", 5, "C:\\EDIT.EXE  D:\\Memo5.txt", "D:\\Memo.txt",
       " D:\\Memo5.txt", "", 3},
      {"11 characters: base 7", "C:\\EDIT.EXE E:\\Letter1.txt", 3, "C:\\EDIT.EXE  E:\\Letter13.txt", "E:\\Letter1.txt",
       " E:\\Letter13.txt", "", 4},
      {"12 characters: base 7", "C:\\EDIT.EXE E:\\Letters1.txt", 3, "C:\\EDIT.EXE  E:\\Letters3.txt",
       "E:\\Letters1.txt", " E:\\Letters3.txt", "", 4},
      {"a four-letter extension: cut to three", "C:\\EDIT.EXE E:\\Plan.html", 5, "C:\\EDIT.EXE  E:\\Plan5.htm",
       "E:\\Plan.html", " E:\\Plan5.htm", "", 4},
      {"below 4 characters: the base without its dot", "C:\\EDIT.EXE E:\\a.b", 1, "C:\\EDIT.EXE  E:\\a1.b", "E:\\a.b",
       " E:\\a1.b", "", 4},
      {"4 characters: base 0", "C:\\EDIT.EXE E:\\a.tx", 1, "C:\\EDIT.EXE  E:\\1.tx", "E:\\a.tx", " E:\\1.tx", "", 4},
      {"two dots: the last piece", "C:\\EDIT.EXE A:\\x\\Report.2024.final.doc", 2, "C:\\EDIT.EXE  A:\\Report22.doc",
       "A:\\x\\Report.2024.final.doc", " A:\\Report22.doc", "", 0},
      {"runs of dots separate like one", "C:\\EDIT.EXE Z:\\Notes..old", 9, "C:\\EDIT.EXE  Z:\\Notes9.old",
       "Z:\\Notes..old", " Z:\\Notes9.old", "", 25},
      {"no extension", "C:\\EDIT.EXE E:\\Docs\\README", 1, "C:\\EDIT.EXE  E:\\README1", "E:\\Docs\\README",
       " E:\\README1", "", 4},
      {"lower-case drive letter", "C:\\EDIT.EXE e:\\docs\\Memo.txt", 5, "C:\\EDIT.EXE  e:\\Memo5.txt",
       "e:\\docs\\Memo.txt", " e:\\Memo5.txt", "", 36},
      {"runs of blanks and double quotes", "C:\\EDIT.EXE   \"E:\\My   Docs\\Long  name.txt\"  ", 2,
       "C:\\EDIT.EXE  E:\\Longnam2.txt", "E:\\My Docs\\Long name.txt", " E:\\Longnam2.txt", "", 4},
      {"blanks before the program", "   C:\\EDIT.EXE E:\\Memo.txt", 5, "C:\\EDIT.EXE  E:\\Memo5.txt", "E:\\Memo.txt",
       " E:\\Memo5.txt", "", 4},
      {"quotes and tabs belong to the program token", "\"C:\\ED\tIT.EXE\" E:\\Memo.txt", 5,
       "\"C:\\ED\tIT.EXE\"  E:\\Memo5.txt", "E:\\Memo.txt", " E:\\Memo5.txt", "", 4},
      {"123W", "C:\\LOTUS\\123W.EXE E:\\Sheets\\Budget 2024.wk4", 4, "C:\\LOTUS\\123W.EXE  E:\\Budget24.wk4",
       "E:\\Sheets\\Budget 2024.wk4", " E:\\Budget24.wk4", "123WParent", 4},
      {"VIS", "C:\\VISIO\\VISIO.EXE E:\\Plan.vsd", 6, "C:\\VISIO\\VISIO.EXE  E:\\Plan6.vsd", "E:\\Plan.vsd",
       " E:\\Plan6.vsd", "VISIOA", 4},
      {"VIS before 123W: 123W wins", "C:\\VIS\\123W.EXE E:\\Plan.vsd", 6, "C:\\VIS\\123W.EXE  E:\\Plan6.vsd",
       "E:\\Plan.vsd", " E:\\Plan6.vsd", "123WParent", 4},
      {"123W before VIS", "C:\\123W\\VIS.EXE E:\\Plan.vsd", 6, "C:\\123W\\VIS.EXE  E:\\Plan6.vsd", "E:\\Plan.vsd",
       " E:\\Plan6.vsd", "123WParent", 4},
      {"lower case: no watch class", "C:\\lotus\\123w.exe C:\\vis\\Plan.vsd", 6, "C:\\lotus\\123w.exe  C:\\Plan6.vsd",
       "C:\\vis\\Plan.vsd", " C:\\Plan6.vsd", "", 2},
      {"VIS and 123W in the path only", "C:\\EDIT.EXE E:\\VIS\\123W Plan.vsd", 6, "C:\\EDIT.EXE  E:\\123WPla6.vsd",
       "E:\\VIS\\123W Plan.vsd", " E:\\123WPla6.vsd", "", 4},
      // OEM (code page 850) bytes in: U-umlaut 9A, u-umlaut 81, o-umlaut 94.
      // Only the program command turns into Windows-1252 (DC, FC, F6).
      {"umlauts",
       "C:\\PROGS\\GR\x9AN.EXE E:\\B\x81"
       "cher\\\x9A"
       "bersicht K\x94ln.txt",
       4,
       "C:\\PROGS\\GR\xDCN.EXE  E:\\\xDC"
       "bersic4.txt",
       "E:\\B\x81"
       "cher\\\x9A"
       "bersicht K\x94ln.txt",
       " E:\\\x9A"
       "bersic4.txt",
       "", 4},
      {"a character Windows lacks in a directory only", "C:\\EDIT.EXE E:\\\xB0\\Memo.txt", 5,
       "C:\\EDIT.EXE  E:\\Memo5.txt", "E:\\\xB0\\Memo.txt", " E:\\Memo5.txt", "", 4},
  };
  for (const Staged& c : cases) {
    SCOPED_TRACE(c.name);
    Clutter(c.slot);
    fake.ClearLog();

    EXPECT_EQ(Stage(c.request, c.slot), 0u);

    const SlotState& s = slotTable[c.slot];
    EXPECT_EQ(std::string(s.appCommand), c.appCommand);
    EXPECT_EQ(std::string(s.longPath), c.longPath);
    EXPECT_EQ(std::string(s.shortPath), c.shortPath);
    EXPECT_EQ(std::string(s.watchClass), c.watchClass);
    std::string staging = kStagingStart + c.longPath + c.shortPath;
    EXPECT_EQ(std::string(commandBuffer), staging);
    EXPECT_THAT(fake.Log(), ElementsAre("DosSelectDisk(" + std::to_string(c.drive) + ")", "DosChangeDir(\"\\\")",
                                        "WinExec(\"" + staging + "\", 0)"));
  }
  EXPECT_THAT(LogLines(), ElementsAre());
}

// The staging command, piece by piece: the long path (with a blank and a
// second dot) unquoted, one blank before the short path.
TEST_F(StageRequestTest, StagingCommandLeavesTheLongPathUnquotedWithOneBlankBeforeTheShortPath) {
  Stage("C:\\TOOLS\\WRITER.EXE E:\\Reports\\Summer Plan.rev2.txt", 3);
  EXPECT_STREQ(commandBuffer,
               "BOXHOP.EXE /C /MIN KELHUB.CMD /K "
               "E:\\Reports\\Summer Plan.rev2.txt"
               " "
               "E:\\SummerP3.txt");
}

// The request is split in place: a terminator takes the place of the first
// delimiter after each token, and nothing else changes.
TEST_F(StageRequestTest, SplitsTheRequestInPlace) {
  struct Case {
    std::string request;
    std::string after;  // | for a terminator
  } cases[] = {
      {"C:\\TOOLS\\WRITER.EXE E:\\Reports\\Summer Plan.rev2.txt",
       "C:\\TOOLS\\WRITER.EXE|E:\\Reports\\Summer|Plan.rev2.txt"},
      {"C:\\EDIT.EXE  \"E:\\My Docs\\x.txt\" ", "C:\\EDIT.EXE| \"E:\\My|Docs\\x.txt| "},
      // Refused requests are split all the same.
      {"C:\\EDIT.EXE \"Docs\\no drive\"", "C:\\EDIT.EXE|\"Docs\\no|drive|"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(c.request.size(), c.after.size());
    for (char& ch : c.after) ch = ch == '|' ? '\0' : ch;
    Stage(c.request, 3);
    EXPECT_EQ(std::string(slotTable[3].request, c.after.size() + 1), c.after + '\0');
  }
}

// The same request in two slots: two stagings whose short paths differ only
// in the slot digit, each record holding its own.
TEST_F(StageRequestTest, SameRequestInTwoSlots) {
  const std::string request = "C:\\EDIT.EXE E:\\Docs\\Minutes.txt";
  Stage(request, 1);
  Stage(request, 7);
  EXPECT_STREQ(slotTable[1].shortPath, " E:\\Minutes1.txt");
  EXPECT_STREQ(slotTable[7].shortPath, " E:\\Minutes7.txt");
  EXPECT_STREQ(slotTable[1].appCommand, "C:\\EDIT.EXE  E:\\Minutes1.txt");
  EXPECT_STREQ(slotTable[7].appCommand, "C:\\EDIT.EXE  E:\\Minutes7.txt");
  EXPECT_STREQ(slotTable[1].longPath, slotTable[7].longPath);
  EXPECT_THAT(fake.Log({FakeCallKind::WinExec}),
              ElementsAre(HasSubstr("Minutes.txt E:\\Minutes1.txt\""), HasSubstr("Minutes.txt E:\\Minutes7.txt\"")));
  for (int k : {2, 3, 4, 5, 6, 8, 9}) EXPECT_STREQ(slotTable[k].appCommand, "") << k;
}

struct Refused {
  const char* name;
  std::string request;
  const char* reason;
};

// What the daemon cannot serve is refused whole: fields emptied, no drive
// change, no command, one log line naming slot, request and reason, and the
// slot's key freed.
TEST_F(StageRequestTest, RefusesWhatItCannotServe) {
  const Refused cases[] = {
      {"only blanks", "    ", "it names no program"},
      {"no path", "C:\\EDIT.EXE", "it names no file after the program"},
      {"no path, blanks behind", "C:\\EDIT.EXE   ", "it names no file after the program"},
      {"only double quotes behind", "C:\\EDIT.EXE \"\" \"", "it names no file after the program"},
      {"no drive", "C:\\EDIT.EXE Docs\\Memo.txt", "does not begin with a drive letter, a colon and a backslash"},
      {"UNC path", "C:\\EDIT.EXE \\\\server\\share\\Memo.txt",
       "does not begin with a drive letter, a colon and a backslash"},
      {"drive without backslash", "C:\\EDIT.EXE E:Memo.txt",
       "does not begin with a drive letter, a colon and a backslash"},
      {"digit for a drive", "C:\\EDIT.EXE 1:\\Memo.txt", "does not begin with a drive letter, a colon and a backslash"},
      {"drive alone", "C:\\EDIT.EXE E:", "does not begin with a drive letter, a colon and a backslash"},
      {"root alone", "C:\\EDIT.EXE E:\\", "the path names no file"},
      {"root in backslashes", "C:\\EDIT.EXE \"E:\\\\\\ \\\"", "the path names no file"},
      {"long path of 128", "C:\\EDIT.EXE E:\\" + std::string(119, 'd') + "\\x.txt",
       "the path is longer than 127 characters"},
      {"program command of 128", "C:\\" + std::string(107, 'P') + ".EXE E:\\Memo.txt",
       "the program command would be longer than 127 characters"},
      // B0 is a shade block in code page 850: Windows-1252 has no such character.
      {"program Windows cannot name", "C:\\\xB0\\EDIT.EXE E:\\Memo.txt",
       "the program command holds U+2591, which Windows-1252 lacks"},
      {"short path Windows cannot name", "C:\\EDIT.EXE E:\\\xB0Memo.txt",
       "the program command holds U+2591, which Windows-1252 lacks"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const int slot = 6;
    Clutter(slot);
    fake.ClearLog();
    std::size_t linesBefore = LogLines().size();

    EXPECT_EQ(Stage(c.request, slot), 0u);

    const SlotState& s = slotTable[slot];
    EXPECT_STREQ(s.appCommand, "");
    EXPECT_STREQ(s.longPath, "");
    EXPECT_STREQ(s.shortPath, "");
    EXPECT_STREQ(s.watchClass, "");
    EXPECT_STREQ(commandBuffer, "");
    EXPECT_THAT(fake.Log(), ElementsAre(R"(WritePrivateProfileString("Kel-Hub", "App6", "", "KELHUB.INI"))"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_THAT(lines.back(), HasSubstr("slot 6: request \""));
    EXPECT_THAT(lines.back(), HasSubstr(c.reason));
  }
}

// The limits themselves still stage: a long path of 127 characters, a
// program command of 127; an extension of any length is cut to three.
TEST_F(StageRequestTest, TextsThatJustFitAreStaged) {
  const std::string longPath = "E:\\" + std::string(118, 'd') + "\\x.txt";
  ASSERT_EQ(longPath.size(), 127u);
  const std::string extension(50, 'e');
  const std::string program = "C:\\" + std::string(106, 'P') + ".EXE";
  struct Case {
    std::string request;
    std::string shortPath;
    std::size_t appCommandLength;
  } cases[] = {
      {"C:\\EDIT.EXE " + longPath, " E:\\x6.txt", 22},
      {"C:\\EDIT.EXE E:\\a." + extension, " E:\\a6.eee", 22},
      {program + " E:\\Memo.txt", " E:\\Memo6.txt", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fake.ClearLog();
    Stage(c.request, 6);
    EXPECT_EQ(std::string(slotTable[6].shortPath), c.shortPath);
    EXPECT_EQ(std::strlen(slotTable[6].appCommand), c.appCommandLength);
    EXPECT_THAT(fake.Log({FakeCallKind::WinExec}), ElementsAre(HasSubstr(c.shortPath + "\", 0)")));
  }
  EXPECT_THAT(LogLines(), ElementsAre());
}

// The request named in the log line is shown in UTF-8, and an empty request
// (the slot was emptied) has no key to free.
TEST_F(StageRequestTest, LogLineShowsTheRequestAndEmptyRequestFreesNoKey) {
  Stage(
      "C:\\EDIT.EXE B\x81"
      "cher\\Liste.txt",
      2);
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_THAT(LogLines().back(), HasSubstr("slot 2: request \"C:\\EDIT.EXE Bücher\\Liste.txt\" refused: the path does "
                                           "not begin with a drive letter"));

  fake.ClearLog();
  Clutter(2);
  EXPECT_EQ(Stage("", 2), 0u);
  EXPECT_STREQ(slotTable[2].appCommand, "");
  EXPECT_STREQ(slotTable[2].longPath, "");
  EXPECT_THAT(fake.Log(), ElementsAre());
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_THAT(LogLines().back(), HasSubstr("slot 2: request \"\" refused: the request is empty"));
  EXPECT_EQ(fake.Profile("KELHUB.INI", "Kel-Hub", "App2"), "");  // freed by the first refusal
}

// A request of 255 characters, the most a slot holds, is staged whole.
TEST_F(StageRequestTest, RequestOfTheFullWidth) {
  const std::string path = "E:\\" + std::string(98, 'd') + "\\Memo.txt";
  std::string request = "C:\\EDIT.EXE" + std::string(255 - 11 - path.size(), ' ') + path;
  ASSERT_EQ(request.size(), 255u);
  Stage(request, 8);
  EXPECT_EQ(std::string(slotTable[8].longPath), path);
  EXPECT_STREQ(slotTable[8].appCommand, "C:\\EDIT.EXE  E:\\Memo8.txt");
}

}  // namespace
