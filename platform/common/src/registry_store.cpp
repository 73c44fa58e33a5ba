// The registry store: HKLM.reg, a registry export file (reg_file.h), read and
// rewritten whole under a lock.
//
// The file is small and read on every call, so there is no cache to keep coherent
// between processes. Writers serialize on an exclusive flock of HKLM.reg.lock and
// replace the file by rename, so a reader sees the old or the new file, never a
// torn one, even when it cannot take the shared lock.
#include "halvern/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "halvern/codes.h"
#include "halvern/errno_error.h"
#include "halvern/posix_calls.h"
#include "halvern/system_root.h"
#include "halvern/text_codec.h"
#include "reg_file.h"

namespace halvern::registry {
namespace {

using detail::Find;
using detail::IsTextType;
using detail::Key;
using detail::ParseError;
using detail::SameName;
using detail::SplitPath;
using detail::StoredValue;

// Detail of the last failure on this thread, set by Fail and copied out by LastErrorDetail; a
// successful call does not clear it, so it is meaningful only after a call returned something
// other than kErrorSuccess.
thread_local std::string lastError;

// Records the detail and passes the code through, so each failure can be written as a single
// return Fail(code, text).
uint32_t Fail(uint32_t code, std::string detail) {
  lastError = std::move(detail);
  return code;
}

// ---- Files and locks --------------------------------------------------------

std::string StorePath() { return RegistryDirectory() + "/HKLM.reg"; }
// The lock is a separate file because Store replaces HKLM.reg by rename, and a flock held on the
// old inode would not cover the file that replaces it.
std::string LockPath() { return RegistryDirectory() + "/HKLM.reg.lock"; }

// Holds a flock on HKLM.reg.lock for the object's lifetime; copying is deleted so only one
// destructor closes the descriptor and releases the lock.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) posix::Close(fd_);  // closing releases the flock
  }
  // Shared: best effort, since a reader without the lock still sees a whole file.
  void Shared() {
    // No O_CREAT here, so a missing or unopenable lock file leaves fd_ at -1 and the read goes on
    // unlocked.
    fd_ = posix::Open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Only EINTR is retried; any other flock failure is ignored and the reader carries on without
    // the lock.
    while (flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  // Returns 0 once the exclusive lock is held, else the errno of the failed open or flock; it
  // blocks while any reader or writer holds the lock.
  int Exclusive() {
    fd_ = posix::Open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock needs only an open descriptor, so a lock file that cannot be created or opened for
    // writing is tried read-only; whether the store itself may be written is checked later in
    // Update.
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      fd_ = posix::Open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) return errno;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

// Reads and parses the store; a missing file (or directory) is an empty registry.
uint32_t Load(Key* root, bool* exists = nullptr, mode_t* mode = nullptr) {
  // Cleared first so every early return leaves it false; it becomes true once the file is fully
  // read, even if parsing then fails.
  if (exists) *exists = false;
  int fd = posix::Open(StorePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR covers a path component that is not a directory; both cases succeed with root
    // untouched and *exists false.
    if (errno == ENOENT || errno == ENOTDIR) return kErrorSuccess;
    return Fail(Win32ErrorFromErrno(errno),
                "cannot open " + StorePath() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // The mask keeps the permission bits including setuid, setgid and sticky, so Store can give the
  // replacement the same mode; a failed fstat leaves *mode at the caller's default.
  if (fstat(fd, &st) == 0 && mode) *mode = st.st_mode & 07777;
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = posix::Read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      posix::Close(fd);
      return Fail(Win32ErrorFromErrno(err),
                  "cannot read " + StorePath() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  posix::Close(fd);
  if (exists) *exists = true;
  ParseError error;
  if (!detail::Parse(content, root, &error)) {
    return Fail(kErrorBadDb,
                StorePath() + " line " + std::to_string(error.line) + ": " + error.what);
  }
  return kErrorSuccess;
}

// write may take fewer bytes than asked, so this loops until all are written; on false, errno is
// the failing write's.
bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = posix::Write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates each prefix ending before a '/' and then dir itself; for "/var/lib/x" that is "/var",
// "/var/lib", "/var/lib/x". Existing components (EEXIST) are skipped.
uint32_t MakeDirectories(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Win32ErrorFromErrno(errno),
                  "cannot create " + partial + ": " + std::strerror(errno));
    }
  }
  return kErrorSuccess;
}

// Temporary file, fsync, rename, fsync of the directory: the old file stays whole
// until the new one is complete on disk.
uint32_t Store(const Key& root, bool existed, mode_t mode) {
  const std::string dir = RegistryDirectory();
  std::string content = detail::Serialize(root);
  std::string temp = StorePath() + ".XXXXXX";
  // mkstemp fills in the XXXXXX in place, hence temp.data(); the file is made next to HKLM.reg so
  // the rename stays within one directory.
  int fd = mkstemp(temp.data());
  if (fd < 0)
    return Fail(Win32ErrorFromErrno(errno),
                "cannot create a file in " + dir + ": " + std::strerror(errno));
  int err = 0;
  // The short-circuit keeps the first failure's errno; the mode is the old file's, or 0644 for a
  // first file.
  if (fchmod(fd, existed ? mode : 0644) != 0 || !WriteAll(fd, content) || posix::Fsync(fd) != 0)
    err = errno;
  // A close error counts too, but only if nothing failed before it, so the first errno is the one
  // reported.
  if (posix::Close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && posix::Rename(temp.c_str(), StorePath().c_str()) != 0) err = errno;
  if (err != 0) {
    // On any failure the temporary file is removed and HKLM.reg stays as it was.
    unlink(temp.c_str());
    return Fail(Win32ErrorFromErrno(err),
                "cannot write " + StorePath() + ": " + std::strerror(err));
  }
  // Syncing the directory makes the rename itself durable; its failure is ignored, since the new
  // file is already in place.
  int dirFd = posix::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    posix::Fsync(dirFd);
    posix::Close(dirFd);
  }
  return kErrorSuccess;
}

// Read-modify-write under the exclusive lock: create the directory, lock, load, check the file is
// writable, apply change, and store only if change set *changed. The lock is held until return,
// including the Store, so concurrent writers run one after another and none overwrites another's
// change. A nonzero code from change leaves the file untouched.
template <typename Change>
uint32_t Update(Change change) {
  const std::string dir = RegistryDirectory();
  if (uint32_t rc = MakeDirectories(dir)) return rc;
  FileLock lock;
  if (int err = lock.Exclusive()) {
    return Fail(Win32ErrorFromErrno(err), "cannot lock " + LockPath() + ": " + std::strerror(err));
  }
  Key root;
  bool exists = false;
  // The mode a first file gets when no HKLM.reg exists yet.
  mode_t mode = 0644;
  if (uint32_t rc = Load(&root, &exists, &mode)) return rc;
  // The file's own permissions decide who may change the registry, not only the
  // directory's (a rename would otherwise replace a read-only file).
  if (exists && faccessat(AT_FDCWD, StorePath().c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(Win32ErrorFromErrno(errno),
                "cannot write " + StorePath() + ": " + std::strerror(errno));
  }
  bool changed = false;
  if (uint32_t rc = change(&root, &changed)) return rc;
  // A change that alters nothing, e.g. CreateKey of an existing key, skips the rewrite.
  if (!changed) return kErrorSuccess;
  return Store(root, exists, mode);
}

// Loads under the best-effort shared lock, which is held while look runs; returns look's code.
template <typename Look>
uint32_t Read(Look look) {
  FileLock lock;
  lock.Shared();
  Key root;
  if (uint32_t rc = Load(&root)) return rc;
  return look(&root);
}

// Text types must be valid UTF-8 over their whole data, terminating zeros included; any other type
// takes arbitrary bytes.
bool ValidValue(const Value& value) {
  if (IsTextType(value.type))
    return text::IsUtf8(
        std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
  return true;
}

// Line breaks and NUL are refused; the .reg text is parsed line by line, as ParseError's line
// number shows.
bool ValidValueName(std::string_view name) {
  if (!text::IsUtf8(name)) return false;
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// A plain listing of a hive, to compare two hives: each key by its full
// spelling, each value with its name, type and data, lengths before texts so
// that no two hives list alike.
void ListKey(const Key& key, const std::string& path, std::string* out) {
  *out += "K" + std::to_string(path.size()) + ":" + path + "\n";
  for (const auto& v : key.values) {
    *out += "V" + std::to_string(v.name.size()) + ":" + v.name + " " +
            std::to_string(v.value.type) + " " + std::to_string(v.value.data.size()) + ":";
    out->append(v.value.data.begin(), v.value.data.end());
    *out += "\n";
  }
  // Children follow the parent's values in stored order, each path joined with a backslash, e.g.
  // HKEY_LOCAL_MACHINE\Software; hives with the same keys in another order therefore list
  // differently.
  for (const auto& child : key.children) ListKey(*child, path + "\\" + child->name, out);
}

}  // namespace

// Works on the given text alone, with no file or lock; written and listing may each be null.
// Failure fills error with "line N: what" and does not touch LastErrorDetail.
bool RewriteStoreText(const std::string& content, std::string* written, std::string* listing,
                      std::string* error) {
  Key root;
  ParseError parseError;
  if (!Parse(content, &root, &parseError)) {
    if (error) *error = "line " + std::to_string(parseError.line) + ": " + parseError.what;
    return false;
  }
  if (written) *written = Serialize(root);
  if (listing) {
    listing->clear();
    ListKey(root, detail::kRootName, listing);
  }
  return true;
}

uint32_t QueryValue(std::string_view keyPath, std::string_view name, Value* out) {
  std::vector<std::string> parts;
  // A path that does not split, such as another root, is reported as not found, as for the other
  // lookups and deletes; the create paths report kErrorInvalidParameter instead.
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  return Read([&](Key* root) -> uint32_t {
    Key* key = Find(root, parts);
    if (key == nullptr) return Fail(kErrorFileNotFound, "no such key");
    StoredValue* v = key->FindValue(name);
    if (v == nullptr) return Fail(kErrorFileNotFound, "no such value");
    // out may be null to test only for the value's presence.
    if (out) *out = v->value;
    return kErrorSuccess;
  });
}

uint32_t KeyExists(std::string_view keyPath) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  return Read([&](Key* root) -> uint32_t {
    return Find(root, parts) ? kErrorSuccess : Fail(kErrorFileNotFound, "no such key");
  });
}

// Each missing component is added; *changed is set only when one was, and a root path with no
// components changes nothing and succeeds.
uint32_t CreateKey(std::string_view keyPath) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts))
    return Fail(kErrorInvalidParameter, "not a HKEY_LOCAL_MACHINE key path");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    Key* key = root;
    for (const auto& p : parts) {
      if (Key* child = key->Child(p)) {
        key = child;
      } else {
        key = key->AddChild(p);
        *changed = true;
      }
    }
    return kErrorSuccess;
  });
}

