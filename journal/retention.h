// journal/retention.h - what is done is pruned: the sweep of run/ that
// removes the temporary files, progress files, marks, lock files, Wine
// output files and window entries whose owner is gone, and the outcomes and
// request notes past their keep; and the lock files that the sweep may remove.
//
// Nothing a request in flight needs goes: a note whose ticket has no outcome
// stays, as does the outcome a slot's note names, an outcome younger than a
// minute, and an outcome that names a kept edit that is still there. The
// copy records, the displaced files and their notes, and run/kept/ are never
// touched.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host/text.h"

// --- The sweep -------------------------------------------------------------

// What a sweep removed (or, when it only counts, would remove), by kind.
struct SweepCounts {
  unsigned outcomes = 0;        // outcomes past their keep
  unsigned notes = 0;           // request notes past their keep
  unsigned temps = 0;           // temporary files whose writer is gone
  unsigned progress = 0;        // progress files of copy helpers that are gone
  unsigned marks = 0;           // staging marks and write-back notes of ended requests
  unsigned locks = 0;           // lock files of ended requests
  unsigned wine = 0;            // Wine's output files of ended programs
  unsigned windows = 0;         // window entries of ended processes
  unsigned standIns = 0;        // stand-ins of ended requests (journal/standin.h)
  std::uint64_t tempBytes = 0;  // what the temporary files held
  unsigned Total() const { return outcomes + notes + temps + progress + marks + locks + wine + windows + standIns; }
};

// How long things are kept.
struct RetentionRules {
  std::int64_t nowNs = 0;                               // the time taken as now (real time, ns)
  unsigned keepCount = 1000;                            // outcomes (and notes) kept at most
  std::int64_t keepNs = 30LL * 24 * 3600 * 1000000000;  // ... and for at most this long
  std::int64_t youngNs = 60LL * 1000000000;             // an outcome this young always stays
  std::int64_t staleTempNs = 600LL * 1000000000;        // a small file's temporary this old is stale
  std::int64_t wineGraceNs = 60LL * 1000000000;         // Wine's output stays this long after its last line
};

// The rules with the real time as now.
RetentionRules DefaultRetention();

enum class SweepMode { Remove, Count };

// Sweeps the prefix's run/ by rules (with Count: removes nothing, only
// counts what would go). Never fails: what cannot be looked at stays. What
// was removed is logged in one line.
SweepCounts SweepRun(const RetentionRules& rules, SweepMode mode = SweepMode::Remove);
// The same with DefaultRetention().
SweepCounts SweepRun(SweepMode mode = SweepMode::Remove);

// What c counts, in words: "3 old outcomes, 2 stale temporary files (812
// bytes), 1 lock file of an ended request"; "nothing" when it counts none.
void DescribeSweep(const SweepCounts& c, Text<400>& out);

// For a long-running caller (the daemon's tick): sweeps at the first call and
// then at most once a minute; answers at once otherwise.
void SweepRunPeriodically();

// --- Kept edits --------------------------------------------------------------

// The path of the kept edit that an outcome names: "write-back failed: WHY;
// the edit is kept in PATH" (the line end left off). False for any other text.
bool KeptEditPath(std::string_view outcome, std::string_view* path);
