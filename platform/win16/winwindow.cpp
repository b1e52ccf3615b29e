// platform/win16/winwindow.cpp - window classes, windows and system menus of the
// WIN-OS/2 stand-in.
//
// A window is a record of the layer, not a picture: it has a class, a title,
// a style, a window procedure, a show state and, once asked for, a system
// menu of its own. Top-level windows are entered in the window registry so
// FindWindow of another process sees them. Everything lives in fixed tables;
// handles are handed out from counters and a freed handle is not handed out
// again until the counter has gone round.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/text.h"
#include "platform/win16/internal/winloop.h"
#include "platform/win16/internal/winregistry.h"
#include "platform/win16/win16.h"

namespace {

constexpr int kMaxClasses = 32;
constexpr int kMaxWindows = 64;
constexpr int kMaxMenus = 64;
constexpr int kMaxMenuItems = 32;
constexpr int kMaxResources = 16;

using ClassName = Text<255>;
using ItemText = Text<127>;

struct ClassRec {
  bool used = false;
  ClassName name;
  WNDCLASS wc{};  // lpszClassName and lpszMenuName are not kept
};

struct WindowRec {
  HWND handle = 0;  // 0: free
  int cls = 0;
  Text<255> title;  // a longer title is cut: nothing but a person reads it
  DWORD style = 0;
  HWND parent = 0;
  HINSTANCE instance = 0;
  bool visible = false;
  bool minimized = false;
  bool destroying = false;
  HMENU sysMenu = 0;
};

struct MenuItem {
  UINT flags = 0;  // MF_STRING or MF_SEPARATOR
  UINT id = 0;
  ItemText text;
};

struct MenuRec {
  HMENU handle = 0;  // 0: free
  int count = 0;
  MenuItem items[kMaxMenuItems];
};

struct ResourceRec {
  WORD handle = 0;
  HINSTANCE instance = 0;
  Text<63> name;
};

ClassRec gClasses[kMaxClasses];
WindowRec gWindows[kMaxWindows];
MenuRec gMenus[kMaxMenus];
ResourceRec gIcons[kMaxResources];
ResourceRec gCursors[kMaxResources];
WORD gNextWindow = 0;
WORD gNextMenu = 0;

constexpr WORD kWindowBase = 0x0200;
constexpr WORD kMenuBase = 0x4000;
constexpr WORD kClassAtomBase = 0xC000;
constexpr WORD kIconBase = 0x7000;
constexpr WORD kCursorBase = 0x7800;

// The standard system menu of an overlapped window, as Windows 3.1 lays it out.
struct StandardItem {
  UINT id;
  const char* text;  // nullptr: separator
};
constexpr StandardItem kStandardSystemMenu[] = {
    {SC_RESTORE, "&Restore"},
    {SC_MOVE, "&Move"},
    {SC_SIZE, "&Size"},
    {SC_MINIMIZE, "Mi&nimize"},
    {SC_MAXIMIZE, "Ma&ximize"},
    {0, nullptr},
    {SC_CLOSE, "&Close\tAlt+F4"},
    {0, nullptr},
    {SC_TASKLIST, "S&witch To...\tCtrl+Esc"},
};

bool IsIntResource(LPCSTR name) { return reinterpret_cast<std::uintptr_t>(name) < 0x10000u; }

// Class and resource names are atoms in Windows, which fold only a to z:
// other letters (ä and Ä) stay apart, unlike the names of files and profile
// keys.
bool SameAtomName(std::string_view a, std::string_view b) { return SameIgnoringAsciiCase(a, b); }

int FindClass(LPCSTR name) {
  if (name == nullptr || IsIntResource(name)) return -1;
  for (int i = 0; i < kMaxClasses; ++i)
    if (gClasses[i].used && SameAtomName(gClasses[i].name.view(), name)) return i;
  return -1;
}

// The record of a table with the given handle; handle 0 finds a free one.
template <typename Rec, std::size_t N>
Rec* RecordOf(Rec (&table)[N], WORD handle) {
  for (auto& r : table)
    if (r.handle == handle) return &r;
  return nullptr;
}

WindowRec* FindWindowRec(HWND hwnd) { return hwnd == 0 ? nullptr : RecordOf(gWindows, hwnd); }

MenuRec* FindMenuRec(HMENU menu) { return menu == 0 ? nullptr : RecordOf(gMenus, menu); }

bool WindowHandleInUse(WORD h) { return FindWindowRec(h) != nullptr; }
bool MenuHandleInUse(WORD h) { return FindMenuRec(h) != nullptr; }

// The next handle of a range of 0x3000 values above base that is not in use.
WORD NextHandle(WORD& counter, WORD base, bool (*inUse)(WORD)) {
  for (int tries = 0; tries < 0x3000; ++tries) {
    counter = static_cast<WORD>((counter + 1) % 0x3000);
    WORD h = static_cast<WORD>(base + counter);
    if (!inUse(h)) return h;
  }
  return 0;
}

bool IsTopLevel(const WindowRec& w) { return w.parent == 0; }

// Whether another live top-level window of this process has class cls.
bool OtherTopLevelOfClass(const WindowRec& self) {
  for (const auto& w : gWindows)
    if (w.handle != 0 && &w != &self && IsTopLevel(w) && w.cls == self.cls) return true;
  return false;
}

void FreeMenu(HMENU menu) {
  if (MenuRec* m = FindMenuRec(menu)) *m = MenuRec{};
}

MenuItem* ItemOf(MenuRec* m, UINT item, UINT flags, int* index = nullptr) {
  if (m == nullptr) return nullptr;
  if (flags & MF_BYPOSITION) {
    if (item >= static_cast<UINT>(m->count)) return nullptr;
    if (index) *index = item;
    return &m->items[item];
  }
  for (int i = 0; i < m->count; ++i) {
    if (!(m->items[i].flags & MF_SEPARATOR) && m->items[i].id == item) {
      if (index) *index = i;
      return &m->items[i];
    }
  }
  return nullptr;
}

// LoadIcon and LoadCursor: the layer draws nothing, so a resource is only a
// handle, the same one for the same instance and name. A standard resource
// (given by number) has a handle of its own number's low bits.
WORD LoadResource(ResourceRec* table, WORD base, HINSTANCE instance, LPCSTR name) {
  if (name == nullptr) return 0;
  if (IsIntResource(name)) return static_cast<WORD>(base + 0x400 + (reinterpret_cast<std::uintptr_t>(name) & 0x3FF));
  std::string_view n(name);
  for (int i = 0; i < kMaxResources; ++i)
    if (table[i].handle != 0 && table[i].instance == instance && SameAtomName(table[i].name.view(), n))
      return table[i].handle;
  for (int i = 0; i < kMaxResources; ++i) {
    if (table[i].handle != 0) continue;
    if (!table[i].name.assign(n)) return 0;  // a name too long to be a resource name
    table[i].instance = instance;
    table[i].handle = static_cast<WORD>(base + 1 + i);
    return table[i].handle;
  }
  return 0;  // table full
}

}  // namespace

