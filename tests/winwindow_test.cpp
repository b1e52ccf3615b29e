// tests/winwindow_test.cpp - window classes, windows, system menus and the
// default window handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/prefix.h"
#include "platform/win16/internal/winloop.h"
#include "platform/win16/internal/winregistry.h"
#include "platform/win16/win16.h"
#include "tests/support/tempprefix.h"
#include "tests/support/testwindow.h"

namespace {

// Registers one window class whose procedure logs each message it gets, together with what the
// registry and IsWindow say at that moment. The tests then create, destroy, show or send to
// windows and compare the log or the answers. Two globals steer the procedure: its reply to
// WM_CREATE, and whether WM_CLOSE goes on to DefWindowProc. SetUp puts the log and both globals
// back before it registers the class, so no test depends on an earlier one. The menu tests read a
// whole system menu into a list and compare that.
struct Call {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  bool registered;  // whether the registry had the window at that moment
  bool isWindow;
};

// Global because a window procedure is a plain function and has no way to reach the fixture.
std::vector<Call> gCalls;
// -1 makes the creation fail; 0 lets it go on.
LRESULT gCreateAnswer = 0;
bool gCloseToDefault = true;

LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Logged before the message is handled, since DefWindowProc may send further messages from
  // within. A close that destroys the window is thus logged as WM_CLOSE, then WM_DESTROY.
  gCalls.push_back({hwnd, msg, wParam, RegistryHasWindow("TestClass"), IsWindow(hwnd) != 0});
  if (msg == WM_CREATE) return gCreateAnswer;
  if (msg == WM_CLOSE && !gCloseToDefault) return 0;
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetWindows();
    // Emptied after ResetWindows, so that messages from windows it may take down do not count for
    // the test.
    gCalls.clear();
    gCreateAnswer = 0;
    gCloseToDefault = true;
    WNDCLASS wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = 1;
    wc.hIcon = LoadIcon(1, "DMNICON");
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    // Windows takes a colour index plus one as a background brush, so that index 0 is not mistaken
    // for no brush.
    wc.hbrBackground = COLOR_WINDOW + 1;
    wc.lpszClassName = "TestClass";
    ASSERT_NE(RegisterClass(&wc), 0);
  }
  void TearDown() override { ResetWindows(); }

  // Gives 0 when the creation fails, so callers check the handle before they rely on it.
  HWND Make() {
    return CreateWindow("TestClass", "Test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, 0, 0, 1, nullptr);
  }

  std::vector<UINT> Messages() const {
    std::vector<UINT> m;
    for (const auto& c : gCalls) m.push_back(c.message);
    return m;
  }

  TempPrefix prefix_;
};

TEST_F(Windows, CreateSendsWmCreateToRegisteredWindowDuringTheCall) {
  HWND hwnd = Make();
  ASSERT_NE(hwnd, 0);
  ASSERT_EQ(Messages(), (std::vector<UINT>{WM_CREATE}));
  EXPECT_EQ(gCalls[0].hwnd, hwnd);
  EXPECT_TRUE(gCalls[0].isWindow);
  EXPECT_TRUE(gCalls[0].registered);
  EXPECT_TRUE(RegistryHasWindow("testclass"));

  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
  EXPECT_TRUE(gCalls[1].isWindow);  // still a window while it hears WM_DESTROY
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(RegistryHasWindow("TestClass"));
  // The handle is dead after the first call, so destroying it again fails.
  EXPECT_FALSE(DestroyWindow(hwnd));
}

// The window already exists when it refuses, so it still hears WM_DESTROY before CreateWindow
// answers 0, and its registry entry goes as well.
TEST_F(Windows, CreateRefusedByWmCreateLeavesNoWindow) {
  gCreateAnswer = -1;
  EXPECT_EQ(Make(), 0);
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
  EXPECT_FALSE(RegistryHasWindow("TestClass"));
}

