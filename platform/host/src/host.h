#pragma once
// The driver host's running state, brought up by Start step by step. Whatever
// was brought up goes down when the Host is destroyed, in the reverse order of
// its members: the server stops, the drives are unmounted, the device files go,
// the kernel layer's hooks are reset, the driver is unloaded, the runtime
// directories are removed and the host's lock is let go.
#include <cstddef>
#include <string>

#include "devfs.h"
#include "dos_devices.h"
#include "halvern/nt_host.h"
#include "outcome.h"
#include "server.h"
#include "volumes.h"

namespace halvern::host {

class Host {
 public:
  explicit Host(nt::DriverEntryRoutine driverEntry) : driverEntry_(driverEntry) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Takes the runtime directory (one host per root), clears what a host before
  // left, loads the driver and serves its devices: the device files, the
  // drives and the socket.
  Outcome<> Start();
  size_t DeviceCount() const { return volumes_.volumes().size(); }

 private:
  // One host per root: a second one would tear down the first one's mounts.
  class RootLock {
   public:
    RootLock() = default;
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    ~RootLock();
    Outcome<> Take(const std::string& path);

   private:
    int fd_ = -1;
  };
  // The runtime's dev and drives directories, removed once the driver is gone.
  struct RuntimeDirectories {
    bool made = false;
    ~RuntimeDirectories();
  };
  struct LoadedDriver {
    nt::Driver* driver = nullptr;
    ~LoadedDriver();
  };
  // The kernel layer's drive resolver and file-open guard, which ask the volumes.
  struct KernelHooks {
    void Install(VolumeManager& volumes);
    ~KernelHooks();
  };
  // The drives unmounted and the images closed, before the device files go.
  struct VolumesShutdown {
    VolumeManager& volumes;
    ~VolumesShutdown() { volumes.Shutdown(); }
  };

  nt::DriverEntryRoutine driverEntry_;
  RootLock lock_;
  RuntimeDirectories directories_;
  LoadedDriver driver_;
  VolumeManager volumes_;
  KernelHooks hooks_;
  DeviceFileSystem devices_{volumes_};
  VolumesShutdown volumesShutdown_{volumes_};
  DosDeviceTable dosDevices_;
  Server server_{volumes_, dosDevices_};
};

}  // namespace halvern::host
