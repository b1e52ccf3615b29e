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
};

// Finds the host file of a path given as a host path or a DOS path
// ("X:\..."), and its DOS form. missing: the exit code for a host path
// that does not exist, what the words that say so. 0, or the exit code
// after saying why.
int ResolveTarget(const char* arg, int missing, const char* what, Target& t);

// Whether the DOS path dos (OEM bytes) names the file of t.
bool NamesFile(std::string_view dos, const Target& t);