WORD RegisterClass(const WNDCLASS* wc) {
  if (wc == nullptr || wc->lpszClassName == nullptr || IsIntResource(wc->lpszClassName)) return 0;
  if (wc->lpfnWndProc == nullptr) return 0;
  if (FindClass(wc->lpszClassName) >= 0) return 0;
  for (int i = 0; i < kMaxClasses; ++i) {
    if (gClasses[i].used) continue;
    if (!gClasses[i].name.assign(wc->lpszClassName)) return 0;  // a longer name is no class name
    gClasses[i].used = true;
    gClasses[i].wc = *wc;
    gClasses[i].wc.lpszClassName = nullptr;
    gClasses[i].wc.lpszMenuName = nullptr;
    return static_cast<WORD>(kClassAtomBase + i);
  }
  return 0;
}

HICON LoadIcon(HINSTANCE instance, LPCSTR name) { return LoadResource(gIcons, kIconBase, instance, name); }

HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name) { return LoadResource(gCursors, kCursorBase, instance, name); }

HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int /*x*/, int /*y*/, int /*width*/, int /*height*/,
                  HWND parent, HMENU /*menu*/, HINSTANCE instance, void* /*param*/) {
  int cls = FindClass(className);
  if (cls < 0) return 0;
  if (parent != 0 && FindWindowRec(parent) == nullptr) return 0;
  if ((style & WS_CHILD) && parent == 0) return 0;
  WindowRec* w = RecordOf(gWindows, 0);
  if (w == nullptr) return 0;
  HWND hwnd = NextHandle(gNextWindow, kWindowBase, WindowHandleInUse);
  if (hwnd == 0) return 0;
  *w = WindowRec{};
  w->cls = cls;
  w->title.assignCut(windowName ? windowName : "");
  w->style = style;
  w->parent = parent;
  w->instance = instance;
  // Entered before WM_CREATE, so a failure is known before the window
  // procedure starts anything (a timer, say) for a window that will not be.
  // One entry stands for all of this process's windows of a class: it is
  // entered with the first and removed with the last.
  if (parent == 0 && !OtherTopLevelOfClass(*w) && !RegistryAddWindow(gClasses[cls].name.c_str())) return 0;
  w->handle = hwnd;
  // The creation data cannot travel in a 32-bit lParam on this host; the
  // programs of this system pass none, so WM_CREATE carries 0.
  if (SendMessage(hwnd, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(hwnd);
    return 0;
  }
  return IsWindow(hwnd) ? hwnd : 0;
}

BOOL ShowWindow(HWND hwnd, int show) {
  WindowRec* w = FindWindowRec(hwnd);
  if (w == nullptr) return FALSE;
  BOOL wasVisible = w->visible ? TRUE : FALSE;
  switch (show) {
    case SW_HIDE:
      w->visible = false;
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
      w->visible = true;
      w->minimized = true;
      break;
    case SW_SHOW:
      w->visible = true;
      break;
    default:  // SW_SHOWNORMAL, SW_RESTORE, SW_SHOWMAXIMIZED and the rest
      w->visible = true;
      w->minimized = false;
      break;
  }
  return wasVisible;
}

BOOL DestroyWindow(HWND hwnd) {
  WindowRec* w = FindWindowRec(hwnd);
  if (w == nullptr || w->destroying) return FALSE;
  w->destroying = true;
  SendMessage(hwnd, WM_DESTROY, 0, 0);
  // Children go with their parent.
  for (auto& c : gWindows)
    if (c.handle != 0 && c.parent == hwnd) DestroyWindow(c.handle);
  KillWindowTimers(hwnd);
  w = FindWindowRec(hwnd);  // the table does not move, but look again after the calls
  if (w == nullptr) return TRUE;
  FreeMenu(w->sysMenu);
  bool removeEntry = IsTopLevel(*w) && !OtherTopLevelOfClass(*w);
  ClassName name = gClasses[w->cls].name;
  *w = WindowRec{};
  if (removeEntry) RegistryRemoveWindow(name.c_str());
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return FindWindowRec(hwnd) != nullptr ? TRUE : FALSE; }

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = WindowProcOf(hwnd);
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  switch (msg) {
    case WM_SYSCOMMAND:
      // The low four bits of a system command are Windows' own; commands
      // that are not the system menu's (the about item 199, say) do nothing.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          SendMessage(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          ShowWindow(hwnd, SW_SHOWMAXIMIZED);
          break;
        case SC_RESTORE:
          ShowWindow(hwnd, SW_RESTORE);
          break;
        default:  // moving, sizing and the task list have no meaning without a screen
          break;
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      return 1;
    default:
      return 0;
  }
}

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  WindowRec* w = FindWindowRec(hwnd);
  if (w == nullptr) return 0;
  if (revert) {
    FreeMenu(w->sysMenu);
    w->sysMenu = 0;
    return 0;
  }
  if (w->sysMenu != 0) return w->sysMenu;
  MenuRec* m = RecordOf(gMenus, 0);
  if (m == nullptr) return 0;
  HMENU h = NextHandle(gNextMenu, kMenuBase, MenuHandleInUse);
  if (h == 0) return 0;
  *m = MenuRec{};
  for (const auto& s : kStandardSystemMenu) {
    MenuItem& item = m->items[m->count++];
    item.flags = s.text ? MF_STRING : MF_SEPARATOR;
    item.id = s.id;
    item.text.assign(s.text ? s.text : "");
  }
  m->handle = h;
  w->sysMenu = h;
  return h;
}

BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT newId, LPCSTR newItem) {
  MenuItem* item = ItemOf(FindMenuRec(menu), position, flags);
  if (item == nullptr) return FALSE;
  ItemText text;
  bool separator = (flags & MF_SEPARATOR) != 0;
  // A text longer than an item holds is refused, not cut: a cut label could
  // name a different command.
  if (!separator && !text.assign(newItem ? newItem : "")) return FALSE;
  item->flags = separator ? MF_SEPARATOR : MF_STRING;
  item->id = separator ? 0 : newId;
  item->text = text;
  return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  MenuRec* m = FindMenuRec(menu);
  int index = -1;
  if (ItemOf(m, position, flags, &index) == nullptr) return FALSE;
  for (int i = index; i + 1 < m->count; ++i) m->items[i] = m->items[i + 1];
  m->items[--m->count] = MenuItem{};
  return TRUE;
}

int GetMenuItemCount(HMENU menu) {
  MenuRec* m = FindMenuRec(menu);
  return m ? m->count : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  if (position < 0) return 0xFFFF;
  MenuItem* item = ItemOf(FindMenuRec(menu), static_cast<UINT>(position), MF_BYPOSITION);
  if (item == nullptr) return 0xFFFF;
  return (item->flags & MF_SEPARATOR) ? 0 : item->id;
}

