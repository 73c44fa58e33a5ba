#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

// The user's runtime directory that the login manager keeps (/run/user/<uid>),
// when it is there and private to the user; -1 when not.
int OpenRuntimeDirectory(std::string* path) {
  char runtime[64];
  snprintf(runtime, sizeof runtime, "/run/user/%u", static_cast<unsigned>(geteuid()));
  int parent = open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return -1;
  struct stat st {};
  int fd = -1;
  if (fstat(parent, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    fd = OpenPrivateDirectory(parent, "halvern");
    if (fd >= 0) *path = std::string(runtime) + "/halvern";
  }
  close(parent);
  return fd;
}

Session Open() {
  Session session;
  // The login manager's runtime directory is private to the user by
  // construction; /tmp is the fallback for users without one (a name there
  // that someone else has taken is refused, never used).
  int fd = OpenRuntimeDirectory(&session.path);
  if (fd < 0) {
    char name[64];
    snprintf(name, sizeof name, "/tmp/halvern-%u", static_cast<unsigned>(geteuid()));
    session.path = name;
    fd = OpenPrivateDirectory(AT_FDCWD, session.path);
  }
  if (fd >= 0) {
    session.userFd = fd;
    session.userPath = session.path;
  }
  const char* root = std::getenv("HALVERN_ROOT");
  if (fd >= 0 && root != nullptr && root[0] != '\0') fd = OpenScoped(fd, root, &session.path);
  if (fd < 0) {
    session.error = ErrorFromErrno(errno);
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
