// daemon/claims.cpp - the daemon holds each request's claim on its copy from
// before its program starts until its outcome is recorded, so that another
// prefix serving the same folder never moves or writes back that copy (see
// platform/host/claim.h). A claim outlives the slot's record: the slot takes
// the next request while the write-back is still on its way. A program that
// saves by renaming a new file over its copy gets that file claimed in turn;
// a daemon that takes over requests from a stopped one claims their copies
// at its first tick.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/claim.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/text.h"

namespace {

struct HeldClaim {
  Ticket ticket;  // empty: the entry is free
  int fd = -1;
  HostPath path;  // the copy's host path when claimed
};
// One a slot, and one for each write-back that may be on its way.
HeldClaim gClaims[9 + kWatchedWriteBacks];

HeldClaim* ClaimFor(std::string_view ticket) {
  for (HeldClaim& c : gClaims)
    if (!c.ticket.empty() && c.ticket == ticket) return &c;
  return nullptr;
}

void Release(HeldClaim& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.ticket.clear();
  c.path.clear();
}

// Whether the claim is on the file now at its path (not one the program
// renamed a new file over since).
bool OnTheFileThere(const HeldClaim& c) {
  struct stat held, there;
  return fstat(c.fd, &held) == 0 && lstat(c.path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

// Claims the copy at shortPathText of the request with ticket, or the file a
// save by rename put in its place: a regular file of the user's that no
// other prefix claims.
void Claim(std::string_view ticket, std::string_view shortPathText) {
  if (ticket.empty()) return;
  HeldClaim* c = ClaimFor(ticket);
  if (c && c->fd >= 0 && OnTheFileThere(*c)) return;
  HostPath copy;
  if (DosToHost(shortPathText, OemCodePage(), copy) != 0) return;
  struct stat st;
  if (lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ClaimsAt(copy.c_str()) == ClaimOf::Others)
    return;
  if (!c) {
    for (HeldClaim& free : gClaims)
      if (free.ticket.empty()) {
        c = &free;
        break;
      }
    // More claims than requests and write-backs in flight cannot be; were
    // there, the copy would stay unclaimed, as on a file system without locks.
    if (!c || !c->ticket.assign(ticket)) return;
  }
  const int fd =
      OpenClaimed(copy.c_str(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  if (fd < 0) {
    // Said once a request: a file system without locks would say it at
    // every tick.
    if (c->fd < 0 && c->path.empty() && errno != ESTALE)
      LogF("cannot claim %s (%s); another prefix serving its folder cannot see that it is in use", copy.c_str(),
           std::strerror(errno));
    c->path.assign(copy.view());
    return;
  }
  if (c->fd >= 0) close(c->fd);
  c->fd = fd;
  c->path.assign(copy.view());
}

// Whether the request with ticket is in a slot or has a watched write-back.
bool InFlight(std::string_view ticket) {
  for (UINT k = 1; k <= 9; ++k)
    if (slotTable[k].appCommand[0] != '\0' && FieldText(slotTable[k].ticket) == ticket) return true;
  for (const WriteBackWatch& w : writeBackTable)
    if (w.ticket[0] != '\0' && FieldText(w.ticket) == ticket) return true;
  return false;
}

}  // namespace

void ClaimCopy(UINT slot) {
  if (slot < 1 || slot > 9) return;
  const SlotState& s = slotTable[slot];
  if (s.appCommand[0] != '\0') Claim(FieldText(s.ticket), ShortPathOf(s.shortPath));
}

void HoldClaims() {
  for (UINT k = 1; k <= 9; ++k)
    if (slotTable[k].appInstance != 0) ClaimCopy(k);
  for (const WriteBackWatch& w : writeBackTable)
    if (w.ticket[0] != '\0') Claim(FieldText(w.ticket), ShortPathOf(w.shortPath));
  // A claim whose request is still in a slot or has a write-back on its way
  // stays; any other is let go once its request's outcome is recorded (read
  // only for those, not at every tick for every claim).
  for (HeldClaim& c : gClaims) {
    if (c.ticket.empty() || InFlight(c.ticket.view())) continue;
    Text<4095> how;
    if (ReadOutcome(c.ticket.view(), how)) Release(c);
  }
}
