// platform/win16/profileini.cpp - the profile file's text as Windows 3.1
// reads it, parsed in place in one static buffer:
// - a line ends at CR LF, at a lone CR or at a lone LF;
// - a line whose first non-blank is '[' names a section (up to the first ']',
//   blanks inside dropped); one whose first non-blank is ';' is a comment; any
//   other line with a '=' is a key line (key and value without the blanks
//   around them, a value with the same quote character at both ends without
//   that pair); a line without '=' is no key;
// - names match without regard to letter case (Windows-1252 letter pairs);
//   only the first section of a name counts, and in it the first key of a
//   name; keys before the first section cannot be reached.
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/win16/internal/profilefile.h"

char gIniFile[kIniFileMax];
std::size_t gIniLen = 0;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsIniLineEnd(char c) { return c == '\r' || c == '\n'; }

IniLine IniLineAt(std::size_t pos) {
  IniLine l;
  l.start = pos;
  std::size_t i = pos;
  while (i < gIniLen && !IsIniLineEnd(gIniFile[i])) ++i;
  l.end = i;
  if (i < gIniLen) {
    if (gIniFile[i] == '\r' && i + 1 < gIniLen && gIniFile[i + 1] == '\n') ++i;
    ++i;
  }
  l.next = i;
  return l;
}

IniParsed ParseIniLine(const IniLine& l) {
  IniParsed p;
  std::string_view s(gIniFile + l.start, l.end - l.start);
  std::string_view t = TrimBlanks(s);
  if (t.empty()) {
    p.kind = IniKind::Blank;
    return p;
  }
  if (t.front() == '[') {
    std::string_view inner = t.substr(1);
    std::size_t close = inner.find(']');
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    p.kind = IniKind::Section;
    p.name = TrimBlanks(inner);
    return p;
  }
  if (t.front() == ';') return p;
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  p.kind = IniKind::Key;
  p.name = TrimBlanks(t.substr(0, eq));
  std::string_view v = TrimBlanks(t.substr(eq + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  p.value = v;
  return p;
}

IniPlace LocateIni(std::string_view section, const char* key) {
  IniPlace pl;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < gIniLen) {
    IniLine l = IniLineAt(pos);
    IniParsed p = ParseIniLine(l);
    if (p.kind == IniKind::Section) {
      if (inside) {
        pl.sectionEnd = l.start;
        return pl;
      }
      if (!pl.sectionFound && SameIgnoringCase(CodePage::Cp1252, p.name, section)) {
        pl.sectionFound = true;
        pl.sectionStart = l.start;
        inside = true;
      }
    }
    if (inside && p.kind != IniKind::Blank) {
      pl.insertAt = l.next;
      pl.insertNeedsLineEnd = l.next == l.end;
    }
    if (inside && p.kind == IniKind::Key && key && !pl.keyFound && SameIgnoringCase(CodePage::Cp1252, p.name, key)) {
      pl.keyFound = true;
      pl.keyLine = l;
      pl.keyName = p.name;
      pl.keyValue = p.value;
    }
    pos = l.next;
  }
  if (inside) pl.sectionEnd = gIniLen;
  return pl;
}

bool SpliceIni(std::size_t at, std::size_t cut, std::initializer_list<std::string_view> pieces) {
  std::size_t add = 0;
  for (std::string_view p : pieces) add += p.size();
  if (gIniLen - cut + add > kIniFileMax) return false;
  std::size_t tail = gIniLen - (at + cut);
  if (tail > 0) std::memmove(gIniFile + at + add, gIniFile + at + cut, tail);
  std::size_t pos = at;
  for (std::string_view p : pieces) {
    if (!p.empty()) std::memcpy(gIniFile + pos, p.data(), p.size());
    pos += p.size();
  }
  gIniLen = gIniLen - cut + add;
  return true;
}
