// kelhub/standin.h - the stand-in that kelhub open gives a file whose path
// no request can carry: a link on the prefix's stand-in drive K:, in a
// folder of the request's own, under a name a request can carry (the
// folders, their notes and their sweep are the journal's,
// journal/standin.h).
#pragma once

#include <string_view>

#include "journal/standin.h"
#include "kelhub/kelhub.h"

// The name that stands in for the host name name (bytes as the host holds
// them), in OEM bytes: each character that both the OEM code page and
// Windows-1252 have stays, "–" becomes "-", "€" "EUR", and every other
// character, each byte that is not UTF-8, a control character, a double
// quote, a backslash, and a blank at either end or after a blank becomes
// "_". out is cleared first; false when it has no room.
bool StandInName(std::string_view name, Line& out);

// The DOS path "K:\ID\NAME" of the stand-in in folder id for the host file
// real; false when it has no room.
bool StandInDos(std::string_view real, std::string_view id, Line& out);

// Makes the stand-in for the host file real: the stand-in drive, a new
// folder and in it the link to real under StandInName's name; dos receives
// its DOS path, id its folder. False after a message (exit code *rc).
bool MakeStandIn(const HostPath& real, Line& dos, StandInId& id, int* rc);

// How a file that a request names is shown to people: its host path (each
// byte that is not UTF-8 as \xHH) and, when the request names it through a
// stand-in (dos, OEM bytes, on the stand-in drive), which. Appended to out.
void ShowRequestFile(std::string_view host, std::string_view dos, Text<4095>& out);
