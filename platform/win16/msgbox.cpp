// platform/win16/msgbox.cpp - MessageBox without a screen: the box becomes lines on
// standard error, where a person (or the log) reads them.
//
// The caption, a colon and a blank, then the text, each CR shown as a line
// break (a CR LF pair is one break, as the box shows it), all converted from
// the ANSI character set to UTF-8, then a line break. There is nobody to
// press a button, so the answer is IDOK.
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/host/codepage.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"
#include "platform/win16/win16.h"

namespace {

// Writes all of s; a failure to write is ignored (there is nowhere else to
// report it).
void WriteAll(std::string_view s) { ::WriteAll(STDERR_FILENO, s.data(), s.size()); }

// The box is gathered whole so it reaches standard error in one write where
// it fits; a longer one goes out in pieces, never cut.
Text<8192> gOut;

void Put(std::string_view ansi) {
  for (char c : ansi) {
    Text<4> utf8;
    DecodeToUtf8(CodePage::Cp1252, std::string_view(&c, 1), utf8);
    if (!gOut.append(utf8.view())) {
      WriteAll(gOut.view());
      gOut.clear();
      gOut.append(utf8.view());
    }
  }
}

void PutText(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      Put("\n");
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    Put(text.substr(i, 1));
  }
}

}  // namespace

int MessageBox(HWND /*owner*/, LPCSTR text, LPCSTR caption, UINT /*type*/) {
  gOut.clear();
  Put(caption ? caption : "");
  Put(": ");
  PutText(text ? text : "");
  Put("\n");
  WriteAll(gOut.view());
  gOut.clear();
  return IDOK;
}
