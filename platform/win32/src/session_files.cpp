/*
 * Turns arbitrary names into session file names and holds flock locks on session lock files.
 * SessionFileName escapes bytes outside [A-Za-z0-9._-] as %XX, switching to a hash of the raw name
 * past 200 characters; SessionLock creates or opens the file without following a symlink, locks
 * it, retrying on EINTR, and keeps the descriptor until destruction.
 */
#include "session_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace halvern::win32 {

std::string SessionFileName(const std::string& prefix, const std::string& name) {
  std::string out = prefix;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  // The limit counts the prefix too: prefix "m-" and name "a b" give "m-a%20b".
  if (out.size() <= 200) return out;
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char digest[64];
  snprintf(digest, sizeof digest, "#%016llx-%zu", static_cast<unsigned long long>(hash),
           name.size());
  return prefix + digest;
}

SessionLock::SessionLock(int directory, const char* name, bool exclusive) {
  int fd = openat(directory, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  int r;
  do r = flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    error_ = errno;
    close(fd);
    return;
  }
  fd_ = fd;
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace halvern::win32
