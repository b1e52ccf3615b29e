// platform/host/inplace.h - a write-back that keeps the long file's
// identity: whether the copy can take its place by a rename without anything
// the user relies on telling the two apart, and else the write into the file
// itself (the same inode), with the previous content kept to put back.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Gives the copy at copy the owner, group, mode and every extended attribute
// (the ACL among them) of the long file at longPath (seen as longSt, not
// followed), and tells whether a rename of the copy over it then leaves
// nothing that tells the result from the file the user had: the long file
// has one name and no attribute flags (chattr), the copy no attribute the
// long file lacks. False where it cannot (errno set where a call failed);
// the copy may then have changed, but for its content, and the caller
// writes in place instead.
bool CarryIdentity(const char* copy, const char* longPath, const struct stat& longSt);

// Writes the whole of src into the existing file at dst, which must still be
// the file (device, inode) that was, without following a link: from its
// start, cut to src's size and flushed. False with errno set (ESTALE: dst is
// another file now); dst may then hold part of src.
bool WriteInPlace(const char* src, const char* dst, std::uint64_t dev, std::uint64_t ino);

// Keeps the content of src in the new file dst (mode 0600, never over a
// file): a clone sharing src's blocks where the file system offers one, else
// a copy; flushed. False with errno set, dst removed.
bool KeepContent(const char* src, const char* dst);
