#pragma once
// Helpers for the files of the session directory.
#include <string>

namespace halvern::win32 {

// A name as a file name: letters, digits, '.', '_' and '-' stay, every other
// byte becomes %XX. Names whose file name would be too long become a digest
// form ("#<64-bit hash>-<length>").
std::string SessionFileName(const std::string& prefix, const std::string& name);

// An exclusive (or shared) flock on a lock file of the session directory, for
// the length of a scope; ok() is false when it could not be taken.
class SessionLock {
 public:
  SessionLock(int directory, const char* name, bool exclusive = true);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace halvern::win32
