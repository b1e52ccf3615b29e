// bench/tick_bench.cpp - the cost of one polling tick over nine slots: all
// nine empty (the idle daemon) and all nine with a running program, once with
// the slot file in memory (the tick's own work) and once read from a real
// slot file on a temporary prefix (nine profile reads a tick, as the daemon
// does them).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/daemon.h"
#include "platform/host/prefix.h"
#include "platform/win16/internal/winseam.h"
#include "tests/support/fake_win.h"

namespace {

constexpr char kRequest[] = R"(C:\APPS\EDIT.EXE E:\Docs\Memo.txt)";

// Nine slots whose programs run: staged earlier, started, still in use.
void MakeBusy(FakeWin* fake) {
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    std::strcpy(slot.request, kRequest);
    std::strcpy(slot.lastRequest, kRequest);
    std::strcpy(slot.appCommand, R"(C:\APPS\EDIT.EXE  E:\Memo1.txt)");
    std::strcpy(slot.shortPath, R"( E:\Memo1.txt)");
    slot.appInstance = static_cast<UINT>(31 + k);
    if (fake) fake->usage[slot.appInstance] = 1;
  }
}

void Reset() {
  std::memset(slotTable, 0, sizeof slotTable);
  autoClose = FALSE;  // the countdown would post to a window that is not there
  idleTicks = 0;
}

void BM_TickInMemory(benchmark::State& state, bool busy) {
  Reset();
  FakeWin fake;
  for (UINT k = 1; k <= 9; ++k)
    fake.SetProfile("KELHUB.INI", "Kel-Hub", "App" + std::to_string(k), busy ? kRequest : "");
  if (busy) MakeBusy(&fake);
  for (auto _ : state) {
    PollTick(0, TickCause::Timer);
    fake.ClearLog();
  }
  Reset();
}
BENCHMARK_CAPTURE(BM_TickInMemory, nine_empty, false);
BENCHMARK_CAPTURE(BM_TickInMemory, nine_busy, true);

// A prefix with drive C: and a slot file; removed again at the end.
class Prefix {
 public:
  explicit Prefix(bool busy) {
    char dir[] = "/tmp/kelbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    root_ = dir;
    std::filesystem::create_directories(root_ / "drive_c" / "windows");
    std::filesystem::create_directories(root_ / "dosdevices");
    std::filesystem::create_symlink("../drive_c", root_ / "dosdevices" / "c:");
    std::ofstream ini(root_ / "drive_c" / "windows" / "KELHUB.INI", std::ios::binary);
    ini << "[Kel-Hub]\r\n";
    for (int k = 1; k <= 9; ++k) ini << "App" << k << "=" << (busy ? kRequest : "") << "\r\n";
    ini << "Pause=1\r\nDmnTimeout=60\r\n";
    setenv("KELHUB_PREFIX", dir, 1);
    ResetPrefixCache();
  }
  ~Prefix() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return !root_.empty(); }

 private:
  std::filesystem::path root_;
};

// The programs count as running; everything else is the real layer.
int StillInUse(HINSTANCE) { return 1; }

void BM_TickSlotFile(benchmark::State& state, bool busy) {
  Reset();
  Prefix prefix(busy);
  if (!prefix.ok()) {
    state.SkipWithError("cannot make a prefix");
    return;
  }
  WinSeam seam = RealWinSeam();
  seam.getModuleUsage = StillInUse;
  InstallWinSeam(&seam);
  if (busy) MakeBusy(nullptr);
  ReadSlots();
  if (busy && std::strcmp(slotTable[1].request, kRequest) != 0) {
    state.SkipWithError("the slot file reads back wrong");
  } else {
    for (auto _ : state) PollTick(0, TickCause::Timer);
  }
  InstallWinSeam(nullptr);
  Reset();
}
BENCHMARK_CAPTURE(BM_TickSlotFile, nine_empty, false);
BENCHMARK_CAPTURE(BM_TickSlotFile, nine_busy, true);

}  // namespace

BENCHMARK_MAIN();
