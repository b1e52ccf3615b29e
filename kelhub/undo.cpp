// kelhub/undo.cpp - kelhub undo [--force] FILE: writes the version from
// before the file's last write-back into the file (in place: the file stays
// the same file) and keeps what it replaces, so that a second undo brings
// the edit back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "journal/journal.h"
#include "journal/versions.h"
#include "kelhub/complain.h"
#include "kelhub/kelhub.h"
#include "kelhub/target.h"
#include "platform/host/codepage.h"
#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/inplace.h"
#include "platform/host/prefixnames.h"

namespace {

// Whether a request for the file is in flight: in its slot, or its copy
// not yet written back.
bool InFlight(const Target& file, const char* real) {
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    SlotValue(n, v);
    if (!v.empty() && NamesFile(RequestFile(v.view()), file)) return true;
  }
  bool copying = false;
  EachRunFile(kRunCopies, [&](const HostPath& f) {
    std::string_view name = f.view();
    CopyRecord rec;
    copying = copying || (name.size() > 4 && name.substr(name.size() - 4) == ".rec" && ReadRecord(f.c_str(), &rec) &&
                          rec.longHost == std::string_view(real));
  });
  return copying;
}

// The conflict copy of the file's last request, when it ended in one.
bool LastConflict(const Target& file, Text<4095>& kept) {
  StagedRequest last;
  bool found = false;
  for (int n = 1; n <= 9; ++n) {
    StagedRequest staged;
    if (ReadStaged(static_cast<unsigned>(n), &staged) && NamesFile(RequestFile(staged.request.view()), file) &&
        (!found || staged.timeNs > last.timeNs)) {
      last = staged;
      found = true;
    }
  }
  Text<4095> how;
  if (!found || !ReadOutcome(last.ticket.view(), how) || how.view().substr(0, 10) != "conflict: ") return false;
  std::string_view k = how.view().substr(10);
  if (!k.empty() && k.back() == '\n') k.remove_suffix(1);
  return kept.assign(k);
}

}  // namespace

int UndoCommand(int argc, char** argv) {
  bool force = false;
  const char* arg = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return Misused("unknown option", a, {"--force", "--help"});
    } else if (!arg) {
      arg = argv[i];
    } else {
      return MisusedCommand("kelhub undo [--force] FILE");
    }
  }
  if (!arg) return MisusedCommand("kelhub undo [--force] FILE");
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  // A file that was served through a stand-in has no DOS path of its own;
  // its version is kept by its host path all the same.
  Target file;
  if (int rc = ResolveTarget(arg, kNoSuchFile, "no such file:", file, true)) return rc;
  static char real[PATH_MAX];
  if (!realpath(file.host.c_str(), real)) return Fail(kNoSuchFile, "no such file: %s: %s", arg, std::strerror(errno));
  if (InFlight(file, real))
    return Fail(kUndoInFlight, "a request for %s is in flight; undo it once it has ended (kelhub wait FILE)", real);
  // The last request's conflict comes first: a version kept from an earlier
  // write-back is not what the user last had written back, and the file now
  // holds the change that made the conflict.
  Text<4095> kept;
  Text<4200> q;
  if (LastConflict(file, kept))
    return Fail(kUndoConflict, "nothing to undo: the last request of %s ended in a conflict; its edit lies in %s", real,
                QuotedPath(kept.view(), q));
  Version v;
  if (!ReadVersion(real, &v)) return Fail(kNothingToUndo, "nothing to undo: no write-back of %s is kept", real);
  struct stat ds, fs;
  if (lstat(v.data.c_str(), &ds) != 0)
    return Fail(kVersionSwept, "the version of %s from before its write-back was swept; it cannot be undone", real);
  FileStamp now;
  if (lstat(real, &fs) != 0 || !S_ISREG(fs.st_mode) || !StampOf(real, &now))
    return Fail(kUndoFailed, "cannot undo: %s is no regular file", real);
  Text<4200> word;  // arg as the shell takes it back, for the command a message names
  ShellWord(arg, word);
  if (!(now == v.after) && !force)
    return Fail(kUndoChanged, "%s changed since its write-back; kelhub undo --force %s writes the version over it",
                real, word.c_str());
  // What the file holds now is kept first: it is what the next undo brings
  // back.
  HostPath next, tmp;
  std::string_view data = v.data.view();
  std::string_view stem = data.size() > 4 ? data.substr(0, data.size() - 4) : data;
  bool wasOld = data.size() > 4 && data.substr(data.size() - 4) == ".old";
  if (!next.assign(stem) || !next.append(wasOld ? ".new" : ".old") || !TempFor(next.c_str(), tmp) ||
      !KeepContent(real, tmp.c_str()))
    return Fail(kUndoFailed, "cannot keep what %s holds now: %s; nothing was changed", real, std::strerror(errno));
  if (!WriteInPlace(v.data.c_str(), real, static_cast<std::uint64_t>(fs.st_dev),
                    static_cast<std::uint64_t>(fs.st_ino))) {
    int err = errno;
    bool back =
        WriteInPlace(tmp.c_str(), real, static_cast<std::uint64_t>(fs.st_dev), static_cast<std::uint64_t>(fs.st_ino));
    CurrentFileSeam().unlink(tmp.c_str());
    // Put back, the file holds what the write-back left, but its times are
    // new: the note follows them, so that undo can be tried again without
    // --force.
    if (back && now == v.after && StampOf(real, &v.after)) WriteVersion(v);
    return Fail(kUndoFailed, "cannot write the version into %s: %s%s", real, std::strerror(err),
                back ? "; it holds what it held" : "");
  }
  HostPath old = v.data;
  if (!RenameOver(tmp.c_str(), next.c_str())) {
    CurrentFileSeam().unlink(tmp.c_str());
    next.clear();
  }
  v.data = next;
  v.undone = !v.undone;
  // On the terminal each byte that is no UTF-8, and each control character,
  // is shown as \xHH.
  static Text<4 * 4200> shownReal, shownWord;
  AppendShown(real, shownReal);
  AppendShown(word.view(), shownWord);
  if (next.empty() || !StampOf(real, &v.after) || !WriteVersion(v)) {
    ForgetVersion(real);
    CurrentFileSeam().unlink(old.c_str());
    std::printf(
        "undone: %s holds the version from before the write-back again (what it held cannot be kept for "
        "a second undo)\n",
        shownReal.c_str());
    return kOk;
  }
  if (v.undone) {
    std::printf("undone: %s holds the version from before the write-back again; kelhub undo %s brings the edit back\n",
                shownReal.c_str(), shownWord.c_str());
  } else {
    std::printf("redone: %s holds the program's edit again; kelhub undo %s takes it back\n", shownReal.c_str(),
                shownWord.c_str());
  }
  return kOk;
}
