// tests/programs/wx_argdump.cpp - records how it was started: its arguments,
// the DOS-session mark, WINEPREFIX and whether it leads a process session of
// its own. Writes to the file named by WX_ARGDUMP_OUT (nothing when unset),
// through a temporary file and a rename, so a reader sees all or nothing.
// One line a fact: "session=", "wineprefix=", "leader=", then "arg=" per
// argument from argv[0] on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("WX_ARGDUMP_OUT");
  if (!out) return 0;
  const char* session = std::getenv("KELHUB_SESSION");
  const char* wine = std::getenv("WINEPREFIX");
  std::string text;
  text += std::string("session=") + (session ? session : "(unset)") + "\n";
  text += std::string("wineprefix=") + (wine ? wine : "(unset)") + "\n";
  text += std::string("leader=") + (getsid(0) == getpid() ? "1" : "0") + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return 1;
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 1;
}
