// platform/host/runwatch.h - a waiter's wake-up: a watch on folders of the
// prefix's run folder, so a process that waits for a record (an outcome, a
// request's note) hears of it as it is made instead of at its next look.
//
// One watch per process. Only a record made whole counts: a file closed
// after writing, linked or renamed into the folder (how the records are
// made). A watch that cannot be had leaves the waiter to its own period.
#pragma once

#include <initializer_list>

// Watches the run folder's sub-folders subs (names from prefixnames.h; one
// not made yet is made), ending any earlier watch. False when one of them
// cannot be watched: waits then come at the end of their period alone for
// what is made there.
bool RunWatchStart(std::initializer_list<const char*> subs);
// Waits up to ms milliseconds for a record to be made in a watched folder
// (one made since the last wait counts too). True when one was; false when
// the time ran out, a signal came, or nothing is watched (then it only
// sleeps).
bool RunWatchWait(unsigned ms);
// Ends the watch.
void RunWatchStop();
