// journal/versions.cpp - the notes of the versions kelhub undo brings back.
#include "journal/versions.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "journal/keyvalue.h"
#include "platform/host/copyfile.h"
#include "platform/host/fileseam.h"
#include "platform/host/prefixnames.h"
#include "platform/host/smallfile.h"

// Keeps one key-value note per long file, named by a sum of its path, that points to the content
// to bring back. Writing, reading and forgetting share this name, so a new note takes the place of
// the last. Content files are only named and unlinked here, never written.
bool VersionNoteOf(std::string_view longHost, HostPath& out) {
  char name[40];
  std::snprintf(name, sizeof name, "/%016" PRIx64 ".ver", SumText(longHost));
  if (!RunDir(out) || !out.append('/') || !out.append(kRunVersions)) return false;
  // Even a lookup makes the folder; one already there is the normal case.
  if (CurrentFileSeam().mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return out.append(name);
}

bool WriteVersion(const Version& v) {
  HostPath note;
  Text<4095> t;
  if (!VersionNoteOf(v.longHost.view(), note)) return false;
  if (!PutLine(t, "ticket", v.ticket.view()) || !PutLine(t, "long", v.longHost.view()) ||
      !PutLine(t, "data", v.data.view()) || !PutStamp(t, "after", v.after) ||
      !PutNumber(t, "undone", v.undone ? 1 : 0)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Read before the write below replaces the note, which holds the old content's path.
  Version old;
  bool hadOld = ReadVersion(v.longHost.view(), &old);
  if (!WriteSmallFile(note.c_str(), t.view(), Durability::Flushed)) return false;
  // Comes after the flushed write, so a failed write never costs the old content. An unchanged
  // path, as when only undone flips, must keep its file.
  if (hadOld && !(old.data == v.data.view())) CurrentFileSeam().unlink(old.data.c_str());
  return true;
}

bool ReadVersionNote(const char* note, Version* v) {
  Text<4095> t;
  if (!ReadSmallFile(note, t)) return false;
  *v = Version{};
  long long undone = 0;
  std::string_view c = t.view();
  // A failure here can leave *v partly filled.
  if (!GetText(c, "ticket", v->ticket) || !GetText(c, "long", v->longHost) || !GetText(c, "data", v->data) ||
      !GetStamp(c, "after", &v->after) || !GetNumber(c, "undone", &undone)) {
    errno = EINVAL;
    return false;
  }
  v->undone = undone != 0;
  return true;
}

bool ReadVersion(std::string_view longHost, Version* v) {
  HostPath note;
  if (!VersionNoteOf(longHost, note) || !ReadVersionNote(note.c_str(), v)) return false;
  // Two paths can share a sum, so the path stored inside decides.
  if (!(v->longHost == longHost)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

void ForgetVersion(std::string_view longHost) {
  Version v;
  HostPath note;
  // Content goes first, since only the note tells where it lies.
  if (ReadVersion(longHost, &v)) CurrentFileSeam().unlink(v.data.c_str());
  if (VersionNoteOf(longHost, note)) CurrentFileSeam().unlink(note.c_str());
}
