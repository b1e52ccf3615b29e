// kelhub/kelhub.cpp - the Linux front end's usage and its dispatch: each
// command's work is in a file of its own in kelhub/.
//
//   kelhub init [--wine]             make or complete the prefix (and prepare it for Wine)
//   kelhub drive [--force] X: DIR    map drive X: to a host directory
//   kelhub drive --remove X:         remove drive X:
//   kelhub open [--wait] [--force] [--notify] PROG FILE
//                                    file a request (host or DOS paths)
//   kelhub done FILE|TICKET          end a request by hand: write back what its copy holds now
//   kelhub undo [--force] FILE       the version from before FILE's last write-back, and back
//   kelhub status [--json]           daemon, drives, requests in flight, kept edits, leftovers
//   kelhub clean [--versions]        remove now what the sweep of run/ would
//   kelhub start                     start the daemon in the background
//   kelhub stop [--now]              close the daemon
//   kelhub desktop PROG ...          an "Open with" entry for the desktop
//   kelhub help [COMMAND]            the usage, or one command's
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/desktop.h"
#include "kelhub/kelhub.h"
#include "kelhub/retain.h"
#include "kelhub/wine.h"

namespace {

// The usage; its form (a "Usage:" line, "or:" lines, sections) is also what
// help2man reads to make the manual page.
constexpr const char* kUsageText =
    "Usage: kelhub init [--wine]\n"
    "  or:  kelhub drive [[--force] X: DIR]\n"
    "  or:  kelhub drive --remove [--force] X:\n"
    "  or:  kelhub open [--wait] [--force] [--notify] PROG FILE\n"
    "  or:  kelhub wait TICKET|FILE\n"
    "  or:  kelhub done FILE|TICKET\n"
    "  or:  kelhub undo [--force] FILE\n"
    "  or:  kelhub status [--json]\n"
    "  or:  kelhub clean [--versions]\n"
    "  or:  kelhub start\n"
    "  or:  kelhub stop [--now]\n"
    "  or:  kelhub desktop PROG [--name NAME] [--mime TYPE...] [--remove]\n"
    "  or:  kelhub help [COMMAND]\n"
    "Sets up a Kel-Hub prefix ($KELHUB_PREFIX, else ~/.kelhub), maps its drives and\n"
    "has Windows 3.1 programs open files with long names through an 8.3 copy.\n"
    "\n"
    "Commands:\n"
    "  init [--wine]          make or complete the prefix; --wine also prepares it\n"
    "                         for Wine (takes a while, once)\n"
    "  drive                  list the drives: letter and host folder\n"
    "  drive [--force] X: DIR\n"
    "                         map drive X: to the host folder DIR (C:, the\n"
    "                         prefix's own drive, only with --force)\n"
    "  drive --remove X:      remove drive X: (refused, as a new mapping is, while\n"
    "                         a request in flight works on the drive)\n"
    "  open [--wait] [--force] [--notify] PROG FILE\n"
    "                         file a request: open FILE with the Windows program\n"
    "                         PROG (FILE a host path on a mapped drive or a DOS\n"
    "                         path; PROG a host path, a DOS path or a bare name);\n"
    "                         --wait waits for a free slot and then for its\n"
    "                         outcome; --force files a file that is already open;\n"
    "                         --notify also shows the outcome as a desktop\n"
    "                         notification (notify-send; else the log)\n"
    "  wait TICKET|FILE       wait for the outcome of the request with TICKET (as\n"
    "                         kelhub status shows it, App1-...), or of the one in\n"
    "                         flight for FILE (or say its last recorded outcome)\n"
    "  done FILE|TICKET       end the request of FILE (or TICKET) by hand: write\n"
    "                         back what its copy holds now, though its program,\n"
    "                         or processes it started, still run (they are named)\n"
    "  undo [--force] FILE    write the version from before FILE's last write-back\n"
    "                         into it (a second undo brings the edit back);\n"
    "                         --force: also when FILE changed since\n"
    "  status [--json]        show the daemon, Wine, the drives, each request in\n"
    "                         flight and how far it has come, edits kept where a\n"
    "                         write-back failed, conflict copies, what is left over\n"
    "                         and what to do with it, and what the sweep of run/\n"
    "                         will remove; --json: as one JSON object\n"
    "  clean [--versions]     remove now what no request needs any more: old\n"
    "                         outcomes and notes, temporary files whose owner is\n"
    "                         gone, ...; --versions: drop every version kept\n"
    "                         for kelhub undo instead\n"
    "  start                  start the daemon in the background\n"
    "  stop [--now]           close the daemon once the requests in flight are\n"
    "                         done (--now: at once)\n"
    "  desktop PROG [--name NAME] [--mime TYPE...] [--remove]\n"
    "                         add (or remove) a desktop entry that opens files\n"
    "                         with PROG\n"
    "  help [COMMAND]         this usage, or the usage of COMMAND alone\n"
    "\n"
    "Each command answers --help (-h) with its own usage, and --version.\n";

struct Command {
  std::string_view name;
  const char* option;  // its one option, or null
  int maxWords;        // how many other words it takes
  const char* usage;
};

constexpr Command kCommands[] = {
    {"init", "--wine", 0, "kelhub init [--wine]"},
    {"drive", "--force", 2, "kelhub drive [[--force] X: DIR]"},
    {"status", "--json", 0, "kelhub status [--json]"},
    {"clean", "--versions", 0, "kelhub clean [--versions]"},
    {"start", nullptr, 0, "kelhub start"},
    {"stop", "--now", 0, "kelhub stop [--now]"},
};

// The first word after "kelhub " on a usage line ("Usage: kelhub open ..."),
// or of an entry of the Commands section ("  open [--wait] ..."); empty for
// other lines.
std::string_view CommandOfLine(std::string_view line) {
  std::string_view rest;
  if (std::size_t at = line.find("kelhub ");
      at != std::string_view::npos && (line.starts_with("Usage: ") || line.starts_with("  or:  "))) {
    rest = line.substr(at + 7);
  } else if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') {
    rest = line.substr(2);
  }
  return rest.substr(0, rest.find(' '));
}

