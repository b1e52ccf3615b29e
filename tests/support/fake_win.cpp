// tests/support/fake_win.cpp - the recording fake of the Windows call seam.
#include "tests/support/fake_win.h"
#include "platform/host/codepage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

// Set by the FakeWin constructor and cleared by its destructor. The seam functions are static and
// carry no object of their own, so this pointer is their way to the test's answers and log.
FakeWin* gFake = nullptr;

// Keeps a null argument apart from an empty one in the log: null prints as the bare word, an empty
// text as two quotes. Quotes and backslashes inside the text are not escaped.
std::string Quoted(const std::string& s, bool isNull) { return isNull ? "null" : "\"" + s + "\""; }

// Building a std::string from a null pointer is undefined, so null becomes the empty text here;
// callers that must tell the two apart record a flag beside it.
std::string TextOf(LPCSTR s) { return s ? std::string(s) : std::string(); }

}  // namespace

// The seam's functions: plain functions, so they reach the fake through the
// one installed instance.
struct FakeWinSeam {
  // Needs a live FakeWin, as the pointer is not checked.
  static FakeWin& Fake() { return *gFake; }

  // Records a call; text and value as the call's texts (see FakeCall).
  static FakeCall& Record(FakeCallKind kind, LPCSTR text, LPCSTR value, long number) {
    // The initializers go by position, so they must follow the member order of FakeCall; the two
    // empty ones are section and file, which RecordProfile fills in afterwards.
    Fake().calls_.push_back(
        FakeCall{kind, TextOf(text), text == nullptr, TextOf(value), value == nullptr, {}, {}, number});
    // The reference points into the log's vector and holds only until the next call is recorded.
    return Fake().calls_.back();
  }
  static void RecordProfile(FakeCallKind kind, LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file, long number) {
    FakeCall& c = Record(kind, key, value, number);
    c.section = TextOf(section);
    c.file = TextOf(file);
  }

  // Not recorded: it asks about the reads, it does nothing outside.
  static void ProfileLastRead(LPCSTR file, ProfileFileState* out) {
    if (Fake().realProfile)
      RealWinSeam().profileLastRead(file, out);
    else
      *out = Fake().profileState;
  }

  static UINT WinExec(LPCSTR cmdLine, UINT show) {
    Record(FakeCallKind::WinExec, cmdLine, nullptr, show);
    FakeWin& f = Fake();
    // A hook replaces the bookkeeping below as well: the handle it returns gets no usage count and
    // no process, so a test that needs them sets them itself.
    if (f.onWinExec) return f.onWinExec(TextOf(cmdLine), show);
    // The first start with the default counter gives handle 32, process id 20032 and start time
    // 5032.
    UINT h = f.nextInstance++;
    f.usage[h] = 1;
    f.processes[h] = FakeWin::Process{20000L + h, 5000ULL + h};
    return h;
  }

  static int GetModuleUsage(HINSTANCE instance) {
    Record(FakeCallKind::GetModuleUsage, nullptr, nullptr, instance);
    FakeWin& f = Fake();
    if (f.onGetModuleUsage) return f.onGetModuleUsage(instance);
    auto it = f.usage.find(instance);
    return it == f.usage.end() ? 0 : it->second;
  }

  static HWND FindWindow(LPCSTR className, LPCSTR windowName) {
    Record(FakeCallKind::FindWindow, className, windowName, 0);
    FakeWin& f = Fake();
    if (f.onFindWindow) return f.onFindWindow(TextOf(className));
    std::string want = FakeWin::Fold(TextOf(className));
    // A null class was turned into the empty text above, so it matches only an empty entry in
    // openClasses.
    for (const std::string& cls : f.openClasses) {
      if (FakeWin::Fold(cls) == want) return 0x4711;
    }
    return 0;
  }

  static HFILE OpenFile(LPCSTR fileName, OFSTRUCT* of, UINT style) {
    Record(FakeCallKind::OpenFile, fileName, nullptr, style);
    FakeWin& f = Fake();
    HFILE h = f.onOpenFile ? f.onOpenFile(TextOf(fileName), style)
                           : (f.existingFiles.count(TextOf(fileName)) ? 1 : HFILE_ERROR);
    if (of) {
      // Zeroing the whole struct also ends the path: the copy below writes at most one byte less
      // than the field holds, so a longer name is cut but still terminated.
      std::memset(of, 0, sizeof *of);
      of->cBytes = sizeof *of;
      // 2 is the DOS error for a file not found; a hook that answers HFILE_ERROR is reported with
      // it too.
      of->nErrCode = h == HFILE_ERROR ? 2 : 0;
      std::strncpy(of->szPathName, TextOf(fileName).c_str(), sizeof of->szPathName - 1);
    }
    return h;
  }

