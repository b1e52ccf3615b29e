// kelpath - shows which host path a DOS path of the prefix names, and which
// DOS path names a host path (the drive whose target is the longest prefix of
// it). Wrapper scripts use it to translate the paths they are handed.
#include <cstdio>
#include <cstring>

#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/os2args.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"

namespace {

const char kUsage[] =
    "Usage: kelpath DOSPATH\n"
    "  or:  kelpath -w HOSTPATH\n"
    "Prints the host path of a DOS path of the prefix (like 'E:\\DIR\\FILE'), or\n"
    "with -w the DOS path of a host path; --help (-h) shows this text, --version\n"
    "the version.\n"
    "\n"
    "Drives are the links $KELHUB_PREFIX/dosdevices/x: (default prefix ~/.kelhub).\n"
    "DOS paths are matched without regard to letter case, in the OEM code page\n"
    "(850, or 437 when KELHUB_OEMCP=437).\n"
    "Exit codes: 0 mapped; 2 bad usage; 3 no drive holds the path;\n"
    "206 too long (a DOS path holds at most 259 characters); 87 a character the\n"
    "code page lacks.\n";

// The longest DOS path the system carries: its path areas hold 260 bytes,
// the terminating zero included.
constexpr std::size_t kMaxDosPath = 259;

const char* PageName(CodePage cp) { return cp == CodePage::Cp437 ? "437" : "850"; }

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int ToHost(const char* shown, std::string_view oem, CodePage cp) {
  HostPath host;
  unsigned rc = DosToHost(oem, cp, host);
  if (rc == NO_ERROR) {
    std::printf("%s\n", host.c_str());
    return 0;
  }
  HostPath prefix;
  if (!PrefixDir(prefix)) return ERROR_PATH_NOT_FOUND;
  if (rc == ERROR_FILENAME_EXCED_RANGE) {
    std::fprintf(stderr, "kelpath: %s: the host path would be too long\n", shown);
  } else if (oem.size() < 2 || oem[1] != ':') {
    std::fprintf(stderr, "kelpath: %s: not a DOS path with a drive (like C:\\DIR\\FILE)\n", shown);
  } else {
    std::fprintf(stderr, "kelpath: %s: drive %c: is not mapped in %s/dosdevices\n", shown, AsciiUpper(oem[0]),
                 prefix.c_str());
  }
  return static_cast<int>(rc);
}

int ToDos(const char* host, CodePage cp) {
  Text<4096> dos;
  const bool mapped = HostToDos(host, cp, dos);
  if (mapped && dos.size() > kMaxDosPath) {
    std::fprintf(stderr, "kelpath: %s: its DOS path would be %zu characters, more than the %zu a DOS path can hold\n",
                 host, dos.size(), kMaxDosPath);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  if (mapped) {
    Text<16384> utf8;
    DecodeToUtf8(cp, dos.view(), utf8);
    std::printf("%s\n", utf8.c_str());
    return 0;
  }
  HostPath prefix;
  if (!PrefixDir(prefix)) return ERROR_PATH_NOT_FOUND;
  if (!HostOnSomeDrive(host)) {
    std::fprintf(stderr, "kelpath: %s: lies on no drive of %s/dosdevices\n", host, prefix.c_str());
    return ERROR_PATH_NOT_FOUND;
  }
  std::fprintf(stderr,
               "kelpath: %s: has no DOS form: it holds a character that code page %s lacks, a backslash, "
               "or is too long\n",
               host, PageName(cp));
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("kelpath (Kel-Hub) %s\n", KEL_VERSION);
      return 0;
    }
  }
  const CodePage cp = OemCodePage();
  if (argc == 3 && std::strcmp(argv[1], "-w") == 0) return ToDos(argv[2], cp);
  if (argc != 2 || argv[1][0] == '-') return Usage();
  // The DOS path is OEM text, as an OS/2 program would be handed it.
  static ArgList args;
  if (!ArgsToCodePage("kelpath", argc, argv, cp, args)) return ERROR_INVALID_PARAMETER;
  return ToHost(argv[1], args.arg(0), cp);
}
