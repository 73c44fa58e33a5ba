#include "halvern/posix_calls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace halvern::posix {
namespace {

// One slot per Call kind, which holds only while kMountTable stays the last enumerator.
constexpr size_t kCalls = static_cast<size_t>(Call::kMountTable) + 1;

// countdown is how many calls of the kind remain until the fault fires, 0 when none is armed;
// error is the errno it fires with.
struct Armed {
  size_t countdown = 0;
  int error = 0;
};

// Set while a fault is armed or a stand-in is in place: the one check that
// production pays for.
std::atomic<bool> engaged{false};
std::mutex lock;
Armed armed[kCalls];
Calls* standIn = nullptr;
Calls systemCalls;

void Reengage() {  // lock held
  bool any = standIn != nullptr;
  for (const Armed& a : armed) any = any || a.countdown != 0;
  engaged.store(any, std::memory_order_relaxed);
}

// The errno the call is to fail with, or 0; the calls to answer it otherwise.
int Injected(Call call, Calls** calls) {
  std::lock_guard<std::mutex> guard(lock);
  *calls = standIn != nullptr ? standIn : &systemCalls;
  Armed& a = armed[static_cast<size_t>(call)];
  // A zero countdown means unarmed; otherwise it is decremented, and only the call that brings it
  // to 0 fails. Example: FailNth(kRead, 2, EIO) lets the next read through (countdown 1) and fails
  // the one after with EIO; the fault is then spent, so Reengage may clear the flag.
  if (a.countdown == 0 || --a.countdown != 0) return 0;
  Reengage();
  return a.error;
}

// Relaxed suffices: the load orders no other memory and only decides whether to take the lock.
bool Engaged() { return engaged.load(std::memory_order_relaxed); }

}  // namespace

// ---- The system's own calls -----------------------------------------------------

int Calls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int Calls::Close(int fd) { return ::close(fd); }
ssize_t Calls::Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t Calls::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Calls::Fsync(int fd) { return ::fsync(fd); }
int Calls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int Calls::Access(const char* path, int mode) { return ::access(path, mode); }
int Calls::Ioctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}
int Calls::Umount2(const char* target, int flags) { return ::umount2(target, flags); }
int Calls::Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  return ::posix_spawn(pid, path, actions, attributes, argv, envp);
}
pid_t Calls::Waitpid(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}
int Calls::Kill(pid_t pid, int signal) { return ::kill(pid, signal); }
std::string Calls::MountTable() {
  // Opens and reads the file directly rather than through the seam, so faults armed for kOpen or
  // kRead leave the mount table alone; kMountTable has its own slot.
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of file or any other error stops the loop and
    // keeps what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// ---- The seam ---------------------------------------------------------------------

// Each call: the system's directly unless a test has engaged the seam; then an
// armed fault, else the stand-in (or the system).
#define HALVERN_POSIX_CALL(kind, failed, system, call) \
  do {                                                 \
    if (!Engaged()) return system;                     \
    Calls* calls = nullptr;                            \
    if (int error = Injected(Call::kind, &calls)) {    \
      errno = error;                                   \
      return failed;                                   \
    }                                                  \
    return calls->call;                                \
  } while (0)

int Open(const char* path, int flags, mode_t mode) {
  HALVERN_POSIX_CALL(kOpen, -1, ::open(path, flags, mode), Open(path, flags, mode));
}
int Close(int fd) { HALVERN_POSIX_CALL(kClose, -1, ::close(fd), Close(fd)); }
ssize_t Read(int fd, void* buffer, size_t size) {
  HALVERN_POSIX_CALL(kRead, -1, ::read(fd, buffer, size), Read(fd, buffer, size));
}
ssize_t Write(int fd, const void* data, size_t size) {
  HALVERN_POSIX_CALL(kWrite, -1, ::write(fd, data, size), Write(fd, data, size));
}
int Fsync(int fd) { HALVERN_POSIX_CALL(kFsync, -1, ::fsync(fd), Fsync(fd)); }
int Rename(const char* from, const char* to) {
  HALVERN_POSIX_CALL(kRename, -1, ::rename(from, to), Rename(from, to));
}
int Access(const char* path, int mode) {
  HALVERN_POSIX_CALL(kAccess, -1, ::access(path, mode), Access(path, mode));
}
int Ioctl(int fd, unsigned long request, void* argument) {
  HALVERN_POSIX_CALL(kIoctl, -1, ::ioctl(fd, request, argument), Ioctl(fd, request, argument));
}
int Umount2(const char* target, int flags) {
  HALVERN_POSIX_CALL(kUmount, -1, ::umount2(target, flags), Umount2(target, flags));
}
int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
          const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (!Engaged()) return ::posix_spawn(pid, path, actions, attributes, argv, envp);
  Calls* calls = nullptr;
  // Written out instead of using the macro because posix_spawn returns its errno and does not set
  // errno.
  if (int error = Injected(Call::kSpawn, &calls)) return error;  // posix_spawn answers its errno
  return calls->Spawn(pid, path, actions, attributes, argv, envp);
}
pid_t Waitpid(pid_t pid, int* status, int options) {
  HALVERN_POSIX_CALL(kWait, -1, ::waitpid(pid, status, options), Waitpid(pid, status, options));
}
int Kill(pid_t pid, int signal) {
  HALVERN_POSIX_CALL(kKill, -1, ::kill(pid, signal), Kill(pid, signal));
}
std::string MountTable() {
  // The unseamed path goes through systemCalls because the mount table comes from several system
  // calls, not one.
  HALVERN_POSIX_CALL(kMountTable, std::string(), systemCalls.MountTable(), MountTable());
}

#undef HALVERN_POSIX_CALL

void FailNth(Call call, size_t n, int error) {
  std::lock_guard<std::mutex> guard(lock);
  // Replaces any fault armed earlier for the kind; n = 0 disarms it.
  armed[static_cast<size_t>(call)] = Armed{n, error};
  Reengage();
}

void SetCalls(Calls* calls) {
  std::lock_guard<std::mutex> guard(lock);
  // Not owned; nullptr hands the calls back to the system.
  standIn = calls;
  Reengage();
}

}  // namespace halvern::posix
