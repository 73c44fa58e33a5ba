#pragma once
// The operating-system calls of the host that start programs, attach loop
// devices and inspect mounts. Programs are started with fixed argument vectors,
// never through a shell, and with a fixed environment.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"

namespace halvern::host {

// The full path of a system program (mkntfs, ntfs-3g, ...) from the system's own
// directories; fails when it is not installed. PATH is not consulted.
Outcome<std::string> FindProgram(const std::string& name);

struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output and error, or -1
};

// Starts argv[0] with the arguments given. With captureOutput the child's standard
// output and error go to a pipe that the caller reads; otherwise to the host's log
// (its standard error). Standard input is /dev/null. The child started.
Outcome<Child> StartProgram(const std::vector<std::string>& argv, bool captureOutput);
// Waits for a child: its exit code, or -1 when a signal ended it. Fails when the
// child cannot be waited for.
Outcome<int> WaitProgram(pid_t pid);
// Waits at most `milliseconds`: the child's exit code (as WaitProgram gives it)
// once it has ended, nothing while it still runs.
Outcome<std::optional<int>> WaitProgramFor(pid_t pid, int milliseconds);
// Runs a program to its end, its output to the log; fails when it cannot be run
// or ends with another exit code than 0.
Outcome<> RunProgram(const std::vector<std::string>& argv);

// A loop device over a file, attached with autoclear, so that it goes away by
// itself once its last user has closed it.
class LoopDevice {
 public:
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();

  // blockSize: the device's logical block size (512 or 4096).
  Outcome<> Attach(const std::string& file, unsigned blockSize = 512);
  // Detaches the device now (the users have let it go) and closes it.
  void Detach();
  bool attached() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Loop devices whose backing file lies under `directory`: "/dev/loopN" paths.
std::vector<std::string> LoopDevicesBackedBy(const std::string& directory);
// Asks a loop device to go away (now, or when its last user lets go).
void ReleaseLoopDevice(const std::string& path);

// Mount points at or under `directory`, the deepest first.
std::vector<std::string> MountPointsUnder(const std::string& directory);
bool IsMountPoint(const std::string& path);
// Whether a file system mounted at or under `directory` has this device number
// (a file's st_dev): the file lies on one of those mounts.
bool IsDeviceMountedUnder(uint64_t device, const std::string& directory);

}  // namespace halvern::host
