// tests/support/fake_win.h - a recording fake of the Windows call seam.
//
// A FakeWin installs itself behind the public Windows calls (WinExec,
// GetModuleUsage, FindWindow, OpenFile, the profile calls, DosSelectDisk,
// DosChangeDir) and the layer's own calls about instances
// (platform/win16/instances.h) for its lifetime and puts the real seam back when it goes.
// Every call lands in ONE ordered log, so a test can check both what was
// passed and in which order. The answers come from plain data the test sets
// (instance usage counts, open window classes, existing files, an in-memory
// profile) or, where that is not enough, from a hook the test installs.
// Only one FakeWin may exist at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "platform/win16/internal/winseam.h"
#include "platform/win16/win16.h"

enum class FakeCallKind {
  WinExec,
  GetModuleUsage,
  FindWindow,
  OpenFile,
  GetProfile,
  WriteProfile,
  SelectDisk,
  ChangeDir,
  QueryStaging,
  AdoptInstance,
  FileHeldOpen,
};

// One recorded call. A text argument that was a null pointer is recorded as
// null (the matching *Null flag set, the text empty).
struct FakeCall {
  FakeCallKind kind;
  // WinExec: the command line; FindWindow: the class; OpenFile: the file
  // name; profile calls: the key; ChangeDir: the path; FileHeldOpen: the path.
  std::string text;
  bool textNull = false;
  // FindWindow: the window name; GetProfile: the default; WriteProfile: the
  // value written.
  std::string value;
  bool valueNull = false;
  std::string section;  // profile calls
  std::string file;     // profile calls
  // WinExec: the show mode; GetModuleUsage: the instance; OpenFile: the
  // style; GetProfile: the buffer size; SelectDisk: the drive number;
  // AdoptInstance: the process id.
  long number = 0;

  // The call as one line, the texts in double quotes and null as null:
  //   WinExec("C:\A.EXE  E:\X1.txt", 1)        GetModuleUsage(33)
  //   FindWindow("VISIOA", null)               OpenFile("E:\X1.txt", 16384)
  //   GetPrivateProfileString("Kel-Hub", "App1", null, 256, "KELHUB.INI")
  //   WritePrivateProfileString("Kel-Hub", "App3", "", "KELHUB.INI")
  //   DosSelectDisk(4)                         DosChangeDir("\")
  //   QueryStaging("E:\X1.txt")            AdoptInstance(4711)
  //   FileHeldOpen("E:\X1.txt")
  std::string str() const;
};

class FakeWin {
 public:
  FakeWin();   // installs the fake seam
  ~FakeWin();  // restores the real seam
  FakeWin(const FakeWin&) = delete;
  FakeWin& operator=(const FakeWin&) = delete;

  // --- What was called, in order ---------------------------------------------
  const std::vector<FakeCall>& calls() const { return calls_; }
  // Every call as a line (FakeCall::str()).
  std::vector<std::string> Log() const;
  // Only the calls of the given kinds, as lines, in order.
  std::vector<std::string> Log(std::initializer_list<FakeCallKind> only) const;
  // Forgets the recorded calls (the answers stay).
  void ClearLog() { calls_.clear(); }

  // --- Answers -----------------------------------------------------------------
  // WinExec: the hook's answer when set; else the next handle of a counter
  // starting at 32, that handle's usage count set to 1 and its process
  // (processes) to process id 20000 + handle, start time 5000 + handle.
  std::function<UINT(std::string_view cmdLine, UINT show)> onWinExec;
  UINT nextInstance = 32;
  // InstanceProcess answers from here; false for a handle not in it.
  struct Process {
    long pid = 0;
    unsigned long long start = 0;
  };
  std::map<HINSTANCE, Process> processes;
  // InstanceEnded answers from here (not recorded: it asks, it does
  // nothing outside); false for a handle not in it.
  struct End {
    int exitCode = 0;
    int signal = 0;
    std::string lastLine;
    bool neverRan = false;
  };
  std::map<HINSTANCE, End> ended;
  // AdoptInstance: 0 for a process in goneProcesses (by id), else the next
  // handle of the counter, its usage set to 1 and its process noted.
  std::set<long> goneProcesses;
  // FileHeldOpen: whether the DOS path is in heldOpen (exact).
  std::set<std::string> heldOpen;
  // GetModuleUsage: the hook's answer when set; else usage[instance], 0 when
  // absent.
  std::function<int(HINSTANCE instance)> onGetModuleUsage;
  std::map<HINSTANCE, int> usage;
  // FindWindow: the hook's answer when set; else a window (a non-zero handle)
  // when the class is in openClasses (compared without regard to letter case,
  // as the layer does), else 0.
  std::function<HWND(std::string_view className)> onFindWindow;
  std::set<std::string> openClasses;
  // OpenFile: the hook's answer when set; else 1 for a name in existingFiles
  // (exact), else HFILE_ERROR.
  std::function<HFILE(std::string_view fileName, UINT style)> onOpenFile;
  std::set<std::string> existingFiles;
  // QueryStaging: the hook's answer when set; else Ready for a short path in
  // existingFiles, else Pending. The time since the staging it was asked
  // with is kept.
  std::function<StagingState(std::string_view shortDos)> onQueryStaging;
  std::uint64_t lastStagingMs = 0;
  // Profile calls work on an in-memory profile, keyed by file, section and
  // key; the names match without regard to letter case, as Windows does. A
  // write changes it, so a later read sees the write. A read of a missing key
  // answers the default (the empty text for null), cut to fit the buffer.
  // The hook, when set, answers reads instead (it fills buffer itself).
  std::function<int(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file)> onGetProfile;
  void SetProfile(std::string_view file, std::string_view section, std::string_view key, std::string_view value);
  // The value in the in-memory profile; *found is false (and the answer
  // empty) when the key is missing.
  std::string Profile(std::string_view file, std::string_view section, std::string_view key,
                      bool* found = nullptr) const;
  // With realProfile the profile calls (ProfileLastRead too) are recorded and
  // then done by the real layer, on the files of the test's prefix; the
  // in-memory profile, onGetProfile aside, is not used.
  bool realProfile = false;
  // What ProfileLastRead answers for any file: by default a readable file
  // that holds the section read, so the values read are the file's.
  ProfileFileState profileState = ReadableProfile();
  static ProfileFileState ReadableProfile() {
    ProfileFileState st;
    st.status = ProfileFile::Readable;
    st.sectionFound = true;
    st.content = 1;
    return st;
  }
  // A write's answer; a write answered FALSE changes nothing, as a failed
  // write of the slot file leaves it as it was.
  BOOL writeProfileResult = TRUE;
  // DosSelectDisk remembers the drive here; DosChangeDir answers changeDirResult.
  int selectedDrive = -1;
  UINT changeDirResult = 0;

 private:
  friend struct FakeWinSeam;
  static std::string Fold(std::string_view s);
  std::string ProfileKey(std::string_view file, std::string_view section, std::string_view key) const;

  std::vector<FakeCall> calls_;
  std::map<std::string, std::string> profile_;
};
