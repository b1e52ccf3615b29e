// kelhub/drive.h - the drives of a prefix, as kelhub drive and kelhub status
// list them.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/host/codepage.h"
#include "platform/host/prefix.h"
#include "platform/host/text.h"

// A drive of the prefix: its letter and the host folder it stands for.
struct Drive {
  char letter = 0;
  HostPath folder;
  bool missing = false;
};

// Calls fn with each drive of the prefix at prefix.
template <typename Fn>
void EachDrive(const HostPath& prefix, Fn fn) {
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    HostPath link = prefix;
    char tail[32];
    std::snprintf(tail, sizeof tail, "/dosdevices/%c:", letter);
    struct stat st;
    if (!link.append(tail) || lstat(link.c_str(), &st) != 0) continue;
    Drive d;
    d.letter = AsciiUpper(letter);
    char real[PATH_MAX];
    if (realpath(link.c_str(), real)) {
      d.folder.assignCut(real);
    } else {
      char target[PATH_MAX];
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      d.folder.assignCut(n > 0 ? target : link.c_str());
      d.missing = true;
    }
    fn(d);
  }
}
