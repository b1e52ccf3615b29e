// daemon/request.cpp - the daemon's rules for a request: from the request of
// one slot, the watch class, the short (8.3) path of the copy in the root of
// the file's drive, the staging command that has the slot copy script make
// that copy, and the program command that the next tick launches. Runs
// nothing and touches no file, so tools that file requests can ask it too.
//
// A request is "program long-path": the program token ends at the first
// blank; the long path is the rest, split at blanks and double quotes and
// joined again by single blanks. The short path is the long path's drive, a
// backslash and an 8.3 name (ShortName) made of the blank-less file name,
// the slot digit and the file name's last extension.
//
// What the design cannot serve is refused rather than half done: a request
// without a file path, a path that does not start with a drive letter, a colon
// and a backslash or names no file in a directory, a text that does not fit
// its field, and a program command with a
// character that the Windows character set lacks (the program would be told
// another name). A path is never cut: a cut path names another file.
#include "daemon/request.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/text.h"

namespace {

constexpr std::string_view kStagingStart = "BOXHOP.EXE /C /MIN KELHUB.CMD /K ";
constexpr std::string_view kProgramDelims = " ";
constexpr std::string_view kPathDelims = " \"";

// The next token of text from *pos on: delimiters before it are skipped,
// runs of them separate like one. *pos is left at the delimiter that ends the
// token (or at the end). Empty when no token is left.
std::string_view NextToken(std::string_view text, std::size_t* pos, std::string_view delims) {
  std::size_t start = text.find_first_not_of(delims, *pos);
  if (start == std::string_view::npos) {
    *pos = text.size();
    return {};
  }
  std::size_t end = text.find_first_of(delims, start);
  if (end == std::string_view::npos) end = text.size();
  *pos = end;
  return text.substr(start, end - start);
}

// As NextToken, over the request itself: the delimiter that ends the token is
// overwritten by a terminator and *pos moves past it.
std::string_view SplitToken(char* text, std::size_t len, std::size_t* pos, std::string_view delims) {
  std::string_view token = NextToken(std::string_view(text, len), pos, delims);
  if (!token.empty() && *pos < len) text[(*pos)++] = '\0';
  return token;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first byte of text that Windows-1252 has no character for (a stand-in
// would take its place), or -1.
int FirstInexactByte(std::string_view text) {
  CodePage oem = OemCodePage();
  for (unsigned char b : text) {
    bool exact = true;
    OemToAnsiByte(oem, b, &exact);
    if (!exact) return b;
  }
  return -1;
}

// What an 8.3 name cannot hold: besides the dot that parts base and
// extension, the blank and the characters DOS keeps for itself.
constexpr std::string_view kNot83 = " .+,;=[]\"*/:<>?\\|";

bool In83(char c) { return static_cast<unsigned char>(c) >= 32 && kNot83.find(c) == std::string_view::npos; }

bool All83(std::string_view piece) {
  for (char c : piece)
    if (!In83(c)) return false;
  return true;
}

// Appends to out the characters of piece an 8.3 name can hold, at most max.
void Append83(std::string_view piece, std::size_t max, Text<12>& out) {
  std::size_t taken = 0;
  for (char c : piece) {
    if (taken == max) return;
    if (In83(c) && out.append(c)) ++taken;
  }
}

}  // namespace

void ShortName(std::string_view component, char digit, Text<12>& out) {
  out.clear();
  // The dot-separated pieces: runs of dots part like one, and a dot at
  // either end parts nothing (".profile" and "notes." have no extension).
  std::size_t p = 0, pieces = 0, lastStart = 0;
  std::string_view second, last;
  for (std::string_view piece; !(piece = NextToken(component, &p, ".")).empty(); ++pieces) {
    if (pieces == 1) second = piece;
    last = piece;
    lastStart = p - piece.size();
  }
  // The first rule: up to seven characters of the whole name (12 or more
  // characters give 7, fewer give 4 fewer, under 4 all), the digit, a dot
  // and the second piece. It stands where it gives an 8.3 name whose
  // extension is the last one.
  bool oneDot = pieces == 2 && component.find('.') == component.rfind('.');
  if (oneDot) {
    std::size_t n = component.size();
    std::string_view base = component.substr(0, n >= 12 ? 7 : n >= 4 ? n - 4 : n);
    if (second.size() <= 3 && All83(base) && All83(second)) {
      out.append(base);
      out.append(digit);
      out.append('.');
      out.append(second);
      return;
    }
  }
  // Else: the name without its last extension, what 8.3 cannot hold taken
  // out, up to seven characters ("_" for none), the digit, and the last
  // extension cut to three (none when the name has none).
  std::string_view base = pieces >= 2 ? component.substr(0, lastStart) : component;
  Append83(base, 7, out);
  if (out.empty()) out.append('_');
  out.append(digit);
  if (pieces < 2) return;
  Text<12> ext;
  Append83(last, 3, ext);
  if (ext.empty()) return;
  out.append('.');
  out.append(ext.view());
}

const char* PlanRequest(RequestPlan& w, char* request, std::size_t len, unsigned slot) {
  w.request0.clear();
  w.longPath.clear();
  w.blanklessPath.clear();
  w.shortPathText.clear();
  w.programCommand.clear();
  w.stagingCommand.clear();
  w.watchClass = {};

  w.request0.assignCut(std::string_view(request, len));
  if (len > kMaxRequestLength) return "the request is longer than 255 characters";
  if (len == 0) return "the request is empty";

  // Split the whole request first, so it is split the same way whether it is
  // staged or refused.
  std::size_t pos = 0;
  std::string_view program = SplitToken(request, len, &pos, kProgramDelims);
  bool anyPath = false;
  for (;;) {
    std::string_view token = SplitToken(request, len, &pos, kPathDelims);
    if (token.empty()) break;
    // Both joins are no longer than the request itself, so they always fit.
    if (anyPath) w.longPath.append(' ');
    w.longPath.append(token);
    w.blanklessPath.append(token);
    anyPath = true;
  }
  if (program.empty()) return "it names no program";
  if (!anyPath) return "it names no file after the program";

  if (program.find("123W") != std::string_view::npos) {
    w.watchClass = "123WParent";
  } else if (program.find("VIS") != std::string_view::npos) {
    w.watchClass = "VISIOA";
  }

  if (w.longPath.size() < 3 || !IsAsciiLetter(w.longPath[0]) || w.longPath[1] != ':' || w.longPath[2] != '\\') {
    return "the path does not begin with a drive letter, a colon and a backslash";
  }
  // The file-name component: the last backslash-separated piece of the
  // blank-less path; a drive alone names no file.
  std::size_t p = 0;
  std::string_view component;
  int pieces = 0;
  for (std::string_view piece; !(piece = NextToken(w.blanklessPath.view(), &p, "\\")).empty();) {
    component = piece;
    ++pieces;
  }
  if (pieces < 2) return "the path names no file";
  Text<12> name;
  ShortName(component, static_cast<char>('0' + slot), name);

  if (w.longPath.size() >= kLongPathField) return "the path is longer than 127 characters";
  // A blank, the drive, a backslash and an 8.3 name always fit the field.
  static_assert(1 + 2 + 1 + decltype(name)::kCapacity < kShortPathField);
  w.shortPathText.append(' ');
  w.shortPathText.append(w.longPath.view().substr(0, 2));
  w.shortPathText.append('\\');
  w.shortPathText.append(name.view());
  bool whole = w.programCommand.append(program) && w.programCommand.append(' ') &&
               w.programCommand.append(w.shortPathText.view());
  if (!whole || w.programCommand.size() >= kAppCommandField) {
    return "the program command would be longer than 127 characters";
  }
  if (int bad = FirstInexactByte(w.programCommand.view()); bad >= 0) {
    std::snprintf(w.reason, sizeof w.reason, "the program command holds U+%04X, which Windows-1252 lacks",
                  static_cast<unsigned>(CodePointOf(OemCodePage(), static_cast<unsigned char>(bad))));
    return w.reason;
  }
  whole = w.stagingCommand.append(kStagingStart) && w.stagingCommand.append(w.longPath.view()) &&
          w.stagingCommand.append(w.shortPathText.view());
  if (!whole) return "the staging command would be longer than 511 characters";
  return nullptr;
}

const char* RequestRefusal(std::string_view request, unsigned slot, Text<62>* shortPath) {
  if (slot < 1 || slot > 9) return "there is no such slot";
  // A plan of its own: asking never disturbs a staging's work texts. The
  // reasons that a plan words itself are kept for the caller.
  static RequestPlan plan;
  char copy[kMaxRequestLength + 2];
  std::size_t len = request.size() < sizeof copy ? request.size() : sizeof copy - 1;
  std::memcpy(copy, request.data(), len);
  copy[len] = '\0';
  const char* why = PlanRequest(plan, copy, request.size() > kMaxRequestLength ? kMaxRequestLength + 1 : len, slot);
  if (!why && shortPath) shortPath->assign(plan.shortPathText.view().substr(1));
  return why;
}