uint32_t SetValue(std::string_view keyPath, std::string_view name, const Value& value) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts))
    return Fail(kErrorInvalidParameter, "not a HKEY_LOCAL_MACHINE key path");
  if (!ValidValueName(name)) return Fail(kErrorInvalidParameter, "value name cannot be stored");
  if (!ValidValue(value)) return Fail(kErrorInvalidParameter, "text data is not UTF-8");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    // A missing key is created with its value, so that tests and defaults need
    // no CreateKey first.
    Key* key = root;
    // AddChild returns an existing child, so this both walks and creates.
    for (const auto& p : parts) key = key->AddChild(p);
    if (StoredValue* v = key->FindValue(name)) {
      // *changed is set even when the new value equals the old, so every SetValue rewrites the
      // file.
      v->value = value;
    } else {
      key->values.push_back({std::string(name), value});
    }
    *changed = true;
    return kErrorSuccess;
  });
}

uint32_t DeleteValue(std::string_view keyPath, std::string_view name) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    Key* key = Find(root, parts);
    if (key == nullptr) return Fail(kErrorFileNotFound, "no such key");
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      // Names compare case-insensitively, and "" removes the default value.
      if (SameName(it->name, name)) {
        key->values.erase(it);
        *changed = true;
        return kErrorSuccess;
      }
    }
    return Fail(kErrorFileNotFound, "no such value");
  });
}

