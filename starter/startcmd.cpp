// starter/startcmd.cpp - building the START command and running it through
// the command processor.
#include "starter/startcmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/cmdline.h"
#include "platform/os2/os2.h"

extern char** environ;

namespace boxhop {

namespace {

// The command processor's file name: 260 bytes with the terminating zero.
constexpr std::size_t kNameArea = 260;
char nameArea[kNameArea];

bool NeedsQuotes(std::string_view arg) {
  return !arg.empty() && arg[0] != '"' && arg.find(' ') != std::string_view::npos;
}

// The query answers after which COMSPEC is passed over rather than trusted.
bool ComspecPassedOver(APIRET rc) {
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_INVALID_NAME ||
         rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_INVALID_PATH;
}

int InternalError(const char* what, APIRET rc) {
  std::fprintf(stderr, "BOXHOP: internal error in system: %s answered error %u\n", what, static_cast<unsigned>(rc));
  return kAbnormalEnd;
}

// Whether the command processor's argument vector (arg0, then the words of
// "/c COMMAND" as the start splits them) fits the bounded list a start
// builds; says which bound it passes when not.
bool WordsFit(std::string_view arg0, std::string_view command) {
  static ArgList words;
  static Text<CommandText::kCapacity + 3> tail;
  words.count = 0;
  words.used = 0;
  tail.assign("/c ");
  if (tail.append(command) && AddArg(words, arg0) && SplitCommandLine(tail.view(), words)) return true;
  std::fprintf(stderr,
               "boxhop: the command has too many words (more than %zu arguments, or %zu bytes, for the "
               "command processor)\n",
               ArgList::kMaxArgs, ArgList::kMaxBytes);
  return false;
}

// The environment block: every string of the environment, each with its zero
// byte, then one more zero byte. nullptr when it cannot be allocated or has
// more than kMaxEnvironment variables (said on standard error).
char* BuildEnvBlock() {
  std::size_t size = 1, count = 0;
  for (char** e = environ; e && *e; ++e, ++count) size += std::strlen(*e) + 1;
  if (count > kMaxEnvironment) {
    std::fprintf(stderr, "boxhop: the environment is too large (%zu variables, more than %zu)\n", count,
                 kMaxEnvironment);
    return nullptr;
  }
  char* block = static_cast<char*>(std::malloc(size));
  if (!block) return nullptr;
  std::size_t at = 0;
  for (char** e = environ; e && *e; ++e) {
    std::size_t n = std::strlen(*e) + 1;
    std::memcpy(block + at, *e, n);
    at += n;
  }
  block[at] = '\0';
  return block;
}

}  // namespace

bool AppendStartArguments(CommandText& startCommand, std::size_t count, const char* const* args) {
  if (count == 0) return true;
  if (!startCommand.append(' ')) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view arg(args[i]);
    bool ok = NeedsQuotes(arg) ? startCommand.append('"') && startCommand.append(arg) && startCommand.append('"')
                               : startCommand.append(arg);
    if (!ok) return false;
    if (i + 1 < count && !startCommand.append(' ')) return false;
  }
  return true;
}

std::size_t BuildArgBlock(std::string_view arg0, std::string_view command, char* block) {
  std::size_t at = 0;
  std::memcpy(block, arg0.data(), arg0.size());
  at += arg0.size();
  block[at++] = '\0';
  std::memcpy(block + at, "/c ", 3);
  at += 3;
  if (!command.empty()) std::memcpy(block + at, command.data(), command.size());
  at += command.size();
  block[at++] = '\0';
  block[at++] = '\0';
  return at;
}

int system(const char* command) {
  // 1. The command processor: COMSPEC when it names a file, else CMD.EXE
  // along PATH. A COMSPEC that would not fit the name area counts as
  // unusable, like a missing one.
  const char* comspec = nullptr;
  bool useComspec = false;
  if (DosScanEnv("COMSPEC", &comspec) == NO_ERROR && std::strlen(comspec) < kNameArea) {
    FILESTATUS3 status{};
    APIRET rc = DosQueryPathInfo(comspec, FIL_STANDARD, &status, sizeof status);
    if (rc == NO_ERROR) {
      useComspec = (status.attrFile & FILE_DIRECTORY) == 0;
    } else if (!ComspecPassedOver(rc)) {
      return InternalError("DosQueryPathInfo of COMSPEC", rc);
    }
  }
  std::string_view arg0;
  if (useComspec) {
    std::strcpy(nameArea, comspec);
    arg0 = comspec;
  } else {
    const char* path = nullptr;
    if (DosScanEnv("PATH", &path) != NO_ERROR) return kStartFailed;
    APIRET rc = DosSearchPath(SEARCH_IGNORENETERRS, path, "CMD.EXE", nameArea, kNameArea);
    if (rc == ERROR_FILE_NOT_FOUND) return kStartFailed;
    if (rc != NO_ERROR) return InternalError("DosSearchPath of CMD.EXE", rc);
    arg0 = "cmd.exe";
  }

  // 2. and 3. The argument and environment blocks, for this one start.
  std::string_view cmd(command);
  if (!WordsFit(arg0, cmd)) return kStartFailed;
  char* args = static_cast<char*>(std::malloc(ArgBlockSize(arg0, cmd)));
  if (!args) return kStartFailed;
  BuildArgBlock(arg0, cmd, args);
  char* env = BuildEnvBlock();
  if (!env) {
    std::free(args);
    return kStartFailed;
  }

  // 4. and 5. Run it and wait for its end.
  RESULTCODES result{};
  APIRET rc = DosExecPgm(nameArea, static_cast<LONG>(kNameArea), EXEC_SYNC, args, env, &result, nameArea);
  std::free(args);
  std::free(env);
  if (rc == ERROR_NOT_ENOUGH_MEMORY) std::fputs("boxhop: the environment is too large for the start\n", stderr);
  if (rc != NO_ERROR) return kStartFailed;
  if (result.codeTerminate != 0) return kAbnormalEnd;
  return static_cast<int>(result.codeResult);
}

}  // namespace boxhop
