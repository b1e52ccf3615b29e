// kelhub/desktop.cpp - kelhub desktop: writes or removes the desktop entry
// that opens a file with a Windows program through kelhub.
//
// The entry's Exec names kelhub by its absolute path, so it works whatever
// PATH the desktop has, sets the prefix (and KELHUB_WINE when it is set)
// through env, and has kelhub wait for the outcome and show it as a
// notification, since the desktop shows no terminal; the program is named as
// the user named it (a host path made absolute). The entry is hidden from menus (a program needs a
// file to open) and offered for the MIME types given.
#include "kelhub/desktop.h"
#include "platform/host/prefixnames.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kelhub/kelhub.h"
#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/smallfile.h"
#include "platform/host/spawn.h"
#include "platform/host/text.h"

namespace {

using Entry = Text<16384>;
constexpr int kMaxMime = 32;
constexpr const char* kDesktopUsage = "kelhub desktop PROG [--name NAME] [--mime TYPE...] [--remove]";

// A value of type string or localestring: backslash and control
// characters escaped.
bool AppendValue(Entry& e, std::string_view v) {
  for (char c : v) {
    bool ok = c == '\\'   ? e.append("\\\\")
              : c == '\n' ? e.append("\\n")
              : c == '\t' ? e.append("\\t")
              : c == '\r' ? e.append("\\r")
                          : e.append(c);
    if (!ok) return false;
  }
  return true;
}

// One argument of Exec: quoted when it holds a reserved character (then ",
// `, $ and \ take a backslash), % doubled; then escaped as a string value.
bool AppendExecArg(Entry& e, std::string_view arg) {
  bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  Text<8192> word;
  if (quote && !word.append('"')) return false;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\') && !word.append('\\')) return false;
    if (c == '%' && !word.append('%')) return false;
    if (!word.append(c)) return false;
  }
  if (quote && !word.append('"')) return false;
  return AppendValue(e, word.view());
}

// A MIME type as the entry may carry it: type/subtype of the characters
// that MIME allows.
bool ValidMime(std::string_view m) {
  std::size_t slash = m.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == m.size()) return false;
  if (m.find('/', slash + 1) != std::string_view::npos) return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("/!#$&.+^_-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// The stem of the program's file name ("notepad" of "C:\WIN\NOTEPAD.EXE").
std::string_view ProgramStem(std::string_view prog) {
  std::size_t sep = prog.find_last_of("/\\:");
  std::string_view name = sep == std::string_view::npos ? prog : prog.substr(sep + 1);
  std::size_t dot = name.rfind('.');
  return dot == 0 || dot == std::string_view::npos ? name : name.substr(0, dot);
}

// $XDG_DATA_HOME/applications (an absolute XDG_DATA_HOME only), else
// ~/.local/share/applications, made when missing.
bool ApplicationsDir(HostPath& out) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  out.clear();
  if (data && data[0] == '/') {
    if (!out.append(data)) return false;
  } else if (!home || !*home || !out.append(home) || !out.append("/.local/share")) {
    return false;
  }
  for (std::size_t i = 1; i <= out.size(); ++i) {
    if (i < out.size() && out[i] != '/') continue;
    HostPath part;
    part.assign(out.view().substr(0, i));
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return out.append("/applications") && (mkdir(out.c_str(), 0777) == 0 || errno == EEXIST);
}

// The key under which the entry names its program, as kelhub desktop was
// given it: an entry of the same file name for another program is told
// apart by it.
constexpr const char* kProgramKey = "X-KelHub-Program";

// The program an entry written by kelhub desktop names, escaped as the
// entry holds it (AppendValue).
bool EntryProgram(std::string_view entry, std::string_view* program) {
  std::string_view key = kProgramKey;
  while (!entry.empty()) {
    std::size_t nl = entry.find('\n');
    std::string_view line = entry.substr(0, nl);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      *program = line.substr(key.size() + 1);
      return true;
    }
    if (nl == std::string_view::npos) break;
    entry.remove_prefix(nl + 1);
  }
  return false;
}

