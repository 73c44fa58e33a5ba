#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "handles.h"

namespace halvern::win32 {
namespace {

// Opens (making it when missing) a directory that must belong to this user
// alone; -1 and errno when it cannot, EACCES when it is not ours.
int OpenPrivateDirectory(int parent, const std::string& name) {
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

struct Session {
  int fd = -1;
  std::string path;
  unsigned long error = 0;
  int userFd = -1;  // the user's directory, whatever the system root
  std::string userPath;
};

// The session under a private system root: inside the root itself when this
// user owns it and nobody else may write there, so that it goes with the root;
// else a subdirectory of the user's own session directory named after the root.
int OpenScoped(int userDirectory, const char* root, std::string* path) {
  struct stat st {};
  char own[48];
  snprintf(own, sizeof own, "session-%u", static_cast<unsigned>(geteuid()));
  if (lstat(root, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 022) == 0) {
    int rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0) {
      int fd = OpenPrivateDirectory(rootFd, own);
      close(rootFd);
      if (fd >= 0) {
        *path = std::string(root) + "/" + own;
        return fd;
      }
    }
  }
  char scoped[40];
  snprintf(scoped, sizeof scoped, "root-%016llx", static_cast<unsigned long long>(Fnv1a(root)));
  *path += std::string("/") + scoped;
  return OpenPrivateDirectory(userDirectory, scoped);
}

// Room a session path must leave for what goes in it: a root's scoped
// directory and a window's socket name, within a socket address.
constexpr size_t kLongestTail = sizeof("/root-0123456789abcdef/win-01234567.sock.new");

bool FitsSocketPaths(const std::string& path) {
  return path.size() + kLongestTail <= sizeof(sockaddr_un{}.sun_path);
}

std::string Because(const std::string& what, int error) { return what + ": " + strerror(error); }

// "halvern" in the directory `parent` (already open), when that one is this
// user's and open to nobody else as `forbidden` says; -1 with the cause in
// `why` when not.
int OpenInOwnDirectory(int parent, const std::string& parentPath, mode_t forbidden,
                       std::string* path, std::string* why) {
  struct stat st {};
  if (fstat(parent, &st) != 0) {
    *why = Because(parentPath, errno);
    return -1;
  }
  if (st.st_uid != geteuid() || (st.st_mode & forbidden) != 0) {
    *why = parentPath + ": not the user's own directory";
    errno = EACCES;
    return -1;
  }
  std::string candidate = parentPath + "/halvern";
  if (!FitsSocketPaths(candidate)) {
    *why = candidate + ": too long a path for the session's sockets";
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = OpenPrivateDirectory(parent, "halvern");
  if (fd < 0) {
    *why = Because(candidate, errno);
    return -1;
  }
  *path = candidate;
  return fd;
}

// The runtime directory the environment names ($XDG_RUNTIME_DIR), when it is
// an absolute path to a directory of this user's that nobody else may write.
int OpenEnvironmentRuntimeDirectory(std::string* path, std::string* why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    *why = "$XDG_RUNTIME_DIR: not set";
    errno = ENOENT;
    return -1;
  }
  int parent = open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    *why = Because(runtime, errno);
    return -1;
  }
  int fd = OpenInOwnDirectory(parent, runtime, 022, path, why);
  int e = errno;
  close(parent);
  errno = e;
  return fd;
}

// The user's runtime directory that the login manager keeps (/run/user/<uid>),
// when it is there and private to the user.
int OpenLoginRuntimeDirectory(std::string* path, std::string* why) {
  char runtime[64];
  snprintf(runtime, sizeof runtime, "/run/user/%u", static_cast<unsigned>(geteuid()));
  int parent = open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) {
    *why = Because(runtime, errno);
    return -1;
  }
  int fd = OpenInOwnDirectory(parent, runtime, 077, path, why);
  int e = errno;
  close(parent);
  errno = e;
  return fd;
}

// ~/.cache/halvern, the home directory taken from the password database (not
// from the environment, which a process may have been given by another user).
// The home and .cache must be the user's and writable by nobody else.
int OpenCacheDirectory(std::string* path, std::string* why) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    *why = "the home directory: the user has none in the password database";
    errno = ENOENT;
    return -1;
  }
  std::string home = entry.pw_dir;
  int homeFd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (homeFd < 0) {
    *why = Because(home, errno);
    return -1;
  }
  struct stat st {};
  if (fstat(homeFd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    *why = home + ": not the user's own directory";
    close(homeFd);
    errno = EACCES;
    return -1;
  }
  std::string cache = (home == "/" ? "" : home) + "/.cache";
  if (mkdirat(homeFd, ".cache", 0700) != 0 && errno != EEXIST) {
    *why = Because(cache, errno);
    close(homeFd);
    return -1;
  }
  int cacheFd = openat(homeFd, ".cache", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int e = errno;
  close(homeFd);
  if (cacheFd < 0) {
    *why = Because(cache, e);
    errno = e;
    return -1;
  }
  int fd = OpenInOwnDirectory(cacheFd, cache, 022, path, why);
  e = errno;
  close(cacheFd);
  errno = e;
  return fd;
}

// A directory of this user's in /tmp named "halvern-<uid>.XXXXXX", one that
// is the user's and private to the user; the first by name when there are
// several. Nobody else can make or plant one: the owner and the mode are
// checked on the directory itself, never through a link.
int FindTemporaryDirectory(int tmp, const std::string& prefix, std::string* name) {
  int listed = dup(tmp);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return -1;
  }
  rewinddir(dir);
  int best = -1;
  while (dirent* entry = readdir(dir)) {
    std::string candidate = entry->d_name;
    if (candidate.size() != prefix.size() + 6 || candidate.compare(0, prefix.size(), prefix) != 0 ||
        (best >= 0 && candidate >= *name))
      continue;
    int fd = openat(tmp, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      close(fd);
      continue;
    }
    if (best >= 0) close(best);
    best = fd;
    *name = candidate;
  }
  closedir(dir);
  return best;
}

