// fuzz/startcmd_fuzz.cpp - the session starter's command building on any
// command line: split as the start-up code splits, joined after "START",
// then laid out as the command processor's argument block. Nothing may
// crash or write past an area; a command that does not fit is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/host/cmdline.h"
#include "starter/startcmd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ArgList args;
  static const char* pointers[ArgList::kMaxArgs];
  args.count = 0;
  args.used = 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A zero byte ends a command tail.
  text = text.substr(0, text.find('\0'));
  if (!SplitCommandLine(text, args)) return 0;
  for (std::size_t i = 0; i < args.count; ++i) pointers[i] = args.arg(i);

  static boxhop::CommandText command;
  command.assign("START");
  bool fits = boxhop::AppendStartArguments(command, args.count, pointers);
  if (command.size() > 1599 || command.view().substr(0, 5) != "START") std::abort();
  if (!fits) return 0;
  if (args.count == 0 && command.size() != 5) std::abort();

  for (std::string_view arg0 : {std::string_view("cmd.exe"), std::string_view("C:\\OS2\\CMD.EXE")}) {
    std::size_t want = boxhop::ArgBlockSize(arg0, command.view());
    char* block = static_cast<char*>(std::malloc(want));  // exactly: ASan sees any overrun
    if (!block) return 0;
    std::size_t n = boxhop::BuildArgBlock(arg0, command.view(), block);
    if (n != want || block[n - 1] != '\0' || block[n - 2] != '\0' ||
        std::memcmp(block + arg0.size() + 1, "/c ", 3) != 0) {
      std::abort();
    }
    std::free(block);
  }
  return 0;
}