// Has the desktop learn the MIME types of the entries in dir at once:
// update-desktop-database where it is installed (Debian: desktop-file-utils),
// else the desktop finds them by itself later.
void UpdateDesktopDatabase(const HostPath& dir) {
  const char* path = std::getenv("PATH");
  HostPath tool;
  if (!FindWineIn("update-desktop-database", path ? path : "", tool)) return;
  char* argv[] = {const_cast<char*>("update-desktop-database"), const_cast<char*>(dir.c_str()), nullptr};
  SpawnSpec spec;
  spec.path = tool.c_str();
  spec.argv = argv;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  pid_t pid = 0;
  unsigned term = 0, result = 0;
  if (SpawnProcess(spec, &pid) != 0 || !WaitChild(pid, &term, &result) || term != 0 || result != 0)
    Fail(kOk, "warning: update-desktop-database %s did not end well; the desktop may offer the entry later",
         dir.c_str());
}

}  // namespace

int DesktopCommand(int argc, char** argv) {
  const char* prog = nullptr;
  const char* name = nullptr;
  const char* mime[kMaxMime];
  int mimeCount = 0;
  bool remove = false, inMime = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view w(argv[i]);
    if (w == "--remove") {
      remove = true;
      inMime = false;
    } else if (w == "--name" && i + 1 < argc) {
      name = argv[++i];
      inMime = false;
    } else if (w == "--mime") {
      inMime = true;
    } else if (inMime && !w.starts_with("--")) {
      if (!ValidMime(w)) return Fail(kFailed, "not a MIME type: %s", argv[i]);
      if (mimeCount == kMaxMime) return Fail(kFailed, "too many MIME types");
      mime[mimeCount++] = argv[i];
    } else if (!prog && !w.starts_with("--")) {
      prog = argv[i];
    } else {
      return FailBare(kUsage, "usage: %s", kDesktopUsage);
    }
  }
  if (!prog) {
    return FailBare(kUsage, "usage: %s", kDesktopUsage);
  }

  // The entry's file: kelhub-<NAME>.desktop, NAME the --name given (else the
  // program's stem) in lower case letters, digits and hyphens; two programs
  // of one name are told apart by their --name.
  Text<80> id;
  id.append("kelhub-");
  const std::string_view idSource = name && *name ? std::string_view(name) : ProgramStem(prog);
  for (char c : idSource) {
    char l = AsciiLower(c);
    bool plain = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (!plain && id.view().back() == '-') continue;  // one hyphen for a run of others
    if (!id.append(plain ? l : '-')) break;
  }
  if (id.view().back() == '-' && id.size() > 7) id.truncate(id.size() - 1);
  HostPath dir, file, tmp;
  if (!ApplicationsDir(dir)) return Fail(kFailed, "cannot make the applications folder (set HOME or XDG_DATA_HOME)");
  if (!file.assign(dir.view()) || !file.append('/') || !file.append(id.view()) || !file.append(".desktop"))
    return Fail(kFailed, "path too long: %s", dir.c_str());
  // The program as the entry names it: a host path made absolute; a DOS
  // path or a bare name as given, once it is found.
  std::string_view p(prog);
  bool hostPath = p.find('/') != std::string_view::npos && p.find('\\') == std::string_view::npos &&
                  !(p.size() >= 2 && p[1] == ':');
  char real[PATH_MAX];
  // The program that an entry of this name opens files with now, if any.
  Text<4095> existing;
  std::string_view before;
  bool haveBefore = ReadSmallFile(file.c_str(), existing) && EntryProgram(existing.view(), &before);
  if (remove) {
    // Only the entry of this program goes (a program gone is named as given).
    Entry mine;
    AppendValue(mine, hostPath && realpath(prog, real) ? std::string_view(real) : p);
    if (haveBefore && before != mine.view())
      return Fail(kFailed,
                  "%s opens files with %.*s, not %s; it stays (kelhub desktop %.*s --name NAME --remove "
                  "removes an entry of another name)",
                  file.c_str(), static_cast<int>(before.size()), before.data(), prog, static_cast<int>(before.size()),
                  before.data());
    if (unlink(file.c_str()) == 0) {
      std::printf("removed %s\n", file.c_str());
      UpdateDesktopDatabase(dir);
      return 0;
    }
    if (errno == ENOENT) {
      std::printf("there was no desktop entry %s\n", file.c_str());
      return 0;
    }
    return Fail(kFailed, "cannot remove %s: %s", file.c_str(), std::strerror(errno));
  }
  // A program that cannot be found is refused as kelhub open refuses it.
  if (hostPath && !realpath(prog, real)) return Fail(kBadProgram, "no such program: %s", prog);
  Text<1024> oem;
  HostPath found;
  if (!hostPath && (!EncodeFromUtf8(OemCodePage(), p, oem) ||
                    FindProgram(oem.view(), OemCodePage(), SearchOrder::WinExec, found) != 0))
    return Fail(kBadProgram, "no such program: %s", prog);
  std::string_view named = hostPath ? std::string_view(real) : p;
  Entry namedValue;
  AppendValue(namedValue, named);
  if (haveBefore && before != namedValue.view())
    return Fail(kFailed, "%s opens files with %.*s already; give this one a name of its own (--name NAME)",
                file.c_str(), static_cast<int>(before.size()), before.data());

  HostPath self;
  if (!SelfDir(self) || !self.append("/kelhub")) return Fail(kFailed, "cannot tell where kelhub is");
  // The entry serves this prefix (and so the Wine recorded in it), and a
  // Wine that KELHUB_WINE names now, whatever the desktop's environment.
  HostPath prefix;
  Text<4200> prefixVar, wineVar;
  if (!PrefixDir(prefix) || !prefixVar.append(kEnvPrefix) || !prefixVar.append('=') || !prefixVar.append(prefix.view()))
    return Fail(kFailed, "cannot tell the prefix");
  const char* wine = std::getenv(kEnvWine);
  if (wine && *wine && (!wineVar.append(kEnvWine) || !wineVar.append('=') || !wineVar.append(wine)))
    return Fail(kFailed, "KELHUB_WINE is too long");
  std::string_view stem = ProgramStem(named);
  Entry e;
  bool ok = e.append("[Desktop Entry]\nType=Application\nName=");
  if (name && *name) {
    ok = ok && AppendValue(e, name);
  } else {
    ok = ok && AppendValue(e, stem) && e.append(" (Kel-Hub)");
  }
  ok = ok && e.append("\nComment=Opens a file with ") && AppendValue(e, named) &&
       e.append(" through Kel-Hub, under its short name\nTryExec=") && AppendValue(e, self.view()) &&
       e.append("\nExec=env ") && AppendExecArg(e, prefixVar.view()) && e.append(' ');
  if (!wineVar.empty()) ok = ok && AppendExecArg(e, wineVar.view()) && e.append(' ');
  // Without a MIME type the entry is offered for no file: it stays out of
  // menus too. With one it is offered in "Open with" (never made the
  // default: that is the user's choice in the file manager).
  ok = ok && AppendExecArg(e, self.view()) && e.append(" open --wait --notify ") && AppendExecArg(e, named) &&
       e.append(" %f\nTerminal=false\n") && (mimeCount > 0 || e.append("NoDisplay=true\n")) && e.append(kProgramKey) &&
       e.append('=') && AppendValue(e, named) && e.append('\n');
  if (mimeCount > 0) {
    ok = ok && e.append("MimeType=");
    for (int i = 0; i < mimeCount; ++i) ok = ok && e.append(mime[i]) && e.append(';');
    ok = ok && e.append('\n');
  }
  if (!ok) return Fail(kFailed, "the desktop entry would be too long");

  if (!tmp.assign(file.view()) || !tmp.append(".new")) return Fail(kFailed, "path too long: %s", file.c_str());
  if (!WriteSmallFileVia(tmp.c_str(), file.c_str(), e.view(), SmallFileWay{}))
    return Fail(kFailed, "cannot write %s", file.c_str());
  std::printf("wrote %s\n", file.c_str());
  if (mimeCount == 0)
    std::printf("it is offered for no file type yet: --mime TYPE (text/plain, say) puts it in \"Open with\"\n");
  UpdateDesktopDatabase(dir);
  return 0;
}