int GetMenuString(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags) {
  MenuItem* it = ItemOf(FindMenuRec(menu), item, flags);
  if (it == nullptr) return 0;
  int len = static_cast<int>(it->text.size());
  if (buffer == nullptr) return len;
  if (size <= 0) return 0;
  int n = len < size - 1 ? len : size - 1;  // cut to the buffer with its zero
  for (int i = 0; i < n; ++i) buffer[i] = it->text[static_cast<std::size_t>(i)];
  buffer[n] = '\0';
  return n;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = ItemOf(FindMenuRec(menu), item, flags);
  return it ? it->flags : 0xFFFF;
}

// --- the layer's own ------------------------------------------------------------

WNDPROC WindowProcOf(HWND hwnd) {
  WindowRec* w = FindWindowRec(hwnd);
  return w ? gClasses[w->cls].wc.lpfnWndProc : nullptr;
}

int TopLevelWindows(HWND* out, int max) {
  int n = 0;
  for (const auto& w : gWindows)
    if (w.handle != 0 && IsTopLevel(w) && n < max) out[n++] = w.handle;
  return n;
}

void ResetWindowTable() {
  for (auto& w : gWindows) {
    if (w.handle != 0 && IsTopLevel(w) && !OtherTopLevelOfClass(w)) RegistryRemoveWindow(gClasses[w.cls].name.c_str());
    w = WindowRec{};
  }
  for (auto& c : gClasses) c = ClassRec{};
  for (auto& w : gWindows) w = WindowRec{};
  for (auto& m : gMenus) m = MenuRec{};
  for (auto& r : gIcons) r = ResourceRec{};
  for (auto& r : gCursors) r = ResourceRec{};
  gNextWindow = 0;
  gNextMenu = 0;
}
