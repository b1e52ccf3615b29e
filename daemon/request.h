// daemon/request.h - the daemon's rules for a request, as pure functions that
// tools which file requests share: whether the daemon would stage a request
// in a slot, the short path it would give its copy, and the commands it would
// run. Parameters in, verdict out: nothing here runs a command, touches a file
// or shares a buffer with the daemon.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/text.h"

// The longest request a slot holds.
inline constexpr std::size_t kMaxRequestLength = 255;
// The widths (terminating zero included) of the slot fields a staging fills.
inline constexpr std::size_t kLongPathField = 128;
inline constexpr std::size_t kShortPathField = 64;
inline constexpr std::size_t kAppCommandField = 128;
inline constexpr std::size_t kCommandField = 512;

// The work texts of one planning, emptied at the start of every call. A
// request is at most 255 characters, so none of these can overflow; the field
// widths are checked against the constants above.
struct RequestPlan {
  Text<kMaxRequestLength> request0;        // the request as it came, for the log
  Text<kMaxRequestLength> longPath;        // path tokens joined by single blanks
  Text<kMaxRequestLength> blanklessPath;   // path tokens joined with nothing between
  Text<kMaxRequestLength> shortPathText;   // one blank, then the short path
  Text<kMaxRequestLength> programCommand;  // program token, two blanks, short path (OEM)
  Text<kCommandField - 1> stagingCommand;  // the slot copy script's command
  std::string_view watchClass;             // "123WParent", "VISIOA" or empty
  char reason[160];                        // a refusal that words itself
};

// The 8.3 name of the copy of a file whose blank-less name is component
// (OEM bytes), in the slot of digit: where the first rule (up to seven
// characters of the whole name, the digit, a dot and the second
// dot-separated piece) gives an 8.3 name whose extension is the name's last
// one, that name; else the name without its last extension, less blanks,
// dots and what DOS keeps for itself, cut to seven ("_" when nothing is
// left), the digit, and the last extension cut to three (none when the name
// has none). "report.final.v2.docx" in slot 1 gives "reportf1.doc".
void ShortName(std::string_view component, char digit, Text<12>& out);

// Splits request (len bytes, in place) and forms the work texts of a staging
// in slot (1 to 9) in plan. nullptr when the request can be staged, else why
// not (a text that lives as long as plan).
const char* PlanRequest(RequestPlan& plan, char* request, std::size_t len, unsigned slot);

// Why the daemon would refuse request in slot (1 to 9), or nullptr when it
// would stage it; shortPath, when given, receives the short path it would
// form. Plans in a buffer of its own, so it never disturbs a staging.
const char* RequestRefusal(std::string_view request, unsigned slot, Text<62>* shortPath);
