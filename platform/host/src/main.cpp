// halvern: the driver host. Loads the disk image driver, shows its devices as
// files and their volumes as drives, and serves the user-mode layer's requests
// on a Unix socket until SIGTERM or SIGINT.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "halvern/system_root.h"
#include "host.h"
#include "log.h"
#include "stop_watchdog.h"

extern "C" int32_t DriverEntry(void* driverObject, void* registryPath);

using namespace halvern::host;

namespace {

// A device that serves its requests completes each one in well under a second,
// even on a slow disk under load (a piece is at most 1 MiB); ten seconds with
// requests outstanding and none completed means its worker waits on a file
// that does not answer. A stop that still makes progress is never cut short.
constexpr std::chrono::seconds kHeldUpAfter(10);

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

  int result = 0;
  std::optional<StopWatchdog> watchdog;  // outlives the host's orderly stop
  {
    Host host(&DriverEntry);
    Outcome<> started = host.Start();
    if (started.ok()) {
      HLOG_INFO("ready: %zu devices, socket %s", host.DeviceCount(), halvern::SocketPath().c_str());
      int signalNumber = 0;
      while (sigwait(&stopSignals, &signalNumber) != 0) {
      }
      HLOG_INFO("stopping on signal %d", signalNumber);
      watchdog.emplace(kHeldUpAfter);
    } else {
      HLOG_ERROR("%s", started.message().c_str());
      result = 1;
    }
  }  // the host goes down here, in the reverse order of its start
  watchdog.reset();
  HLOG_INFO("stopped");
  return result;
}
