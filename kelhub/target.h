// kelhub/target.h - a path that kelhub open or kelhub wait is given (a
// host path or a DOS path): the host file and its DOS form, and whether a
// request's DOS path names it.
#pragma once

#include <string_view>

#include "kelhub/kelhub.h"

// A path of the request: where it lies on the host and its DOS form.
struct Target {
  HostPath host;
  Line dos;
  // With a stand-in allowed: why the file has no DOS path a request can
  // carry (dos then empty), in words; empty when it has one.
  Text<200> standInWhy;
};

// Finds the host file of a path given as a host path or a DOS path
// ("X:\..."), and its DOS form. missing: the exit code for a host path
// that does not exist, what the words that say so. 0, or the exit code
// after saying why. standInOk: a host path that has no DOS form for its
// characters, bytes or length (on a drive other than the whole file
// system's) is no failure; t.standInWhy says why instead.
int ResolveTarget(const char* arg, int missing, const char* what, Target& t, bool standInOk = false);

// Whether the DOS path dos (OEM bytes) names the file of t.
bool NamesFile(std::string_view dos, const Target& t);
