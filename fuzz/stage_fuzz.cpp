// Fuzz target for request staging: arbitrary request texts in slots 1 to 9.
// Each call must either stage the request (four fields set, the staging
// command run once, consistent with the fields) or refuse it (four fields
// empty, no command), and never write outside the slot's record fields.
//
// The first input byte chooses the slot; the rest, cut at 255 bytes and at a
// zero byte, is the request, handed over in a buffer of its exact size so
// that a read or write past it is caught.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon.h"
#include "journal/journal.h"
#include "platform/host/prefix.h"
#include "platform/win16/internal/winseam.h"

namespace {

int gWinExecCalls;
std::string gLastCommand;
UINT gLastShow;

UINT FakeWinExec(LPCSTR cmdLine, UINT show) {
  ++gWinExecCalls;
  gLastCommand = cmdLine;
  gLastShow = show;
  return 33;
}
int FakeGetModuleUsage(HINSTANCE) { return 0; }
HWND FakeFindWindow(LPCSTR, LPCSTR) { return 0; }
HFILE FakeOpenFile(LPCSTR, OFSTRUCT*, UINT) { return HFILE_ERROR; }
int FakeGetProfile(LPCSTR, LPCSTR, LPCSTR, LPSTR buffer, int size, LPCSTR) {
  if (buffer && size > 0) buffer[0] = '\0';
  return 0;
}
BOOL FakeWriteProfile(LPCSTR, LPCSTR, LPCSTR, LPCSTR) { return TRUE; }
void FakeProfileLastRead(LPCSTR, ProfileFileState* out) {
  *out = ProfileFileState{};
  out->status = ProfileFile::Readable;
  out->sectionFound = true;
}
void FakeSelectDisk(BYTE) {}
UINT FakeChangeDir(LPCSTR) { return 0; }
StagingState FakeQueryStaging(std::string_view, std::string_view, std::uint64_t) { return StagingState::Ready; }
bool FakeInstanceEnded(HINSTANCE, int*, int*, Text<256>*, bool*) { return false; }
bool FakeInstanceProcess(HINSTANCE, long*, unsigned long long*) { return false; }
HINSTANCE FakeAdoptInstance(long, unsigned long long) { return 0; }
BOOL FakeFileHeldOpen(LPCSTR) { return FALSE; }
std::size_t FakeInstanceProcesses(HINSTANCE, MarkedProcess*, std::size_t) { return 0; }

const WinSeam kSeam = {FakeWinExec,      FakeGetModuleUsage,   FakeFindWindow,      FakeOpenFile,
                       FakeGetProfile,   FakeWriteProfile,     FakeProfileLastRead, FakeSelectDisk,
                       FakeChangeDir,    FakeInstanceEnded,    FakeInstanceProcess, FakeAdoptInstance,
                       FakeFileHeldOpen, FakeInstanceProcesses};

std::string gPrefix;

void RemovePrefix() {
  std::error_code ec;
  std::filesystem::remove_all(gPrefix, ec);
}

template <std::size_t N>
bool Terminated(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals are logged: keep the log in a throwaway prefix.
  char tmpl[] = "/tmp/kel-stage-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  gPrefix = tmpl;
  setenv("KELHUB_PREFIX", tmpl, 1);
  ResetPrefixCache();
  atexit(RemovePrefix);
  InstallWinSeam(&kSeam);
  static const JournalSeam journal = {FakeQueryStaging};
  InstallJournalSeam(&journal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const UINT slot = static_cast<UINT>(1 + data[0] % 9);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, std::min<std::size_t>(text.find('\0'), 255));
  std::vector<char> request(text.begin(), text.end());
  request.push_back('\0');

  // Every record filled with a pattern; all but the slot's four fields and
  // the command buffer must keep it.
  std::memset(slotTable, 0x5A, sizeof slotTable);
  for (SlotState& s : slotTable) {
    s.longPath[sizeof s.longPath - 1] = '\0';
    s.shortPath[sizeof s.shortPath - 1] = '\0';
    s.appCommand[sizeof s.appCommand - 1] = '\0';
    s.watchClass[sizeof s.watchClass - 1] = '\0';
  }
  static SlotState before[10];
  std::memcpy(before, slotTable, sizeof slotTable);
  gWinExecCalls = 0;

  if (StageRequest(request.data(), slot) != 0) abort();

  const SlotState& s = slotTable[slot];
  if (!Terminated(s.longPath) || !Terminated(s.shortPath) || !Terminated(s.appCommand) || !Terminated(s.watchClass) ||
      !Terminated(commandBuffer)) {
    abort();
  }
  for (UINT k = 0; k < 10; ++k) {
    if (k != slot && std::memcmp(&slotTable[k], &before[k], sizeof(SlotState)) != 0) abort();
  }
  if (std::memcmp(s.request, before[slot].request, sizeof s.request) != 0 ||
      std::memcmp(s.lastRequest, before[slot].lastRequest, sizeof s.lastRequest) != 0 ||
      s.appInstance != before[slot].appInstance) {
    abort();
  }

  if (s.appCommand[0] == '\0') {
    // Refused: nothing staged, nothing run.
    if (s.longPath[0] || s.shortPath[0] || s.watchClass[0] || commandBuffer[0] || gWinExecCalls != 0) abort();
  } else {
    // Staged: the command run is the one in the buffer, built from the fields.
    std::string staging = std::string("BOXHOP.EXE /C /MIN KELHUB.CMD /K ") + s.longPath + s.shortPath;
    if (gWinExecCalls != 1 || gLastShow != SW_HIDE || gLastCommand != staging || staging != commandBuffer) abort();
    if (s.shortPath[0] != ' ' || s.longPath[1] != ':' || s.longPath[2] != '\\') abort();
    std::string_view ac(s.appCommand);
    std::string_view sp(s.shortPath);
    if (ac.size() <= sp.size() || ac.substr(ac.size() - sp.size() - 1, 1) != " ") abort();
    std::string_view wc(s.watchClass);
    if (!wc.empty() && wc != "123WParent" && wc != "VISIOA") abort();
  }
  return 0;
}
