// tests/support/tempprefix.h - a throwaway prefix for one test: a fresh
// directory under /tmp that KELHUB_PREFIX names while the object lives, with
// helpers to map drives and make files; removed whole at the end.
#pragma once

#include <string>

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

 private:
  std::string dir_;
  std::string oldPrefix_;
  bool hadPrefix_ = false;
};

// Makes a directory and its parents.
void MakeDirs(const std::string& path);
// Writes a file whole (parents made), with the given permission bits.
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
// Removes a tree without following symbolic links.
void RemoveTree(const std::string& path);
