// platform/host/drives.cpp - the drive map: prefix/dosdevices/x: links, DOS paths
// to host paths through them, and host paths back to DOS paths.
#include "platform/host/drives.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "platform/host/codepage.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"

namespace {

bool HasDrive(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// realpath into a HostPath; false when the path does not exist.
bool RealPath(const char* path, HostPath& out) {
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return false;
  return out.assign(buf);
}

// Appends the rest of a path to base (a canonical directory) lexically:
// "." dropped, ".." going up, empty components dropped.
bool AppendLexically(HostPath& base, std::string_view rest) {
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      std::size_t at = base.view().rfind('/');
      base.truncate(at == 0 || at == std::string_view::npos ? 1 : at);
      continue;
    }
    if (base.view() != "/" && !base.append('/')) return false;
    if (!base.append(comp)) return false;
  }
  return true;
}

// The canonical form of a host path that need not exist: the longest
// existing leading part resolved by the kernel, the rest taken lexically.
bool Canonical(std::string_view hostPath, HostPath& out) {
  HostPath abs;
  if (hostPath.empty() || hostPath.find('\0') != std::string_view::npos) return false;
  if (hostPath[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd) || !abs.append(cwd) || !abs.append('/')) return false;
  }
  if (!abs.append(hostPath)) return false;
  std::size_t end = abs.size();
  for (;;) {
    HostPath head;
    head.assign(end == 0 ? std::string_view("/") : abs.view().substr(0, end));
    if (RealPath(head.c_str(), out)) return AppendLexically(out, abs.view().substr(end));
    if (end == 0) return false;
    std::size_t slash = abs.view().rfind('/', end - 1);
    end = slash == std::string_view::npos ? 0 : slash;
  }
}

}  // namespace

bool DriveDir(char letter, HostPath& out) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return false;
  HostPath link;
  char name[3] = {AsciiLower(letter), ':', '\0'};
  if (!PrefixDir(link) || !link.append("/dosdevices/") || !link.append(name)) return false;
  return RealPath(link.c_str(), out);
}

unsigned DosToHost(std::string_view dosPath, CodePage cp, HostPath& out) {
  if (!HasDrive(dosPath)) return ERROR_PATH_NOT_FOUND;
  HostPath p;
  if (!DriveDir(dosPath[0], p)) return ERROR_PATH_NOT_FOUND;
  unsigned rc = AppendDosComponents(p, p.size(), dosPath.substr(2), cp);
  if (rc != NO_ERROR) return rc;
  return out.assign(p.view()) ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
}

// The drive holding canonical path (longest target, lowest letter among
// equals) and its target's length; 0 when none.
static char DriveHolding(const HostPath& path, std::size_t* targetLen) {
  char best = 0;
  std::size_t bestLen = 0;
  for (char l = 'a'; l <= 'z'; ++l) {
    HostPath target;
    if (!DriveDir(l, target)) continue;
    std::string_view t = target.view();
    std::string_view p = path.view();
    bool inside = t == "/" || (p.substr(0, t.size()) == t && (p.size() == t.size() || p[t.size()] == '/'));
    if (!inside) continue;
    // Longest target wins; among equals the lowest letter (the first seen).
    if (best == 0 || t.size() > bestLen) {
      best = l;
      bestLen = t.size();
    }
  }
  *targetLen = bestLen;
  return best;
}

bool HostOnSomeDrive(std::string_view hostPath) {
  HostPath path;
  std::size_t len = 0;
  return Canonical(hostPath, path) && DriveHolding(path, &len) != 0;
}

bool HostToDosBytes(std::string_view hostPath, CodePage cp, char* buf, std::size_t cap, std::size_t* len) {
  HostPath path;
  if (!Canonical(hostPath, path)) return false;
  std::size_t bestLen = 0;
  char best = DriveHolding(path, &bestLen);
  if (best == 0) return false;
  std::string_view rest = path.view().substr(bestLen == 1 ? 0 : bestLen);
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  // A host name holding a backslash has no DOS form.
  if (rest.find('\\') != std::string_view::npos) return false;
  Text<4100> dos;
  char head[3] = {AsciiUpper(best), ':', '\\'};
  dos.append(std::string_view(head, 3));
  Text<4100> slashed;
  for (char c : rest) {
    if (!slashed.append(c == '/' ? '\\' : c)) return false;
  }
  if (!EncodeFromUtf8(cp, slashed.view(), dos)) return false;
  if (dos.size() > cap) return false;
  for (std::size_t i = 0; i < dos.size(); ++i) buf[i] = dos[i];
  *len = dos.size();
  return true;
}