  static int GetProfile(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file) {
    RecordProfile(FakeCallKind::GetProfile, section, key, def, file, size);
    FakeWin& f = Fake();
    // The hook goes before realProfile, so with both set reads come from the hook while writes
    // still go to the real layer.
    if (f.onGetProfile) return f.onGetProfile(section, key, def, buffer, size, file);
    if (f.realProfile) return RealWinSeam().getProfile(section, key, def, buffer, size, file);
    if (!buffer || size <= 0) return 0;
    bool found = false;
    std::string v;
    // A null section or key does not list names; it falls through to the default.
    if (section && key) v = f.Profile(TextOf(file), section, key, &found);
    if (!found) v = TextOf(def);
    // One byte is kept for the terminator: a value of 5 characters read into a buffer of size 4
    // stores 3 and answers 3.
    std::size_t n = std::min(v.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
  }

  static BOOL WriteProfile(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file) {
    RecordProfile(FakeCallKind::WriteProfile, section, key, text, file, 0);
    FakeWin& f = Fake();
    // Here the real layer gives the answer, and writeProfileResult has no say.
    if (f.realProfile) return RealWinSeam().writeProfile(section, key, text, file);
    // A null key or text would remove a section or key in Windows; the
    // daemon never asks for that, so the fake only records it.
    if (section && key && text && f.writeProfileResult) f.SetProfile(TextOf(file), section, key, text);
    return f.writeProfileResult;
  }

  static void SelectDisk(BYTE drive) {
    Record(FakeCallKind::SelectDisk, nullptr, nullptr, drive);
    Fake().selectedDrive = drive;
  }

  static UINT ChangeDir(LPCSTR path) {
    Record(FakeCallKind::ChangeDir, path, nullptr, 0);
    return Fake().changeDirResult;
  }

  static StagingState QueryStaging(std::string_view, std::string_view shortDos, std::uint64_t ms) {
    // A string_view need not end in a zero byte, so the path is copied before it is recorded as a
    // C string.
    std::string s(shortDos);
    Record(FakeCallKind::QueryStaging, s.c_str(), nullptr, 0);
    FakeWin& f = Fake();
    // Stored before the hook runs, so the hook can read it; the log line does not show it.
    f.lastStagingMs = ms;
    if (f.onQueryStaging) return f.onQueryStaging(shortDos);
    return f.existingFiles.count(s) ? StagingState::Ready : StagingState::Pending;
  }

  // An entry in ended does not lower the usage count; a test that ends a program sets both. The
  // outputs stay untouched when the answer is false.
  static bool InstanceEnded(HINSTANCE instance, int* exitCode, int* signal, Text<256>* lastLine, bool* neverRan) {
    FakeWin& f = Fake();
    auto it = f.ended.find(instance);
    if (it == f.ended.end()) return false;
    *exitCode = it->second.exitCode;
    *signal = it->second.signal;
    if (lastLine) lastLine->assignCut(it->second.lastLine);
    if (neverRan) *neverRan = it->second.neverRan;
    return true;
  }

  static bool InstanceProcess(HINSTANCE instance, long* pid, unsigned long long* start) {
    FakeWin& f = Fake();
    auto it = f.processes.find(instance);
    if (it == f.processes.end()) return false;
    *pid = it->second.pid;
    *start = it->second.start;
    return true;
  }

  static HINSTANCE AdoptInstance(long pid, unsigned long long start) {
    Record(FakeCallKind::AdoptInstance, nullptr, nullptr, pid);
    FakeWin& f = Fake();
    // A refused adoption uses up no handle, so the numbers of later instances do not shift.
    if (f.goneProcesses.count(pid)) return 0;
    // The counter is shared with WinExec: after a start that got 32, an adoption gets 33.
    UINT h = f.nextInstance++;
    f.usage[h] = 1;
    f.processes[h] = FakeWin::Process{pid, start};
    return h;
  }

  // Processes the daemon no longer waits for are named in its note; the
  // fake's programs are single processes, named by the fake's process table.
  static std::size_t InstanceProcesses(HINSTANCE instance, MarkedProcess* list, std::size_t max) {
    FakeWin& f = Fake();
    auto it = f.processes.find(instance);
    // Reads the usage map directly, not onGetModuleUsage. A handle listed in processes but without
    // a usage count has no running process here.
    if (it == f.processes.end() || f.usage[instance] == 0) return 0;
    // The answer is 1 even when there is no room in the list, so a caller can ask for the number
    // alone.
    if (max > 0 && list) {
      list[0] = MarkedProcess{};
      list[0].pid = it->second.pid;
    }
    return 1;
  }

  static BOOL FileHeldOpen(LPCSTR dosPath) {
    Record(FakeCallKind::FileHeldOpen, dosPath, nullptr, 0);
    return Fake().heldOpen.count(TextOf(dosPath)) ? TRUE : FALSE;
  }
};

// Tests compare these lines as text, so a change of format here breaks their expectations. Section
// and file have no null flag and print as empty quotes when they were null.
std::string FakeCall::str() const {
  switch (kind) {
    case FakeCallKind::WinExec:
      return "WinExec(" + Quoted(text, textNull) + ", " + std::to_string(number) + ")";
    case FakeCallKind::GetModuleUsage:
      return "GetModuleUsage(" + std::to_string(number) + ")";
    case FakeCallKind::FindWindow:
      return "FindWindow(" + Quoted(text, textNull) + ", " + Quoted(value, valueNull) + ")";
    case FakeCallKind::OpenFile:
      return "OpenFile(" + Quoted(text, textNull) + ", " + std::to_string(number) + ")";
    case FakeCallKind::GetProfile:
      return "GetPrivateProfileString(\"" + section + "\", " + Quoted(text, textNull) + ", " +
             Quoted(value, valueNull) + ", " + std::to_string(number) + ", \"" + file + "\")";
    case FakeCallKind::WriteProfile:
      return "WritePrivateProfileString(\"" + section + "\", " + Quoted(text, textNull) + ", " +
             Quoted(value, valueNull) + ", \"" + file + "\")";
    case FakeCallKind::SelectDisk:
      return "DosSelectDisk(" + std::to_string(number) + ")";
    case FakeCallKind::ChangeDir:
      return "DosChangeDir(" + Quoted(text, textNull) + ")";
    case FakeCallKind::QueryStaging:
      return "QueryStaging(" + Quoted(text, textNull) + ")";
    case FakeCallKind::AdoptInstance:
      return "AdoptInstance(" + std::to_string(number) + ")";
    case FakeCallKind::FileHeldOpen:
      return "FileHeldOpen(" + Quoted(text, textNull) + ")";
  }
  return "?";
}

FakeWin::FakeWin() {
  // Thrown before anything is installed; the destructor does not run for an object whose
  // constructor threw, so the first fake stays in place.
  if (gFake) throw std::logic_error("only one FakeWin at a time");
  // Set before the seams go in, so no call can reach a seam function while the pointer is still
  // null.
  gFake = this;
  // Static, so the table outlives this constructor. Its entries go by position and must keep the
  // member order of WinSeam.
  static const WinSeam seam = {
      FakeWinSeam::WinExec,         FakeWinSeam::GetModuleUsage,    FakeWinSeam::FindWindow,
      FakeWinSeam::OpenFile,        FakeWinSeam::GetProfile,        FakeWinSeam::WriteProfile,
      FakeWinSeam::ProfileLastRead, FakeWinSeam::SelectDisk,        FakeWinSeam::ChangeDir,
      FakeWinSeam::InstanceEnded,   FakeWinSeam::InstanceProcess,   FakeWinSeam::AdoptInstance,
      FakeWinSeam::FileHeldOpen,    FakeWinSeam::InstanceProcesses,
  };
  InstallWinSeam(&seam);
  // The daemon asks the journal how far a staging has come: the fake answers.
  static const JournalSeam journal = {FakeWinSeam::QueryStaging};
  InstallJournalSeam(&journal);
}

FakeWin::~FakeWin() {
  // The reverse of the constructor: the seams are taken out first and the pointer is cleared last.
  InstallWinSeam(nullptr);
  InstallJournalSeam(nullptr);
  gFake = nullptr;
}

std::vector<std::string> FakeWin::Log() const {
  std::vector<std::string> out;
  for (const FakeCall& c : calls_) out.push_back(c.str());
  return out;
}

std::vector<std::string> FakeWin::Log(std::initializer_list<FakeCallKind> only) const {
  std::vector<std::string> out;
  for (const FakeCall& c : calls_) {
    for (FakeCallKind k : only) {
      if (c.kind == k) {
        out.push_back(c.str());
        // A kind named twice in the list still gives one line for each call.
        break;
      }
    }
  }
  return out;
}

std::string FakeWin::Fold(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = AsciiUpper(ch);
  return out;
}

std::string FakeWin::ProfileKey(std::string_view file, std::string_view section, std::string_view key) const {
  // The separator keeps the three names apart: without it, section "AB" with key "C" and section
  // "A" with key "BC" would share one entry.
  return Fold(file) + '\x01' + Fold(section) + '\x01' + Fold(key);
}

void FakeWin::SetProfile(std::string_view file, std::string_view section, std::string_view key,
                         std::string_view value) {
  profile_[ProfileKey(file, section, key)] = std::string(value);
}

std::string FakeWin::Profile(std::string_view file, std::string_view section, std::string_view key, bool* found) const {
  auto it = profile_.find(ProfileKey(file, section, key));
  // Tells a missing key from one stored with an empty value; GetProfile uses it to answer the
  // default only for the missing one.
  if (found) *found = it != profile_.end();
  return it == profile_.end() ? std::string() : it->second;
}
