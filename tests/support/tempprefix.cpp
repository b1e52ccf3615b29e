// tests/support/tempprefix.cpp - throwaway directories and prefixes of tests,
// and whole-file helpers.
#include "tests/support/tempprefix.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "journal/versions.h"
#include "platform/host/codepage.h"
#include "platform/host/prefix.h"

// Builds and tears down the directory trees that tests run on, chiefly a prefix that KELHUB_PREFIX
// points at while a TempPrefix lives. Its constructor saves the earlier variable and makes
// dosdevices, MapDrive adds drive links there, and the destructor restores the variable before
// deleting the tree. The variable belongs to the whole process, so nested prefixes must end in
// reverse order. MakeDirs and WriteFile report trouble as test failures instead of throwing.
void MakeDirs(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    // Each slash ends a parent to create: "/a/b" makes "/a" at 2 and "/a/b" at 4. Starting at 1
    // skips the root's slash.
    if (at == path.size() || path[at] == '/') {
      std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot make " << part << ": " << std::strerror(errno);
        return;
      }
    }
  }
}

void WriteFile(const std::string& path, const std::string& bytes, unsigned mode) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Set through the descriptor because the umask would trim a mode given to open; this also
  // updates a file that already existed.
  ASSERT_EQ(fchmod(fd, static_cast<mode_t>(mode)), 0);
  close(fd);
}

// A file that is missing or cannot be opened reads as the empty text, the same as an empty file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
int RemoveOne(const char* p, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    rmdir(p);
  } else {
    unlink(p);
  }
  return 0;  // go on: remove whatever can be removed
}
// The processes whose environment names prefix as KELHUB_PREFIX (a daemon,
// a copy helper or a program it started, still at work).
std::vector<pid_t> ProcessesOfPrefix(const std::string& prefix) {
  std::vector<pid_t> out;
  const std::string want = "KELHUB_PREFIX=" + prefix;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    std::string env = ReadWholeFile(std::string("/proc/") + e->d_name + "/environ");
    for (std::size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, want.size() + 1, want + '\0') == 0) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
      if (env.find('\0', at) == std::string::npos) break;
    }
  }
  closedir(d);
  return out;
}
}  // namespace

void RemoveTree(const std::string& path) {
  // Make every directory writable first so that nothing is left behind.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // Adds the owner's bits and keeps the others, so 0555 becomes 0755.
        if (type == FTW_D) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  // FTW_PHYS keeps the walk from following links: a drive link is unlinked itself and its target
  // outside the tree stays.
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "keltest.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { RemoveTree(path_.string()); }

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

TempPrefix::TempPrefix() {
  char tmpl[] = "/tmp/kelhub-test-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = d;
  const char* old = std::getenv("KELHUB_PREFIX");
  hadPrefix_ = old != nullptr;
  if (old) oldPrefix_ = old;
  setenv("KELHUB_PREFIX", dir_.c_str(), 1);
  // Must follow setenv, so that the next lookup sees the new directory.
  ResetPrefixCache();
  MakeDirs(dir_ + "/dosdevices");
}

namespace {

// A long file on another file system than the prefix keeps its versions for
// undo at that file system's top (TOP/.kelhub-UID): what the prefix's notes
// name there goes with the prefix, and the folder too once it is empty.
void RemoveVersionsElsewhere(const std::string& dir) {
  const std::string notes = dir + "/run/versions";
  DIR* d = opendir(notes.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".ver") continue;
    Version v;
    if (!ReadVersionNote((notes + "/" + name).c_str(), &v)) continue;
    const std::string data(v.data.view());
    if (data.rfind(dir + "/", 0) == 0) continue;
    unlink(data.c_str());
    rmdir(data.substr(0, data.rfind('/')).c_str());
  }
  closedir(d);
}

}  // namespace

TempPrefix::~TempPrefix() {
  if (hadPrefix_) {
    setenv("KELHUB_PREFIX", oldPrefix_.c_str(), 1);
  } else {
    unsetenv("KELHUB_PREFIX");
  }
  ResetPrefixCache();
  if (dir_.empty()) return;
  // Where a daemon served (kelhub init made the slot file), what it started
  // may still be at work after it closed, or after a test killed it: a copy
  // helper that would write its log into a prefix made anew. Its end is
  // waited for (10 s at most; then it is ended) before the prefix goes.
  if (access((dir_ + "/drive_c/windows/KELHUB.INI").c_str(), F_OK) == 0) {
    std::vector<pid_t> left = ProcessesOfPrefix(dir_);
    for (int i = 0; i < 1000 && !left.empty(); ++i) {
      usleep(10000);
      left = ProcessesOfPrefix(dir_);
    }
    for (pid_t pid : left) kill(pid, SIGKILL);
  }
  RemoveVersionsElsewhere(dir_);
  RemoveTree(dir_);
}

void TempPrefix::MapDrive(char letter, const std::string& target) {
  // A relative target is resolved from dosdevices, as the link itself will be: "../drive_c" lands
  // beside dosdevices in the prefix.
  std::string full = target[0] == '/' ? target : dir_ + "/dosdevices/" + target;
  MakeDirs(full);
  std::string link = dir_ + "/dosdevices/" + std::string(1, AsciiLower(letter)) + ":";
  // symlink fails on an existing name, so the old link goes first and a letter can be mapped
  // again.
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

void TempPrefix::MakeDriveC() {
  MapDrive('c', "../drive_c");
  MakeDirs(dir_ + "/drive_c/windows");
}

void TempPrefix::OpenToEveryone() {
  namespace fs = std::filesystem;
  fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
}

// Names come in the order readdir gives them, so sort before comparing; a directory that cannot be
// opened gives an empty list.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}
