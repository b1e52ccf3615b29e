// tests/support/codepage_table.cpp - reads the code page table file.
#include "tests/support/codepage_table.h"

#include <fstream>
#include <sstream>

namespace {

// Reads a tab-separated table of code page rows. LoadCodePageTable splits each data line into
// seven fields, turns the numeric ones into values through Hex and Point, and stops with a message
// at the first row whose numbers cannot be read or are out of range.
bool Hex(const std::string& s, unsigned long* v) {
  try {
    std::size_t used = 0;
    *v = std::stoul(s, &used, 16);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// "U+00C7 Ç" -> 0xC7
bool Point(const std::string& s, char32_t* c) {
  unsigned long v = 0;
  // For "U+00C7 Ç" the space is at 6, so 6 - 2 = 4 digits are taken.
  if (s.rfind("U+", 0) != 0 || !Hex(s.substr(2, s.find(' ') - 2), &v)) return false;
  *c = static_cast<char32_t>(v);
  return true;
}

}  // namespace

bool LoadCodePageTable(const char* path, std::vector<CodePageRow>* rows, std::string* error) {
  rows->clear();
  std::ifstream in(path);
  if (!in) {
    *error = std::string("cannot open ") + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("oem", 0) == 0) continue;
    std::stringstream ss(line);
    // Fields a short line lacks stay empty: an empty number fails the row, an empty last mark just
    // means not exact.
    std::string f[7];
    for (auto& x : f) std::getline(ss, x, '\t');
    CodePageRow r;
    unsigned long oem = 0, a850 = 0, a437 = 0;
    if (!Hex(f[0], &oem) || oem < 0x80 || oem > 0xFF || !Point(f[1], &r.cp850.point) || !Hex(f[2], &a850) ||
        !Point(f[4], &r.cp437.point) || !Hex(f[5], &a437) || a850 > 0xFF || a437 > 0xFF) {
      *error = "bad row: " + line;
      return false;
    }
    r.oem = static_cast<unsigned>(oem);
    r.cp850.ansi = static_cast<unsigned>(a850);
    r.cp850.exact = f[3] == "exact";
    r.cp437.ansi = static_cast<unsigned>(a437);
    r.cp437.exact = f[6] == "exact";
    rows->push_back(r);
  }
  if (rows->size() != 128) {
    *error = "expected 128 rows, read " + std::to_string(rows->size());
    return false;
  }
  return true;
}
