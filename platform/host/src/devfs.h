#pragma once
// The driver's devices as files: a FUSE file system at <runtime>/dev with one
// file per device (Halvern0, ..., HalvernCd0, ...), mode 0600 root. A file's size
// is the device's answer to IOCTL_DISK_GET_LENGTH_INFO (0 without an image); its
// reads and writes are IRP_MJ_READ / IRP_MJ_WRITE on the host's own handle.
#include <shared_mutex>
#include <string>
#include <thread>

#include "outcome.h"
#include "volumes.h"

struct fuse;

namespace halvern::host {

class DeviceFileSystem {
 public:
  explicit DeviceFileSystem(VolumeManager& volumes) : volumes_(volumes) {}
  ~DeviceFileSystem();
  Outcome<> Mount(const std::string& directory);
  void Unmount();

  VolumeManager& volumes() { return volumes_; }
  // Whole-sector writes share it; a read-modify-write of partial sectors holds
  // it alone.
  std::shared_mutex& partialWrites() { return partialWrites_; }

 private:
  VolumeManager& volumes_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
  std::string directory_;
  std::shared_mutex partialWrites_;
};

}  // namespace halvern::host
