#pragma once
// The operating-system calls of the host and the registry store, behind one
// seam, so that a test can make them fail (the n-th call of a kind fails with an
// errno of its choosing) or stand in for them (loop devices and mounts a test
// without root cannot have). In production each call costs one relaxed atomic
// load on top of the system's own call.
//
// Each call answers as the system call of its name does: -1 with errno set,
// except Spawn, which answers its errno as posix_spawn does.
#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace halvern::posix {

int Open(const char* path, int flags, mode_t mode = 0);
int Close(int fd);
ssize_t Read(int fd, void* buffer, size_t size);
ssize_t Write(int fd, const void* data, size_t size);
int Fsync(int fd);
int Rename(const char* from, const char* to);
int Access(const char* path, int mode);
int Ioctl(int fd, unsigned long request, void* argument = nullptr);
int Umount2(const char* target, int flags);
int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
          const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
pid_t Waitpid(pid_t pid, int* status, int options);
int Kill(pid_t pid, int signal);
// The text of /proc/self/mountinfo, or "" with errno set.
std::string MountTable();

// ---- For tests ----------------------------------------------------------------

enum class Call {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kFsync,
  kRename,
  kAccess,
  kIoctl,
  kUmount,
  kSpawn,
  kWait,
  kKill,
  kMountTable,
};

// Makes the n-th call of the kind from now on fail with `error` (1 = the next
// one) without reaching the system or the stand-in; 0 turns it off.
void FailNth(Call call, size_t n, int error);

// The calls a stand-in answers in place of the system. Each default passes the
// call on to the system, so a stand-in overrides only what it fakes.
class Calls {
 public:
  virtual ~Calls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buffer, size_t size);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int Fsync(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int Access(const char* path, int mode);
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  virtual int Umount2(const char* target, int flags);
  virtual int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
  virtual pid_t Waitpid(pid_t pid, int* status, int options);
  virtual int Kill(pid_t pid, int signal);
  virtual std::string MountTable();
};

// Puts a stand-in in place (nullptr: the system again). It must outlive its use.
void SetCalls(Calls* calls);

}  // namespace halvern::posix
