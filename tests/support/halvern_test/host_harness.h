#pragma once
// A halvern host on a private root, for the end-to-end tests (and benchmarks):
// the root is a new directory that HALVERN_ROOT names, the host a child process
// whose output goes to <root>/host.log. A watchdog bounds the whole session:
// past its bound it kills the host, releases what the host left on the root and
// ends this process. The destructor always stops the host (SIGTERM, then
// SIGKILL), takes down every mount under the root, releases loop devices over
// files under it and removes the root.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvern::test {

// Why a host cannot run on this machine, or "" when it can: it needs root,
// /dev/fuse, loop devices and the built host program.
std::string EndToEndUnavailable(const std::string& hostProgram);

// Mount points at or under a directory, the deepest first.
std::vector<std::string> MountsUnder(const std::string& directory);
// Loop devices ("/dev/loopN") whose backing file lies under a directory.
std::vector<std::string> LoopDevicesOver(const std::string& directory);
// Takes down every mount at or under root, deepest first, and releases the loop
// devices over files under it, waiting a bounded while for those still held.
// True when nothing is left.
bool ReleaseLeftovers(const std::string& root);

class HostHarness {
 public:
  // The root is <temp>/<rootPrefix>XXXXXX; root() is "" when it cannot be made.
  HostHarness(const std::string& rootPrefix, std::chrono::seconds bound);
  ~HostHarness();
  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  const std::string& root() const { return root_; }
  std::string LogPath() const { return root_ + "/host.log"; }
  std::string SocketPath() const { return root_ + "/halvern.sock"; }

  // Starts the host program with these arguments and waits until `serving`
  // answers true (by default: until its socket takes a connection). "" once it
  // serves, else why not (with the host's log when it ended).
  std::string StartHost(const std::string& program, const std::vector<std::string>& arguments = {},
                        const std::function<bool()>& serving = {});

  struct Stopped {
    bool onTerm = true;  // it ended on SIGTERM within the bound (else it was killed)
    int exitCode = 0;    // -1 when a signal ended it
  };
  // SIGTERM (after SIGCONT, for a host a test has stopped); SIGKILL once the
  // bound has passed. A host not running counts as stopped with code 0.
  Stopped StopHost(std::chrono::seconds bound = std::chrono::seconds(60));
  void KillHost();
  pid_t host() const { return host_; }

 private:
  void Watch(std::chrono::seconds bound);

  std::string root_;
  std::atomic<pid_t> host_{-1};
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

}  // namespace halvern::test
