// submitter/submit.h - the request submitter kel: files a request in the
// first free slot of the slot file and has the command processor start the
// daemon start script.
#pragma once

#include <string_view>

#include "platform/host/text.h"

constexpr std::size_t kMaxRequest = 255;
using RequestText = Text<kMaxRequest>;

// The request from the program's argument text: the words (split at codes 0
// to 32; double quotes are ordinary characters) joined by single blanks, cut
// behind the 255th character.
void BuildRequest(std::string_view argText, RequestText& request);

// Runs program with the argument text and waits for it. The texts are held
// to 79 and 127 characters; what the start answers is not looked at.
void runProgram(std::string_view program, std::string_view argText);

// The whole run of kel for argument text argText, in the current directory:
// 0 when the request was stored (or there were no words) and the daemon
// start script was started; 1 when all nine slots were taken (the file is
// untouched, nothing was started). A failed file operation ends the program
// with the run-time error report.
int SubmitRequest(std::string_view argText);
