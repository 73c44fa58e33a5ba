#include "cleanup.h"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "halvern/system_root.h"
#include "halvern/posix_calls.h"
#include "log.h"
#include "system.h"

namespace halvern::host {
namespace {

// Detaches the drives and the device file system and lets the loop devices
// over the device files go; the loop devices still attached afterwards.
std::vector<std::string> DetachMountsAndLoops(const char* what) {
  // Drives first: their file systems sit on loop devices over the device files.
  for (const std::string& mountPoint : MountPointsUnder(DrivesDirectory())) {
    HLOG_WARN("removing the %s mount %s", what, mountPoint.c_str());
    if (posix::Umount2(mountPoint.c_str(), MNT_DETACH) != 0)
      HLOG_ERROR("%s", ErrnoText("cannot unmount " + mountPoint, errno).c_str());
  }
  for (const std::string& mountPoint : MountPointsUnder(DeviceDirectory())) {
    HLOG_WARN("removing the %s device file system %s", what, mountPoint.c_str());
    // Forcing aborts the connection, so nothing waits on it any more.
    if (posix::Umount2(mountPoint.c_str(), MNT_FORCE | MNT_DETACH) != 0)
      HLOG_ERROR("%s", ErrnoText("cannot unmount " + mountPoint, errno).c_str());
  }
  std::vector<std::string> loops = LoopDevicesBackedBy(DeviceDirectory());
  for (const std::string& loop : loops) {
    HLOG_WARN("releasing the %s loop device %s", what, loop.c_str());
    ReleaseLoopDevice(loop);
  }
  return loops;
}

}  // namespace

void RemoveStaleState() {
  std::vector<std::string> loops = DetachMountsAndLoops("stale");
  // A loop device still held by a stale ntfs-3g goes once that has ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!loops.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loops = LoopDevicesBackedBy(DeviceDirectory());
  }
  for (const std::string& loop : loops)
    HLOG_ERROR("the stale loop device %s is still in use", loop.c_str());
  if (DIR* dir = opendir(DrivesDirectory().c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') rmdir((DrivesDirectory() + "/" + entry->d_name).c_str());
    }
    closedir(dir);
  }
}

void TakeDownWithoutWaiting() {
  DetachMountsAndLoops("held-up");
  unlink(SocketPath().c_str());
}

}  // namespace halvern::host
