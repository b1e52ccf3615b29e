// kelhub/retain.h - what kelhub tells of the sweep of run/ and of kept edits:
// status's lines, and the clean command.
#pragma once

#include "journal/journal.h"
#include "platform/host/text.h"

// An edit kept where a write-back failed, or the copy a conflict kept beside
// its long file, while the file is still there.
struct KeptFile {
  Ticket ticket;          // the request whose outcome names it; empty when none does
  bool conflict = false;  // a conflict's copy (else an edit a write-back could not put back)
  HostPath path;
  Text<4095> outcome;  // that outcome, its line end cut
};

// Calls fn with each kept file (ctx handed on), for status.
void EachKeptFile(void (*fn)(const KeptFile& kept, void* ctx), void* ctx);

// Calls fn with each long file whose last write-back can be undone and the
// bytes its version takes (ctx handed on), for status.
void EachVersion(void (*fn)(const HostPath& longHost, std::uint64_t bytes, void* ctx), void* ctx);

// kelhub clean: sweeps run/ now and says what went; with versions it drops
// every version kept for undo instead. An exit code.
int CleanCommand(bool versions);