// The session directory in /tmp, for a user with neither a runtime directory
// nor a home of their own. "halvern-<uid>" is a name anybody can take first;
// when somebody else has, the user gets a directory whose name nobody can
// guess, made by mkdtemp and found again by its owner and mode. One found that
// way comes first, so that a name given free later splits nobody's session.
int OpenTemporaryDirectory(std::string* path, std::string* why) {
  const std::string plain = "halvern-" + std::to_string(geteuid());
  const std::string prefix = plain + ".";
  int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0) {
    *why = Because("/tmp", errno);
    return -1;
  }
  std::string name;
  int fd = FindTemporaryDirectory(tmp, prefix, &name);
  if (fd < 0) {
    fd = OpenPrivateDirectory(tmp, plain);
    if (fd >= 0)
      name = plain;
    else if (int e = errno; e == EACCES)
      *why = "/tmp/" + plain + ": not the user's own directory";
    else
      *why = Because("/tmp/" + plain, e);
  }
  if (fd < 0) {
    const std::string pattern = "/tmp/" + prefix + "XXXXXX";
    std::string made = pattern;
    if (mkdtemp(made.data()) == nullptr) {
      int e = errno;
      *why += "; " + Because(pattern, e);
      close(tmp);
      errno = e;
      return -1;
    }
    // Another process of the user may have made one at the same moment: all
    // take the first by name.
    fd = FindTemporaryDirectory(tmp, prefix, &name);
    if (fd < 0) {
      *why += "; " + made + ": not found again as the user's own directory";
      errno = EACCES;
    }
  }
  int e = errno;
  close(tmp);
  errno = e;
  if (fd >= 0) *path = "/tmp/" + name;
  return fd;
}

// Says once on standard error why this process has no session: its named
// objects and windows all fail after this, and the program may end with no
// other word (a second start of Brimlet, say, takes the failure for another
// instance).
void ReportNoSession(const std::string& causes) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  std::string line = "halvern: no session directory for uid " + std::to_string(geteuid()) +
                     " (named mutexes, atoms and windows fail): " + causes + "\n";
  if (write(2, line.data(), line.size()) < 0) return;
}

Session Open() {
  Session session;
  // The user's own runtime directory first, then the home; /tmp last, in a
  // form nobody else can take from the user.
  using Place = int (*)(std::string*, std::string*);
  const Place places[] = {OpenEnvironmentRuntimeDirectory, OpenLoginRuntimeDirectory,
                          OpenCacheDirectory, OpenTemporaryDirectory};
  std::string causes;
  int fd = -1;
  int error = 0;
  for (Place place : places) {
    std::string why;
    fd = place(&session.path, &why);
    if (fd >= 0) break;
    error = errno;
    causes += (causes.empty() ? "" : "; ") + why;
  }
  if (fd >= 0) {
    session.userFd = fd;
    session.userPath = session.path;
  }
  const char* root = std::getenv("HALVERN_ROOT");
  if (fd >= 0 && root != nullptr && root[0] != '\0') {
    fd = OpenScoped(fd, root, &session.path);
    error = errno;
    if (fd < 0) causes = Because(session.path, error);
  }
  if (fd < 0) {
    ReportNoSession(causes);
    session.error = ErrorFromErrno(error);
    return session;
  }
  (void)flock(fd, LOCK_SH | LOCK_NB);
  session.fd = fd;
  return session;
}

}  // namespace

namespace {

// Tests move HALVERN_ROOT between their cases; a process normally never does,
// so the directory is looked up again only when the setting has changed.
// Earlier directories stay open: a caller may still be using one.
Session Current() {
  static std::mutex lock;
  static Session session;
  static std::string rootSeen;
  static bool opened = false;
  std::lock_guard<std::mutex> guard(lock);
  const char* root = std::getenv("HALVERN_ROOT");
  std::string rootNow = root ? root : "";
  if (!opened || rootNow != rootSeen || session.fd < 0) {
    session = Open();
    rootSeen = rootNow;
    opened = true;
  }
  return session;
}

}  // namespace

int SessionDirectory(std::string* path, unsigned long* error) {
  Session session = Current();
  if (path) *path = session.path;
  if (error) *error = session.error;
  return session.fd;
}

int UserDirectory(std::string* path) {
  Session session = Current();
  if (path) *path = session.userPath;
  return session.userFd;
}

}  // namespace halvern::win32
