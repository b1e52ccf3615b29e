// daemon/latesave.cpp - saves into a short copy after its request ended: a
// program that still has the file's window open (a second file opened in
// the same window, a save on closing) writes the short path again once the
// copy was written back and removed. The daemon looks for such files at the
// short paths of the requests last served in each slot and records each in
// run/late/ (kelhub status names it with what to do; kelhub clean dismisses
// it); a later request of that short path is refused naming it, so it is
// never moved aside unseen.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/claim.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"

namespace {

// How often the short paths of ended requests are looked at.
constexpr DWORD kLateSaveLookMs = 2000;
DWORD gLastLook = 0;
bool gLooked = false;

// Whether an outcome is of a request whose copy was made and then written
// back or removed: only then is a later file at its short path a late save.
bool CopyWasServed(std::string_view how) {
  return how.starts_with("written back") || how.starts_with("unchanged") || how.starts_with("conflict");
}

// Whether shortDos is the short path of a request in flight or of a
// write-back on its way.
bool InFlight(std::string_view shortDos) {
  for (UINT k = 1; k <= 9; ++k)
    if (slotTable[k].appCommand[0] != '\0' && ShortPathOf(slotTable[k].shortPath) == shortDos) return true;
  for (const WriteBackWatch& w : writeBackTable)
    if (w.ticket[0] != '\0' && ShortPathOf(w.shortPath) == shortDos) return true;
  return false;
}

bool NewerThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Forgets the records of late saves whose file the user has removed.
void ForgetRemovedLateSaves() {
  HostPath dir;
  if (!RunDir(dir) || !dir.append("/") || !dir.append(kRunLate)) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    HostPath rec = dir, host;
    Text<4095> content;
    std::string_view file;
    struct stat st;
    if (e->d_name[0] == '.' || !rec.append("/") || !rec.append(e->d_name) || !ReadSmallFile(rec.c_str(), content) ||
        !KeyValue(content.view(), "file", &file) || !host.assign(file) || lstat(host.c_str(), &st) == 0)
      continue;
    unlink(rec.c_str());
  }
  closedir(d);
}

}  // namespace

void FindLateSaves() {
  const DWORD now = GetTickCount();
  if (gLooked && static_cast<DWORD>(now - gLastLook) < kLateSaveLookMs) return;
  gLooked = true;
  gLastLook = now;
  ForgetRemovedLateSaves();
  for (UINT k = 1; k <= 9; ++k) {
    StagedRequest note;
    if (!ReadStaged(k, &note) || note.shortDos.empty() ||
        SameIgnoringAsciiCase(note.longDos.view(), note.shortDos.view()) ||
        (note.state != RequestState::WriteBack && note.state != RequestState::Emptied) ||
        InFlight(note.shortDos.view()))
      continue;
    HostPath outcome, rec, mark, host;
    Text<4095> how;
    struct stat file, ended;
    if (!ReadOutcome(note.ticket.view(), how) || !CopyWasServed(how.view()) ||
        !RunName(kRunOutcomes, note.ticket.view(), "", outcome) || stat(outcome.c_str(), &ended) != 0 ||
        DosToHost(note.shortDos.view(), OemCodePage(), host) != 0 || lstat(host.c_str(), &file) != 0 ||
        !S_ISREG(file.st_mode) || NewerThan(ended.st_mtim, file.st_mtim))
      continue;
    // A copy record makes the file the copy helper's own (a copy not yet
    // written back): no late save.
    struct stat st;
    if (!RunName(kRunCopies, note.shortDos.view(), ".rec", rec) || stat(rec.c_str(), &st) == 0) continue;
    // The copy of a request of another prefix that serves the same folder
    // is that request's, no save of this one.
    if (ClaimsAt(host.c_str()) == ClaimOf::Others) continue;
    if (!RunName(kRunLate, note.shortDos.view(), "", mark) || stat(mark.c_str(), &st) == 0) continue;
    HostPath longHost;
    if (DosToHost(note.longDos.view(), OemCodePage(), longHost) != 0) longHost.clear();
    Text<2048> content;
    content.assignCut("ticket=");
    content.appendCut(note.ticket.view());
    content.appendCut("\nfile=");
    content.appendCut(host.view());
    content.appendCut("\nlong=");
    content.appendCut(longHost.view());
    content.appendCut("\n");
    if (WriteSmallFile(mark.c_str(), content.view()))
      LogF("slot %u: a save into %s after its request %s ended: %s", static_cast<unsigned>(k), host.c_str(),
           note.ticket.c_str(), longHost.c_str());
  }
}

const char* LateSaveRefusal(std::string_view shortDos) {
  static Text<2048> why;
  HostPath mark, host;
  Text<4095> content;
  std::string_view file, longHost;
  struct stat st;
  if (!RunName(kRunLate, shortDos, "", mark) || !ReadSmallFile(mark.c_str(), content) ||
      KeyValue(content.view(), "dismissed", &file) || !KeyValue(content.view(), "file", &file) || !host.assign(file) ||
      lstat(host.c_str(), &st) != 0)
    return nullptr;
  if (!KeyValue(content.view(), "long", &longHost)) longHost = {};
  why.assignCut("a save into the short copy of an earlier request lies at ");
  why.appendCut(host.view());
  why.appendCut(" (made after that request of ");
  why.appendCut(longHost);
  why.appendCut(" ended); compare it with the long file, keep what you need and remove it, then open the file again");
  return why.c_str();
}
