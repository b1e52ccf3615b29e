// platform/host/wineserver.h - Wine's server kept up for the prefix while a
// daemon serves.
//
// Every Wine process of a prefix talks to one wineserver. Left to itself the
// server ends a few seconds after the last program, and the next program then
// pays for Wine's whole start (seconds, against a few hundredths with the
// server up). A daemon therefore starts "wineserver -p" (persistent) in the
// background and ends it ("wineserver -k") when it closes. The mark
// run/wineserver ("server=PATH") names the server kept up, from before its
// start until it is ended, so a server that a crashed daemon left is known:
// the next daemon keeps it (its own programs may still run under it) and
// ends it at its close, and kelhub stop ends it while no daemon runs. A
// server of the prefix that is up already when ours is started (of wineboot,
// or of a program run just before) is not kept up: ours is started once
// that one has ended. Once a server of ours is up at the daemon's start (or
// after such a wait), Wine's session (its own processes, which Wine starts
// for the first program on a server) is started in the background by a
// program that does nothing, so the first request does not wait for it all.
#pragma once

#include "platform/host/prefix.h"

// The wineserver that belongs to Wine wine: beside it (as named, then as its
// links resolve), else "wineserver" on PATH when wine lies in a folder of
// PATH (a Wine named elsewhere, a stand-in say, has no server of PATH's).
bool FindWineServer(const HostPath& wine, HostPath& out);

// At a daemon's start: from now on this process keeps the server up. A
// server that a stopped daemon left (the mark) is taken over; one is started
// at once when the prefix has a Wine recorded (prepared by kelhub init
// --wine).
void WineServerAtStart();
// Before a Windows program starts: starts the server once, while this
// process keeps it (WineServerAtStart) and it is not up yet. Never waits for
// it.
void KeepWineServerUp();
// Reaps the server's helpers that have ended: the "wineserver -p" start,
// and the wait for a server that was up already (its end starts ours).
// Called whenever the caller reaps its children.
void ReapWineServerHelpers();
// At the daemon's close: ends the server it keeps ("wineserver -k") and
// removes the mark, unless programs still run (they would die with it: the
// next daemon takes it over with them).
void EndWineServer(bool programsRunning);

// The server named in the mark (kept up by a daemon, or left by one that
// crashed). False when there is no mark.
bool MarkedWineServer(HostPath& server);
// Ends the server that the mark names and removes the mark (kelhub stop,
// with no daemon running). True when there was one.
bool EndMarkedWineServer();
