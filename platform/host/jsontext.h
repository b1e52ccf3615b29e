// platform/host/jsontext.h - text as a JSON string, for the output that
// scripts read (kelhub status --json).
#pragma once

#include <cstdio>
#include <string_view>

// Writes s to out as a JSON string, quotes included: '"' and '\' escaped,
// control characters as \n, \t ... or \u00XX, DEL as \u007f, whole UTF-8
// sequences as they are, and each byte that is no part of one (a host path
// need not be UTF-8) as the four characters \xHH (its backslash escaped), as
// the log and the terminal show it, so the output is always valid JSON in
// UTF-8.
// False when out could not be written.
bool PutJsonString(std::FILE* out, std::string_view s);