TEST_F(Windows, ClassesAreFoundWithoutRegardToCase) {
  WNDCLASS wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = "TESTCLASS";
  EXPECT_EQ(RegisterClass(&wc), 0);  // already there
  wc.lpszClassName = nullptr;
  EXPECT_EQ(RegisterClass(&wc), 0);
  EXPECT_NE(CreateWindow("testclass", "", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, 0, 1, nullptr), 0);
  EXPECT_EQ(CreateWindow("NoSuchClass", "", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, 0, 1, nullptr), 0);
}

// The registry entry belongs to the class, not to one window: it must outlive the first window and
// go with the second.
TEST_F(Windows, SecondWindowOfClassKeepsTheRegistryEntry) {
  HWND a = Make();
  HWND b = Make();
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  DestroyWindow(a);
  EXPECT_TRUE(RegistryHasWindow("TestClass"));
  DestroyWindow(b);
  EXPECT_FALSE(RegistryHasWindow("TestClass"));
}

struct ItemView {
  UINT id;
  std::string text;
  bool operator==(const ItemView&) const = default;
};

// Lists the items by position. For a menu that is gone the count is -1, so the loop does not run
// and the list is empty. A separator has no text to fetch and is entered as a dash.
std::vector<ItemView> ReadMenu(HMENU menu) {
  std::vector<ItemView> items;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    char buf[64];
    UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      items.push_back({GetMenuItemID(menu, i), "-"});
      continue;
    }
    GetMenuString(menu, static_cast<UINT>(i), buf, sizeof buf, MF_BYPOSITION);
    items.push_back({GetMenuItemID(menu, i), buf});
  }
  return items;
}

// The order matters, as the tests address items by position: 0 is Restore, 2 to 4 are Size,
// Minimize and Maximize, 8 is the last. The tab parts the label from its shortcut.
const std::vector<ItemView> kStandard = {
    {SC_RESTORE, "&Restore"},
    {SC_MOVE, "&Move"},
    {SC_SIZE, "&Size"},
    {SC_MINIMIZE, "Mi&nimize"},
    {SC_MAXIMIZE, "Ma&ximize"},
    {0, "-"},
    {SC_CLOSE, "&Close\tAlt+F4"},
    {0, "-"},
    {SC_TASKLIST, "S&witch To...\tCtrl+Esc"},
};

TEST_F(Windows, SystemMenuChangedAsTheDaemonDoes) {
  HWND hwnd = Make();
  HMENU menu = GetSystemMenu(hwnd, FALSE);
  ASSERT_NE(menu, 0);
  EXPECT_EQ(ReadMenu(menu), kStandard);

  // Replaces Restore in place, with a new id as well as a new text, so the other positions stay as
  // they are.
  EXPECT_TRUE(ModifyMenu(menu, 0, MF_BYPOSITION | MF_STRING, 199, "Produktinformation"));
  // Deleted from the highest position down, because each deletion moves the later items up. In the
  // order 2, 3, 4 the calls would take Size, Maximize and Close.
  EXPECT_TRUE(DeleteMenu(menu, 4, MF_BYPOSITION));
  EXPECT_TRUE(DeleteMenu(menu, 3, MF_BYPOSITION));
  EXPECT_TRUE(DeleteMenu(menu, 2, MF_BYPOSITION));
  const std::vector<ItemView> changed = {
      {199, "Produktinformation"},  {SC_MOVE, "&Move"}, {0, "-"},
      {SC_CLOSE, "&Close\tAlt+F4"}, {0, "-"},           {SC_TASKLIST, "S&witch To...\tCtrl+Esc"},
  };
  EXPECT_EQ(ReadMenu(menu), changed);
  // The window keeps its copy; asking again gives the same, changed menu.
  EXPECT_EQ(GetSystemMenu(hwnd, FALSE), menu);
  EXPECT_EQ(ReadMenu(menu), changed);
  // By command, too.
  char buf[32];
  EXPECT_EQ(GetMenuString(menu, 199, buf, sizeof buf, MF_BYCOMMAND), 18);
  EXPECT_STREQ(buf, "Produktinformation");
  // The size counts the closing null, so 8 bytes hold 7 characters, and the answer is the length
  // copied without the null.
  EXPECT_EQ(GetMenuString(menu, 199, buf, 8, MF_BYCOMMAND), 7);  // cut to the buffer
  EXPECT_STREQ(buf, "Produkt");

  // Reverting drops the copy; the next one is the standard menu again.
  EXPECT_EQ(GetSystemMenu(hwnd, TRUE), 0);
  // The old handle is dead from here on, so whoever kept it has to ask for the menu again.
  EXPECT_EQ(GetMenuItemCount(menu), -1);
  HMENU fresh = GetSystemMenu(hwnd, FALSE);
  EXPECT_EQ(ReadMenu(fresh), kStandard);
}

