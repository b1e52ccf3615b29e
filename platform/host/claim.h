// platform/host/claim.h - a short copy's claim, seen across prefixes.
//
// A drive's folder may be served by more than one prefix (two prefixes of
// one user mapped to one team folder), and each prefix knows only its own
// requests, so the copy itself carries its claim: an open-file-description
// read lock on one byte far past any file's end, at an offset of the
// prefix's own (from its folder's device and inode). Every holder of one
// prefix shares its byte; a lock on any other byte is another prefix's.
// Such locks live as long as the descriptor that took them (whatever other
// descriptors of the process are closed) and need no write access. Where a
// file system keeps no byte-range locks (a CIFS mount without them), a claim
// cannot be taken or seen, and the file is taken for unclaimed.
#pragma once

#include <cstdint>

enum class ClaimOf { None, Ours, Others };

// Takes this prefix's claim on the open file fd (read access is enough).
// False, with errno, when it cannot be taken: the file system keeps no
// locks, or the prefix cannot be found out.
bool TakeClaim(int fd);

// What claims the file open at fd carries, those of fd itself left out:
// Others when another prefix holds one (whatever this prefix holds), Ours
// when only this prefix's other holders do, else None.
ClaimOf ClaimsOn(int fd);

// The same for the file at path, opened without following a link and only
// when it is a regular file (anything else carries no claim).
ClaimOf ClaimsAt(const char* path);

// Opens the regular file at path without following a link and takes this
// prefix's claim on it; when dev and ino are not 0 it must be that file.
// The descriptor (close-on-exec; closing it lets the claim go), or -1 with
// errno (ESTALE when it is another file than the one expected).
int OpenClaimed(const char* path, std::uint64_t dev, std::uint64_t ino);
