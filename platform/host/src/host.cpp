#include "host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cleanup.h"
#include "halvern/codes.h"
#include "halvern/posix_calls.h"
#include "halvern/system_root.h"
#include "log.h"
#include "system.h"

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57
#endif

namespace halvern::host {
namespace {

constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern";

Outcome<> MakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return Outcome<>::Ok();
  return Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot create " + path, errno));
}

}  // namespace

Host::RootLock::~RootLock() {
  if (fd_ >= 0) posix::Close(fd_);
}

Outcome<> Host::RootLock::Take(const std::string& path) {
  fd_ = posix::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0)
    return Outcome<>::Fail(kErrorBusy, "another halvern host is running on " + RuntimeDirectory());
  return Outcome<>::Ok();
}

Host::RuntimeDirectories::~RuntimeDirectories() {
  if (!made) return;
  rmdir(DrivesDirectory().c_str());
  rmdir(DeviceDirectory().c_str());
}

Host::LoadedDriver::~LoadedDriver() {
  if (driver != nullptr) nt::UnloadDriver(driver);
}

void Host::KernelHooks::Install(VolumeManager& volumes) {
  nt::SetDriveResolver([&volumes](char letter) { return volumes.MountPointOf(letter); });
  // An image on one of the host's own drives or device files would be served
  // through the host twice over. The opened file is judged, not its name, so
  // no spelling of the path and no link gets around this.
  nt::SetFileOpenGuard([](uint64_t device, uint64_t inode, const std::string& path) {
    if (!IsDeviceMountedUnder(device, DrivesDirectory()) &&
        !IsDeviceMountedUnder(device, DeviceDirectory()))
      return false;
    HLOG_WARN(
        "%s (device %llu, inode %llu) refused as an image: it lies on one of the host's own drives",
        path.c_str(), static_cast<unsigned long long>(device),
        static_cast<unsigned long long>(inode));
    return true;
  });
}

Host::KernelHooks::~KernelHooks() {
  nt::SetDriveResolver(nullptr);
  nt::SetFileOpenGuard(nullptr);
}

Outcome<> Host::Start() {
  TRY(MakeDirectory(RuntimeDirectory(), 0755));
  TRY(lock_.Take(RuntimeDirectory() + "/halvern.lock"));
  RemoveStaleState();
  TRY(MakeDirectory(DrivesDirectory(), 0755));
  // The host serves the I/O of its own loop devices: it must never wait on the
  // page writeback that it is itself to carry out.
  if (prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) != 0)
    HLOG_WARN("%s", ErrnoText("cannot mark the host an I/O flusher", errno).c_str());

  nt::SetDebugSink([](const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    HLOG_DEBUG("driver: %s", line.c_str());
  });
  nt::Status status = nt::LoadDriver(driverEntry_, kServiceKey, &driver_.driver);
  if (status < 0) {
    driver_.driver = nullptr;
    char number[16];
    snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    return Outcome<>::Fail(nt::StatusToWin32Error(status),
                           std::string("cannot load the driver: status ") + number);
  }
  directories_.made = true;
  Outcome<> started = volumes_.Start(nt::ListDirectory("\\Device\\Halvern"));
  hooks_.Install(volumes_);
  TRY(std::move(started));
  TRY(devices_.Mount(DeviceDirectory()));
  TRY(server_.Listen(SocketPath()));
  return Outcome<>::Ok();
}

}  // namespace halvern::host
