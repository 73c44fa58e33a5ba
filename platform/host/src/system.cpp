/*
 * Wraps the host's process, loop-device and mount-table work. StartProgram spawns a program with
 * posix_spawn, a fixed environment, standard input on /dev/null, and output either to a pipe or to
 * the host's standard error; WaitProgram and WaitProgramFor reap it, and RunProgram chains the
 * two. LoopDevice::Attach asks /dev/loop-control for a free device, binds it to the file and tunes
 * its /sys/block settings; Detach and ReleaseLoopDevice reset those settings before clearing the
 * device. MountPointsUnder and IsDeviceMountedUnder parse the mount table from posix::MountTable,
 * unescaping its octal fields.
 */
#include "system.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "halvern/codes.h"
#include "halvern/posix_calls.h"
#include "log.h"

namespace halvern::host {
namespace {
// The read_ahead_kb value written for each attached loop device: 16384 KiB, that is 16 MiB.
constexpr int kReadAheadKb = 16384;
// 256ll << 20 = 268435456 bytes, the cap written to bdi/max_bytes; the long long operand keeps the
// shift in a 64-bit type.
constexpr long long kDirtyBytes = 256ll << 20;

// A loop device's setting in /sys/block; best effort, a device works without it.
void WriteSetting(const std::string& path, long long value) {
  // A setting that cannot be opened is skipped without a message; a failed write is only logged at
  // debug level.
  int fd = posix::Open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text = std::to_string(value);
  if (posix::Write(fd, text.data(), text.size()) < 0)
    HLOG_DEBUG("%s", ErrnoText("cannot write " + path, errno).c_str());
  posix::Close(fd);
}

// The loop device goes back to the system's own write-back limits.
void ResetDirtyLimits(const std::string& path) {
  // "/dev/loop3" gives "loop3", the name of the device's directory under /sys/block.
  std::string name = path.substr(path.rfind('/') + 1);
  std::string bdi = "/sys/block/" + name + "/bdi/";
  // Turns strict_limit off and gives max_ratio back its full 100 percent, leaving the device under
  // the kernel's ordinary dirty-page limits.
  WriteSetting(bdi + "strict_limit", 0);
  WriteSetting(bdi + "max_ratio", 100);
}
}  // namespace

std::string ErrnoText(const std::string& what, int error) { return what + ": " + strerror(error); }

Outcome<std::string> FindProgram(const std::string& name) {
  // Only these four directories are searched, in this order; the first executable hit wins, so
  // /usr/sbin/mkntfs is taken before /sbin/mkntfs.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (posix::Access(path.c_str(), X_OK) == 0) return path;
  }
  return Outcome<std::string>::Fail(kErrorIoDevice, name + " is not installed");
}

