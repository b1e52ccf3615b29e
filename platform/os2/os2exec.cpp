// platform/os2/os2exec.cpp - the OS/2 program calls DosExecPgm (synchronous
// start) and DosExit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/cmdline.h"
#include "platform/host/codepage.h"
#include "platform/host/execvec.h"
#include "platform/host/names.h"
#include "platform/host/spawn.h"
#include "platform/os2/os2.h"

namespace {

constexpr std::size_t kMaxEnv = 2048;

// The child's argument vector and environment, in fixed storage.
ArgList gArgs;
ExecVector<ArgList::kMaxArgs> gArgv;
ExecVector<kMaxEnv> gEnv;
Text<ArgList::kMaxBytes> gUtf8;

void CopyName(char* objName, LONG objNameLen, const char* name) {
  if (!objName || objNameLen <= 0) return;
  std::size_t cap = static_cast<std::size_t>(objNameLen) - 1;
  std::size_t n = std::strlen(name);
  if (n > cap) n = cap;
  std::memcpy(objName, name, n);
  objName[n] = '\0';
}

}  // namespace

APIRET DosExecPgm(char* objName, LONG objNameLen, ULONG execFlag, const char* args, const char* env,
                  RESULTCODES* result, const char* pgmName) {
  if (!pgmName || !result) return ERROR_INVALID_PARAMETER;
  if (execFlag != EXEC_SYNC) return ERROR_INVALID_PARAMETER;
  const CodePage cp = OemCodePage();
  HostPath program;
  if (APIRET rc = FindProgram(pgmName, cp, SearchOrder::ExecPgm, program); rc != NO_ERROR) {
    CopyName(objName, objNameLen, pgmName);
    return rc;
  }

  // Argument 0 as given; the argument string behind it split by the shared
  // rules and handed over as UTF-8.
  gArgs.count = 0;
  gArgs.used = 0;
  const char* arg0 = args ? args : pgmName;
  if (!AddArg(gArgs, arg0)) return ERROR_INVALID_PARAMETER;
  if (args) {
    const char* tail = args + std::strlen(args) + 1;
    gUtf8.clear();
    if (!DecodeToUtf8(cp, tail, gUtf8) || !SplitCommandLine(gUtf8.view(), gArgs)) {
      return ERROR_INVALID_PARAMETER;
    }
  }
  // An ArgList never holds more arguments than the vector takes.
  gArgv.clear();
  gArgv.addArgs(gArgs);
  gEnv.clear();
  if (env && !gEnv.addBlock(env)) return ERROR_NOT_ENOUGH_MEMORY;

  SpawnSpec spec;
  spec.path = program.c_str();
  spec.argv = gArgv.data();
  spec.envp = env ? gEnv.data() : nullptr;
  // What this program wrote so far comes before what the child writes.
  std::fflush(nullptr);
  pid_t pid = 0;
  if (unsigned rc = SpawnProcess(spec, &pid); rc != NO_ERROR) {
    CopyName(objName, objNameLen, pgmName);
    return rc;
  }
  unsigned terminate = 0, code = 0;
  if (!WaitChild(pid, &terminate, &code)) return ERROR_GEN_FAILURE;
  result->codeTerminate = terminate;
  result->codeResult = code;
  return NO_ERROR;
}

void DosExit(ULONG /*action*/, ULONG result) {
  // A Linux exit status is the code modulo 256.
  std::exit(static_cast<int>(result & 0xFF));
}