// Prints the usage of one command (with print; else only tells whether there
// is one): its usage lines and its entries of the Commands section, from
// kUsageText. False when no usage line names it.
bool CommandHelp(std::string_view cmd, bool print) {
  std::string_view text = kUsageText;
  bool any = false, inEntry = false, commands = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line == "Commands:") {
      if (!any || !print) return any;
      commands = true;
      std::fputs("\n", stdout);
      continue;
    }
    std::string_view word = CommandOfLine(line);
    if (!commands && word == cmd) {
      if (print)
        std::printf("%s%.*s\n", any ? "  or:  " : "Usage: ", static_cast<int>(line.size() - 7), line.data() + 7);
      any = true;
    } else if (commands) {
      if (!word.empty() || !line.starts_with("   ")) inEntry = word == cmd;
      if (inEntry) std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }
  if (any) std::fputs("\nRun 'kelhub --help' for every command; 'man kelhub' tells more.\n", stdout);
  return any;
}

// Whether a word after the command asks for its usage or the version.
bool HasWord(int argc, char** argv, std::initializer_list<std::string_view> words) {
  for (int i = 2; i < argc; ++i)
    for (std::string_view w : words)
      if (w == argv[i]) return true;
  return false;
}

// A word that names no command, with the nearest command as a hint.
int UnknownCommand(std::string_view word) {
  return Misused(
      "unknown command", word,
      {"init", "drive", "open", "wait", "done", "undo", "status", "clean", "start", "stop", "desktop", "help"});
}

int PrintVersion() {
  std::printf("kelhub (Kel-Hub) %s\n", KEL_VERSION);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // The programs a daemon started from here runs (a script calling kelpath)
  // find kelhub's fellow programs, also when kelhub was run by its full path
  // (from a desktop entry) and its folder is not on PATH.
  PathGainsOwnFolder();
  std::string_view cmd = argc >= 2 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h" || (cmd == "help" && argc == 2)) {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (cmd == "--version") return PrintVersion();
  // "kelhub help open", "kelhub open --help" or "-h": that command's usage.
  if (cmd == "help" && argc == 3 && CommandHelp(argv[2], true)) return kOk;
  if (argc >= 3 && HasWord(argc, argv, {"--help", "-h"}) && CommandHelp(cmd, true)) return kOk;
  if (argc >= 3 && HasWord(argc, argv, {"--version"}) && CommandHelp(cmd, false)) return PrintVersion();
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  if (cmd == "help") {
    if (argc > 3) return MisusedCommand("kelhub help [COMMAND]");
    if (argv[2][0] == '-') return Misused("unknown option", argv[2], {"--help", "--version"});
    return UnknownCommand(argv[2]);
  }
  if (cmd.size() > 1 && cmd[0] == '-')
    return Misused("unknown option", cmd,
                   {"--help", "--wait", "--force", "--notify", "--now", "--wine", "--json", "--name", "--mime",
                    "--remove", "--versions"});
  if (cmd == "desktop") return DesktopCommand(argc - 2, argv + 2);
  if (cmd == "undo") return UndoCommand(argc - 2, argv + 2);
  if (cmd == "open") return OpenCommand(argc - 2, argv + 2);
  if (cmd == "wait") return WaitCommand(argc - 2, argv + 2);
  if (cmd == "done") return DoneCommand(argc - 2, argv + 2);
  if (cmd == "drive") return DriveCommand(argc - 2, argv + 2);
  const Command* c = nullptr;
  for (const Command& k : kCommands)
    if (k.name == cmd) c = &k;
  if (!c) return UnknownCommand(cmd);
  bool option = false;
  char* words[2] = {};
  int nwords = 0;
  for (int i = 2; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.size() > 1 && a[0] == '-') {
      if (!c->option || a != c->option)
        return Misused("unknown option", a, {c->option ? c->option : "--help", "--help"});
      option = true;
    } else if (nwords < c->maxWords) {
      words[nwords++] = argv[i];
    } else {
      return MisusedCommand(c->usage);
    }
  }
  if (cmd == "init") return option ? (InitCommand() != 0 ? 1 : PrepareWine()) : InitCommand();
  if (cmd == "drive" && nwords == 0 && !option) return ListDrives();
  if (cmd == "drive" && nwords == 2) return MapDrive(words[0], words[1], option);
  if (cmd == "status") return StatusCommand(option);
  if (cmd == "clean") return CleanCommand(option);
  if (cmd == "start") return StartCommand();
  if (cmd == "stop") return StopCommand(option);
  return MisusedCommand(c->usage);
}
