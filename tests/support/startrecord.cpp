// tests/support/startrecord.cpp - reading startrecord's records.
#include "tests/support/startrecord.h"

bool StartRecord::hasEnv(const std::string& name) const {
  for (const auto& e : env) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

// The record: NUL-terminated entries "argc=N", the N arguments, "stdin=...",
// "leader=...", then the environment strings.
StartRecord ParseStartRecord(const std::string& bytes) {
  StartRecord r;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t z = bytes.find('\0', at);
    if (z == std::string::npos) break;
    parts.push_back(bytes.substr(at, z - at));
    at = z + 1;
  }
  if (parts.empty() || parts[0].rfind("argc=", 0) != 0) return r;
  std::size_t argc = std::stoul(parts[0].substr(5));
  if (parts.size() < argc + 3) return r;
  auto first = parts.begin() + 1;
  r.argv.assign(first, first + static_cast<long>(argc));
  r.stdinNull = parts[argc + 1] == "stdin=null";
  r.leader = parts[argc + 2] == "leader=yes";
  r.env.assign(first + static_cast<long>(argc) + 2, parts.end());
  return r;
}
