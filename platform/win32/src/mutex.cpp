// Named mutexes across the processes of one user.
//
// A named mutex is a file of the session directory. Every handle keeps the file
// open with a shared flock; the kernel drops the lock when the holder's
// descriptor goes, also when the process is killed. Whether a mutex exists is
// whether anybody holds such a lock: under the directory's guard lock, a
// creator tries an exclusive lock on the file; when it gets it nobody else
// holds the mutex, so this call creates it. The last handle to close removes
// the file; one left by a killed holder is simply taken over by the next
// creator. Ownership is kept for the threads of this process (ReleaseMutex
// checks it); waiting on a mutex is not supported.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "handles.h"
#include "session.h"
#include "session_files.h"

namespace halvern::win32 {
namespace {

constexpr char kGuard[] = "mutex.guard";

// The ownership of one mutex by a thread of this process.
struct Ownership {
  std::mutex lock;
  std::thread::id owner;
  unsigned count = 0;
};

std::mutex coresLock;
std::map<std::string, std::weak_ptr<Ownership>>& Cores() {
  static auto* cores = new std::map<std::string, std::weak_ptr<Ownership>>;
  return *cores;
}

class MutexObject : public HandleObject {
 public:
  MutexObject(std::shared_ptr<Ownership> ownership, int directory, std::string file, int fd)
      : ownership(std::move(ownership)), directory_(directory), file_(std::move(file)), fd_(fd) {}
  ~MutexObject() override {
    if (fd_ < 0) return;
    SessionLock guard(directory_, kGuard);
    // The last holder takes the name away.
    if (guard.ok() && flock(fd_, LOCK_EX | LOCK_NB) == 0) unlinkat(directory_, file_.c_str(), 0);
    close(fd_);
  }
  const std::shared_ptr<Ownership> ownership;

 private:
  const int directory_;
  const std::string file_;
  const int fd_;
};

std::shared_ptr<Ownership> OwnershipFor(const std::string& file) {
  std::lock_guard<std::mutex> guard(coresLock);
  auto& slot = Cores()[file];
  std::shared_ptr<Ownership> core = slot.lock();
  if (!core) {
    core = std::make_shared<Ownership>();
    slot = core;
  }
  return core;
}

void TakeOwnership(Ownership& ownership) {
  std::lock_guard<std::mutex> guard(ownership.lock);
  ownership.owner = std::this_thread::get_id();
  ownership.count = 1;
}

}  // namespace
}  // namespace halvern::win32

using namespace halvern::win32;

extern "C" {

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName) {
  bool inherit = lpMutexAttributes != nullptr && lpMutexAttributes->bInheritHandle;
  if (lpName == nullptr || lpName[0] == '\0') {
    auto ownership = std::make_shared<Ownership>();
    if (bInitialOwner) TakeOwnership(*ownership);
    auto object = std::make_shared<MutexObject>(ownership, -1, "", -1);
    object->inheritable = inherit;
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(object);
  }
  std::string name(lpName);
  if (name.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  unsigned long error = 0;
  int directory = SessionDirectory(nullptr, &error);
  if (directory < 0) {
    SetLastError(error);
    return nullptr;
  }
  std::string file = SessionFileName("mutex-", name);
  bool created = false;
  int fd = -1;
  {
    SessionLock guard(directory, kGuard);
    if (!guard.ok()) {
      SetLastError(ErrorFromErrno(guard.error()));
      return nullptr;
    }
    fd = openat(directory, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      SetLastError(ErrorFromErrno(errno));
      return nullptr;
    }
    // Nobody else may come between the probe and the shared lock: both happen
    // under the guard, which every creator and closer takes.
    created = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (flock(fd, LOCK_SH) != 0) {
      int e = errno;
      close(fd);
      SetLastError(ErrorFromErrno(e));
      return nullptr;
    }
  }
  auto ownership = OwnershipFor(file);
  if (created && bInitialOwner) TakeOwnership(*ownership);
  auto object = std::make_shared<MutexObject>(ownership, directory, file, fd);
  object->inheritable = inherit;
  HANDLE handle = InsertHandle(object);
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto object = LookupHandleAs<MutexObject>(hMutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Ownership& ownership = *object->ownership;
  std::lock_guard<std::mutex> guard(ownership.lock);
  if (ownership.count == 0 || ownership.owner != std::this_thread::get_id()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--ownership.count == 0) ownership.owner = std::thread::id();
  return TRUE;
}

}  // extern "C"
