// halvern: the driver host. Loads the disk image driver, shows its devices as
// files and their volumes as drives, and serves the user-mode layer's requests
// on a Unix socket until SIGTERM or SIGINT.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "devfs.h"
#include "dos_devices.h"
#include "halvern/codes.h"
#include "halvern/posix_calls.h"
#include "halvern/nt_host.h"
#include "halvern/system_root.h"
#include "log.h"
#include "server.h"
#include "volumes.h"

extern "C" int32_t DriverEntry(void* driverObject, void* registryPath);

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57
#endif

using namespace halvern;
using namespace halvern::host;

namespace {

constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern";

Outcome<> MakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return Outcome<>::Ok();
  return Outcome<>::Fail(kErrorIoDevice, ErrnoText("cannot create " + path, errno));
}

// Reports a failure to start; true when there was none.
bool Started(const Outcome<>& outcome) {
  if (!outcome.ok()) HLOG_ERROR("%s", outcome.message().c_str());
  return outcome.ok();
}

int Usage() {
  fprintf(stderr,
          "usage: halvern [-v]\n"
          "  Runs the halvern driver host (as root) until SIGTERM or SIGINT.\n"
          "  -v  log debug output, the driver's among it\n"
          "  HALVERN_ROOT moves the system root (default /var/lib/halvern and /run/halvern).\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0)
      SetLogLevel(LogLevel::kDebug);
    else
      return Usage();
  }
  if (geteuid() != 0) {
    fprintf(stderr,
            "halvern: the driver host must run as root: it mounts file systems and attaches "
            "loop devices (try: sudo halvern)\n");
    return 1;
  }
  // The stop signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every transfer allocates and frees its working buffers (up to 1 MiB each).
  // Kept in the heap rather than mapped afresh, they cost no page faults.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  std::string runtime = RuntimeDirectory();
  if (!Started(MakeDirectory(runtime, 0755))) return 1;
  // One host per root: a second one would tear down the first one's mounts.
  std::string lockPath = runtime + "/halvern.lock";
  int lockFd = posix::Open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    HLOG_ERROR("another halvern host is running on %s", runtime.c_str());
    return 1;
  }
  RemoveStaleState();
  if (!Started(MakeDirectory(DrivesDirectory(), 0755))) return 1;
  // The host serves the I/O of its own loop devices: it must never wait on the
  // page writeback that it is itself to carry out.
  if (prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) != 0)
    HLOG_WARN("%s", ErrnoText("cannot mark the host an I/O flusher", errno).c_str());

  nt::SetDebugSink([](const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    HLOG_DEBUG("driver: %s", line.c_str());
  });
  nt::Driver* driver = nullptr;
  nt::Status status = nt::LoadDriver(&DriverEntry, kServiceKey, &driver);
  if (status < 0) {
    HLOG_ERROR("cannot load the driver: status 0x%08X", static_cast<unsigned>(status));
    return 1;
  }
  VolumeManager volumes;
  Outcome<> started = volumes.Start(nt::ListDirectory("\\Device\\Halvern"));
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
  DeviceFileSystem devices(volumes);
  DosDeviceTable dosDevices;
  Server server(volumes, dosDevices);
  if (started.ok()) started = devices.Mount(DeviceDirectory());
  if (started.ok()) started = server.Listen(SocketPath());
  int result = 0;
  if (Started(started)) {
    HLOG_INFO("ready: %zu devices, socket %s", volumes.volumes().size(), SocketPath().c_str());
    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    HLOG_INFO("stopping on signal %d", signalNumber);
  } else {
    result = 1;
  }
  server.Stop();
  volumes.Shutdown();
  devices.Unmount();
  nt::SetDriveResolver(nullptr);
  nt::SetFileOpenGuard(nullptr);
  nt::UnloadDriver(driver);
  rmdir(DrivesDirectory().c_str());
  rmdir(DeviceDirectory().c_str());
  HLOG_INFO("stopped");
  posix::Close(lockFd);
  return result;
}
