// Which wineserver belongs to a Wine: the one beside it (as named, or as its
// links resolve), else the one on PATH only when that Wine lies on PATH
// itself, so a Wine named elsewhere (a stand-in) never gets a real server
// kept up for its prefix.
#include "platform/host/wineserver.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/tempprefix.h"

namespace {

TEST(FindWineServer, BesideTheWineElsePathOnlyForAWineOnPath) {
  TempDir dir;
  char buf[PATH_MAX];
  std::string w = realpath(dir.path().c_str(), buf) ? buf : dir.path().string();
  WriteFile(w + "/real/wine64", "#!/bin/sh\n", 0755);
  WriteFile(w + "/real/wineserver", "#!/bin/sh\n", 0755);
  MakeDirs(w + "/links");
  ASSERT_EQ(symlink((w + "/real/wine64").c_str(), (w + "/links/wine").c_str()), 0);
  WriteFile(w + "/path/wine", "#!/bin/sh\n", 0755);
  WriteFile(w + "/path/wineserver", "#!/bin/sh\n", 0755);
  WriteFile(w + "/alone/wine", "#!/bin/sh\n", 0755);
  WriteFile(w + "/onpath/wine", "#!/bin/sh\n", 0755);
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ASSERT_EQ(setenv("PATH", (w + "/onpath:" + w + "/path").c_str(), 1), 0);
  struct Case {
    std::string wine, server;  // server empty: none
  } cases[] = {
      {w + "/real/wine64", w + "/real/wineserver"},  // beside it
      {w + "/links/wine", w + "/real/wineserver"},   // beside what the link names
      {w + "/onpath/wine", w + "/path/wineserver"},  // a Wine on PATH: PATH's
      {w + "/alone/wine", ""},                       // named elsewhere: none
  };
  for (const Case& c : cases) {
    HostPath wine, server;
    ASSERT_TRUE(wine.assign(c.wine));
    std::string got = FindWineServer(wine, server) ? std::string(server.view()) : "";
    EXPECT_EQ(got, c.server) << c.wine;
  }
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
