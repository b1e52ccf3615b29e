// platform/win16/profile.cpp - GetPrivateProfileString as Windows 3.1 has it,
// over a host file (read by profilecache.cpp, parsed by profileini.cpp).
//
// A file that cannot be read (missing, not a regular file, larger than
// kProfileFileMax, unreadable) answers the default, and ProfileLastRead
// (platform/win16/profile.h) tells the caller which it was; the layer logs
// none of it, so a caller polling a bad file decides what to say and how
// often.
#include <cstring>
#include <string_view>

#include "platform/win16/internal/profilefile.h"
#include "platform/win16/internal/winreal.h"

namespace {

// The last GetPrivateProfileString: the file name as given and what it found.
Text<260> gLastName;
ProfileFileState gLast;

// Copies text into buffer, cut to size - 1 bytes and a terminating zero.
int CopyCut(std::string_view text, LPSTR buffer, int size) {
  std::size_t n = text.size();
  auto room = static_cast<std::size_t>(size - 1);
  if (n > room) n = room;
  if (n > 0) std::memmove(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Every key name of the section, each with its zero, and one zero more. When
// they do not all fit, the list is cut to size - 2 bytes and ends in two
// zeros, as Windows does it; the answer is the bytes before the last zero.
int CopyKeyNames(const IniPlace& pl, LPSTR buffer, int size) {
  auto cap = static_cast<std::size_t>(size);
  if (cap < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::size_t used = 0;
  bool cut = false;
  std::size_t pos = pl.sectionStart;
  while (pos < pl.sectionEnd && pos < gIniLen && !cut) {
    IniLine l = IniLineAt(pos);
    IniParsed p = ParseIniLine(l);
    if (p.kind == IniKind::Key) {
      if (used + p.name.size() + 2 > cap) {
        std::size_t part = used + 2 <= cap ? cap - 2 - used : 0;
        if (part > 0) std::memmove(buffer + used, p.name.data(), part);
        cut = true;
      } else {
        if (!p.name.empty()) std::memmove(buffer + used, p.name.data(), p.name.size());
        used += p.name.size();
        buffer[used++] = '\0';
      }
    }
    pos = l.next;
  }
  if (cut) {
    buffer[cap - 2] = '\0';
    buffer[cap - 1] = '\0';
    return size - 2;
  }
  buffer[used] = '\0';
  return static_cast<int>(used);
}

}  // namespace

int RealGetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buffer, int size, LPCSTR file) {
  if (!buffer || size <= 0) return 0;
  std::string_view fallback = def ? def : "";
  if (!section || !file) return CopyCut(fallback, buffer, size);
  if (!gLastName.assign(file)) gLastName.clear();  // a name this long is never asked about
  gLast = ProfileFileState{};
  HostPath path;
  if (!ProfileHostPath(file, path)) {
    gLast.status = ProfileFile::BadName;
    return CopyCut(fallback, buffer, size);
  }
  gLast.path = path;
  gLast.status = LoadProfileFile(path, &gLast, true);
  if (gLast.status != ProfileFile::Readable) return CopyCut(fallback, buffer, size);
  gLast.content = KeptProfileContent();
  IniPlace pl = LocateKept(section, key);
  gLast.sectionFound = pl.sectionFound;
  if (!pl.sectionFound) return CopyCut(fallback, buffer, size);
  if (!key) return CopyKeyNames(pl, buffer, size);
  if (!pl.keyFound) return CopyCut(fallback, buffer, size);
  return CopyCut(pl.keyValue, buffer, size);
}

void RealProfileLastRead(LPCSTR file, ProfileFileState* out) {
  if (file && !gLastName.empty() && gLastName == std::string_view(file))
    *out = gLast;
  else
    *out = ProfileFileState{};
}
