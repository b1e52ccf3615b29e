// tests/support/tempprefix.h - throwaway directories for tests and whole-file
// helpers: a temporary directory removed at the end of a test, and a
// throwaway prefix (a fresh directory that KELHUB_PREFIX names while the
// object lives) with helpers to map drives and make files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A fresh directory under the temporary directory, removed whole at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes the process's current directory dir for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

class TempPrefix {
 public:
  TempPrefix();
  ~TempPrefix();
  TempPrefix(const TempPrefix&) = delete;
  TempPrefix& operator=(const TempPrefix&) = delete;

  // The prefix directory (absolute).
  const std::string& dir() const { return dir_; }
  // dir() + "/" + rel.
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Maps drive letter to target (made when missing) with a symbolic link
  // dosdevices/x:. A relative target is taken relative to dosdevices/, as in
  // a Wine prefix ("../drive_c").
  void MapDrive(char letter, const std::string& target);
  // Makes drive C: (dosdevices/c: -> ../drive_c) and drive_c/windows.
  void MakeDriveC();
  // Grants every permission on the prefix and all in it (links aside), so a
  // program run as another user (RunChildUnprivileged) may use it; a file
  // that a test means to keep from that user gets its mode after this.
  void OpenToEveryone();

 private:
  std::string dir_;
  std::string oldPrefix_;
  bool hadPrefix_ = false;
};

// Makes a directory and its parents.
void MakeDirs(const std::string& path);
// Writes a file whole (parents made), with the given permission bits.
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
// Reads a whole file ("" when missing).
std::string ReadWholeFile(const std::string& path);
// The names in a directory ("." and ".." left out), in no set order; empty
// when it cannot be read.
std::vector<std::string> DirEntries(const std::string& dir);
// Removes a tree without following symbolic links.
void RemoveTree(const std::string& path);
