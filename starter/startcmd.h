// starter/startcmd.h - the session starter's work: joining its arguments into
// an OS/2 START command and running that command through the command
// processor (COMSPEC, else CMD.EXE along PATH).
//
// Everything here is OS/2 text (bytes of the OEM code page).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/text.h"

namespace boxhop {

// Written to the terminal when the program has no arguments.
inline constexpr char usageText[] =
    "\r\n\r\nBOXHOP is a START command that can be used from a DOS box\r\n"
    "to start other programs.  Use just like OS/2's START.\r\n"
    "(Type HELP START if you want more info.)\r\n";

// The command text: a 1600-byte area, so at most 1599 characters.
using CommandText = Text<1599>;

// The most environment variables a start hands on (the bound of the
// layer's program start); a larger environment is refused, not cut.
constexpr std::size_t kMaxEnvironment = 2048;

// What main ends with when the command cannot be run or is refused.
constexpr int kStartFailed = -1;
// What main ends with for an abnormal end of the command processor or an
// internal error.
constexpr int kAbnormalEnd = 99;

// Appends the arguments (without the program name) to startCommand, which
// holds "START": one blank when there are any, then each argument, wrapped in
// double quotes when it contains a blank (a tab does not count) and does not
// begin with a double quote, separated by single blanks, none after the last.
// False when the whole command would not fit the area; startCommand is then
// not to be run (a cut command could start something other than was asked).
bool AppendStartArguments(CommandText& startCommand, std::size_t count, const char* const* args);

// The argument block of the command processor's start: arg0, a zero byte,
// "/c ", the command, two zero bytes. Writes exactly ArgBlockSize(...) bytes
// to block and answers that size.
constexpr std::size_t ArgBlockSize(std::string_view arg0, std::string_view command) {
  return arg0.size() + command.size() + 6;
}
std::size_t BuildArgBlock(std::string_view arg0, std::string_view command, char* block);

// Runs command through the command processor and waits for its end. Answers
// its exit code when it ended normally, 99 when it ended abnormally, -1 when
// there is no usable command processor or it could not be started; an
// environment of more than kMaxEnvironment variables, or a command of more
// words than a program can be handed, is said on standard error and -1. An
// unexpected answer of the COMSPEC query or the PATH search is an internal
// error: a diagnostic naming "system" goes to standard error and the answer
// is 99.
int system(const char* command);

}  // namespace boxhop