TEST_F(Windows, MenuCallsOutOfRangeChangeNothing) {
  HMENU menu = GetSystemMenu(Make(), FALSE);
  // The standard menu has nine items, so 9 is the first position past the end.
  EXPECT_FALSE(DeleteMenu(menu, 9, MF_BYPOSITION));
  EXPECT_FALSE(ModifyMenu(menu, 9, MF_BYPOSITION, 5, "x"));
  EXPECT_FALSE(DeleteMenu(menu, 199, MF_BYCOMMAND));
  // Position 0 exists, so it is the length of the text that is refused; the item keeps its old
  // text and id.
  EXPECT_FALSE(ModifyMenu(menu, 0, MF_BYPOSITION, 5, std::string(500, 'x').c_str()));
  EXPECT_EQ(ReadMenu(menu), kStandard);
  EXPECT_EQ(GetMenuItemID(menu, 9), 0xFFFF);
  EXPECT_EQ(GetMenuState(menu, 9, MF_BYPOSITION), 0xFFFF);
  EXPECT_EQ(GetMenuItemCount(0x1234), -1);
  EXPECT_EQ(GetSystemMenu(0x1234, FALSE), 0);
}

TEST_F(Windows, DefaultHandling) {
  HWND hwnd = Make();
  gCalls.clear();
  // A command the system menu does not have does nothing.
  EXPECT_EQ(SendMessage(hwnd, WM_SYSCOMMAND, 199, 0), 0);
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_SYSCOMMAND}));
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(SendMessage(hwnd, WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_TRUE(IsWindow(hwnd));

  // Close: a window that keeps WM_CLOSE to itself stays.
  gCloseToDefault = false;
  gCalls.clear();
  // SendMessage returns only when the procedure is done, so the WM_CLOSE sent from within is
  // already in the log.
  SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE}));
  EXPECT_TRUE(IsWindow(hwnd));
  // Passed on to the default handling, WM_CLOSE destroys it.
  gCloseToDefault = true;
  gCalls.clear();
  // SC_CLOSE is 0xF060, so this sends 0xF062, which must still be taken as a close.
  SendMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE | 0x2, 0);  // Windows' own low bits are ignored
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(SendMessage(hwnd, WM_CLOSE, 0, 0), 0);  // to no window: nothing
}

// The answer tells the state before the call. The window is created without WS_VISIBLE, hence the
// first FALSE; a minimized window counts as visible, hence the TRUE after it.
TEST_F(Windows, ShowWindowAnswersWhetherItWasVisible) {
  HWND hwnd = Make();
  EXPECT_EQ(ShowWindow(hwnd, SW_MINIMIZE), FALSE);
  EXPECT_EQ(ShowWindow(hwnd, SW_SHOWNORMAL), TRUE);
  EXPECT_EQ(ShowWindow(hwnd, SW_HIDE), TRUE);
  EXPECT_EQ(ShowWindow(hwnd, SW_SHOW), FALSE);
  EXPECT_EQ(ShowWindow(0x1234, SW_SHOW), FALSE);
}

// Equal names give equal handles without regard to case, different names give different ones, and
// a null name gives 0.
TEST_F(Windows, ResourcesAreHandlesOfTheirNames) {
  EXPECT_NE(LoadIcon(1, "DMNICON"), 0);
  EXPECT_EQ(LoadIcon(1, "DMNICON"), LoadIcon(1, "dmnicon"));
  EXPECT_NE(LoadIcon(1, "DMNICON"), LoadIcon(1, "OTHER"));
  EXPECT_NE(LoadCursor(0, IDC_ARROW), 0);
  EXPECT_EQ(LoadIcon(1, nullptr), 0);
}

}  // namespace