Outcome<Child> StartProgram(const std::vector<std::string>& argv, bool captureOutput) {
  // An empty or relative argv[0] is refused before anything is spawned, so the spawn never
  // searches a PATH.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Outcome<Child>::Fail(kErrorFileNotFound, "cannot start a program without its full path");
  std::vector<char*> args;
  // The char* views point into argv's strings, which outlive the spawn call below.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A fixed environment: the programs' messages in English, no inherited settings.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LC_ALL=C";
  char* env[] = {path, lang, nullptr};

  // Both pipe ends are O_CLOEXEC; the dup2 actions give the child plain copies on descriptors 1
  // and 2, which survive exec.
  int pipeFds[2] = {-1, -1};
  if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0)
    return Outcome<Child>::Fail(kErrorNoSystemResources,
                                ErrnoText("cannot create a pipe for " + argv[0], errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  } else {
    // Without capture, the child's standard output becomes a copy of the host's standard error, so
    // its messages land in the host log.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);  // the host blocks its stop signals; children must not
  // Every signal goes back to its default action in the child, so no disposition the host set is
  // inherited.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // rc is an error number, as posix_spawn returns it, which is why it is handed to ErrnoText
  // directly below instead of errno.
  int rc = posix::Spawn(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write end on every path, so the reader sees end-of-file once the child's
  // copies are closed.
  if (captureOutput) posix::Close(pipeFds[1]);
  if (rc != 0) {
    if (captureOutput) posix::Close(pipeFds[0]);
    return Outcome<Child>::Fail(kErrorFileNotFound, ErrnoText("cannot start " + argv[0], rc));
  }
  // On success the caller owns the read end (when captured) and must reap pid.
  return Child{pid, captureOutput ? pipeFds[0] : -1};
}

namespace {
// The exit code of a normal exit; -1 when WIFEXITED is false, that is, a signal ended the process.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
Outcome<int> CannotWait(pid_t pid, int error) {
  return Outcome<int>::Fail(kErrorGenFailure,
                            ErrnoText("cannot wait for process " + std::to_string(pid), error));
}
}  // namespace

Outcome<int> WaitProgram(pid_t pid) {
  int status = 0;
  // EINTR restarts the wait; any other failure, such as ECHILD for a pid already reaped, becomes a
  // kErrorGenFailure outcome.
  while (posix::Waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return CannotWait(pid, errno);
  }
  return ExitCode(status);
}

Outcome<std::optional<int>> WaitProgramFor(pid_t pid, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int status = 0;
    // WNOHANG polling every 5 ms, with r == 0 meaning still running: a budget of 10 ms allows
    // about three polls before an empty optional is returned.
    pid_t r = posix::Waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(ExitCode(status));
    // failure() carries the int outcome's failure over into the optional<int> outcome.
    if (r < 0 && errno != EINTR) return CannotWait(pid, errno).failure();
    // The deadline is checked only after a poll, so a budget of 0 still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Outcome<> RunProgram(const std::vector<std::string>& argv) {
  // TRY passes failures of starting or waiting through unchanged; only a nonzero exit code gets
  // this message, e.g. "/usr/sbin/ntfslabel ended with 1", and a signal gives "ended with -1".
  Child child = TRY(StartProgram(argv, false));
  int code = TRY(WaitProgram(child.pid));
  if (code != 0)
    return Outcome<>::Fail(kErrorIoDevice, argv[0] + " ended with " + std::to_string(code));
  return Outcome<>::Ok();
}

LoopDevice::~LoopDevice() { Detach(); }

Outcome<> LoopDevice::Attach(const std::string& file, unsigned blockSize) {
  // Whatever this object had attached is let go first, so one LoopDevice holds at most one device.
  Detach();
  int backing = posix::Open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0)
    return Outcome<>::Fail(kErrorIoDevice,
                           ErrnoText("cannot open " + file + " for a loop device", errno));
  int control = posix::Open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    int e = errno;
    posix::Close(backing);
    return Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot open /dev/loop-control", e));
  }
  // The answer when all 16 attempts lose their free device to EBUSY.
  Outcome<> result = Outcome<>::Fail(kErrorIoDevice,
                                     "cannot attach a loop device to " + file + ": no free device");
  // LOOP_CTL_GET_FREE can hand the same number to another process; an EBUSY further down starts
  // another round, at most 16 in all.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int number = posix::Ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      result = Outcome<>::Fail(kErrorIoDevice,
                               ErrnoText("cannot attach a loop device to " + file, errno));
      break;
    }
    std::string path = "/dev/loop" + std::to_string(number);
    int fd = -1;
    // Up to 100 tries 10 ms apart, about one second, and only while the open fails with ENOENT;
    // any other error leaves the loop at once.
    for (int wait = 0; wait < 100 && fd < 0; ++wait) {  // the node may appear a moment later
      fd = posix::Open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      else
        break;
    }
    if (fd < 0) {
      result = Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot open " + path, errno));
      break;
    }
    // Direct I/O: the loop device passes its requests on to the device file
    // without a page cache of its own, several at a time, so the driver always
    // has the next transfer queued.
    loop_config config{};
    // LOOP_CONFIGURE binds the backing file, block size and flags in one call; the device holds
    // the file itself once bound, so backing is closed at the end either way.
    config.fd = static_cast<uint32_t>(backing);
    config.block_size = blockSize;
    // LO_FLAGS_AUTOCLEAR has the kernel unbind the device when its last opener closes it.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
    // Copying at most LO_NAME_SIZE - 1 bytes leaves the zeroed last byte of config as the
    // terminator, so a long path is cut rather than left unterminated.
    strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
    int rc = posix::Ioctl(fd, LOOP_CONFIGURE, &config);
    // An EINVAL on the first try gets one retry without LO_FLAGS_DIRECT_IO.
    if (rc != 0 && errno == EINVAL) {  // a file without direct I/O
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      rc = posix::Ioctl(fd, LOOP_CONFIGURE, &config);
    }
    // This also catches an EINVAL from that retry. The older two-step LOOP_SET_FD then
    // LOOP_SET_STATUS64 is tried; a failed status unbinds the file again and restores errno for
    // the message below.
    if (rc != 0 && (errno == EINVAL || errno == ENOTTY)) {  // kernels before LOOP_CONFIGURE
      rc = posix::Ioctl(fd, LOOP_SET_FD, reinterpret_cast<void*>(static_cast<uintptr_t>(backing)));
      if (rc == 0 && posix::Ioctl(fd, LOOP_SET_STATUS64, &config.info) != 0) {
        int e = errno;
        posix::Ioctl(fd, LOOP_CLR_FD);
        errno = e;
        rc = -1;
      }
    }
    // The /sys/block settings are written only once the device is bound, and their failure does
    // not fail Attach.
    if (rc == 0) {
      // Large read-ahead: the file system reads its data in runs of clusters,
      // and a wide window keeps the driver fed across window boundaries.
      WriteSetting("/sys/block/loop" + std::to_string(number) + "/queue/read_ahead_kb",
                   kReadAheadKb);
      // Writes into the page cache of the device are handed on from the start,
      // at most 256 MiB ahead of the driver, instead of piling up until a flush:
      // the driver enciphers while the file system is still writing.
      std::string bdi = "/sys/block/loop" + std::to_string(number) + "/bdi/";
      WriteSetting(bdi + "max_bytes", kDirtyBytes);
      WriteSetting(bdi + "strict_limit", 1);
      // The device's descriptor stays open in fd_; with autoclear the device remains bound until
      // Detach or until that descriptor closes.
      fd_ = fd;
      path_ = path;
      result = Outcome<>::Ok();
      break;
    }
    // errno here is that of the last ioctl that failed.
    int e = errno;
    posix::Close(fd);
    // EBUSY goes round again for another free number; any other error ends the attempts.
    if (e != EBUSY) {  // EBUSY: another process took that device first
      result =
          Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot attach " + path + " to " + file, e));
      break;
    }
  }
  // Both descriptors are closed on every path, success included, because a bound device holds the
  // file by itself.
  posix::Close(control);
  posix::Close(backing);
  return result;
}

