// tests/support/codepage_table.h - the code page table file
// (tests/data/codepages.tsv) read into rows, for tests that check the layer
// against it.
#pragma once

#include <string>
#include <vector>

struct CodePageRow {
  unsigned oem = 0;  // the OEM byte, 80h to FFh
  struct Page {
    char32_t point = 0;  // its character in the page
    unsigned ansi = 0;   // the Windows-1252 byte it becomes
    bool exact = false;  // false: 1252 lacks it and ansi stands in
  } cp850, cp437;
};

// The 128 rows of the table file at path (a test passes
// KEL_SOURCE_DIR "/tests/data/codepages.tsv"), in file order; false (and
// *error says why) when the file is missing or a row cannot be read.
bool LoadCodePageTable(const char* path, std::vector<CodePageRow>* rows, std::string* error);