uint32_t DeleteKey(std::string_view keyPath) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  if (parts.empty()) return Fail(kErrorAccessDenied, "the root key cannot be deleted");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    // All but the last component name the parent; parts is non-empty, checked above.
    std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
    Key* parent = Find(root, parentParts);
    if (parent == nullptr) return Fail(kErrorFileNotFound, "no such key");
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
      if (SameName((*it)->name, parts.back())) {
        // Erasing the unique_ptr frees the whole subtree, so a key is deleted together with its
        // subkeys.
        parent->children.erase(it);
        *changed = true;
        return kErrorSuccess;
      }
    }
    return Fail(kErrorFileNotFound, "no such key");
  });
}

// Predicts whether Update could write, without locking or writing. If HKLM.reg exists it and its
// directory must be writable; otherwise the walk goes up until it finds an existing component.
// Example: with only /var/lib present, the store path, then registry, then halvern are missing,
// and /var/lib's write access decides.
uint32_t WriteAccess() {
  // The nearest existing of the file and its directories decides, as a write
  // would create what is missing below it.
  std::string path = StorePath();
  while (!path.empty()) {
    if (faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0) {
      if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return Fail(Win32ErrorFromErrno(errno),
                    "cannot write " + path + ": " + std::strerror(errno));
      }
      if (path == StorePath())
        path = RegistryDirectory();  // the rename needs the directory too
      else
        return kErrorSuccess;
      continue;
    }
    size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    // Reaching "/" decides on the root directory; this failure returns kErrorAccessDenied without
    // setting a detail.
    if (path == "/")
      return faccessat(AT_FDCWD, "/", W_OK, AT_EACCESS) == 0 ? kErrorSuccess : kErrorAccessDenied;
  }
  return kErrorSuccess;
}

std::string LastErrorDetail() { return lastError; }

// Little-endian, e.g. 0x12345678 gives the bytes 78 56 34 12.
Value DwordValue(uint32_t v) {
  Value value;
  value.type = kDword;
  value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return value;
}

// The text's bytes as given plus a NUL, with a second NUL ending a REG_MULTI_SZ list; "a" as
// kMultiSz gives 'a', 0, 0. Text is not checked here; SetValue checks it.
Value TextValue(std::string_view text, uint32_t type) {
  Value value;
  value.type = type;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  if (type == kMultiSz) value.data.push_back(0);
  return value;
}

}  // namespace halvern::registry