void LoopDevice::Detach() {
  // Detaching an unattached object does nothing, so it can be called before Attach and in the
  // destructor.
  if (fd_ < 0) return;
  // The settings are reset before LOOP_CLR_FD, while path_ still names the device.
  ResetDirtyLimits(path_);
  // ENXIO, a device with no file bound any more, is not warned about.
  if (posix::Ioctl(fd_, LOOP_CLR_FD) != 0 && errno != ENXIO)
    HLOG_WARN("%s", ErrnoText("cannot detach " + path_, errno).c_str());
  posix::Close(fd_);
  fd_ = -1;
  path_.clear();
}

// Scans /sys/block for entries beginning with "loop" and reads each one's loop/backing_file; an
// entry without that file is skipped.
std::vector<std::string> LoopDevicesBackedBy(const std::string& directory) {
  std::vector<std::string> found;
  DIR* dir = opendir("/sys/block");
  if (dir == nullptr) return found;
  // The trailing "/" keeps "/srv/img" from matching a file under "/srv/img2".
  std::string prefix = directory + "/";
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "loop", 4) != 0) continue;
    std::ifstream in(std::string("/sys/block/") + entry->d_name + "/loop/backing_file");
    std::string backing;
    if (!std::getline(in, backing)) continue;
    if (backing.compare(0, prefix.size(), prefix) == 0)
      found.push_back(std::string("/dev/") + entry->d_name);
  }
  closedir(dir);
  return found;
}

void ReleaseLoopDevice(const std::string& path) {
  // A device that cannot be opened is skipped without a message.
  int fd = posix::Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ResetDirtyLimits(path);
  // A device still in use is marked to go away with its last user.
  if (posix::Ioctl(fd, LOOP_CLR_FD) != 0 && errno != ENXIO)
    HLOG_WARN("%s", ErrnoText("cannot release " + path, errno).c_str());
  posix::Close(fd);
}

namespace {
// /proc/self/mountinfo escapes blanks and a few others as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash followed by at least three more characters that are all octal digits becomes one
    // byte: \040 gives 4*8 = 32, a blank. Anything else is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (s[i + k] - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}
}  // namespace

std::vector<std::string> MountPointsUnder(const std::string& directory) {
  std::vector<std::string> found;
  std::istringstream in(posix::MountTable());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    // The fifth mountinfo field is the mount point; lines with fewer fields are skipped.
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    mountPoint = Unescape(mountPoint);
    // The directory itself, or anything below it followed by '/': "/mnt/x" matches "/mnt/x/a" but
    // not "/mnt/xy".
    if (mountPoint == directory ||
        mountPoint.compare(0, directory.size() + 1, directory + "/") == 0)
      found.push_back(mountPoint);
  }
  // Longest path first puts a deeper mount ahead of its parent, so a caller that unmounts in this
  // order reaches children before their parents.
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool IsDeviceMountedUnder(uint64_t device, const std::string& directory) {
  std::istringstream in(posix::MountTable());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountPoint;
    if (!(fields >> id >> parent >> numbers >> root >> mountPoint)) continue;
    unsigned major = 0, minor = 0;
    // The third field is "major:minor"; makedev rebuilds the st_dev value from it so it can be
    // compared with device.
    if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2 || makedev(major, minor) != device)
      continue;
    mountPoint = Unescape(mountPoint);
    if (mountPoint == directory ||
        mountPoint.compare(0, directory.size() + 1, directory + "/") == 0)
      return true;
  }
  return false;
}

bool IsMountPoint(const std::string& path) {
  // True only when path itself is a mount point, not when something is merely mounted below it.
  for (const std::string& p : MountPointsUnder(path))
    if (p == path) return true;
  return false;
}

}  // namespace halvern::host
