#pragma once
// A halvern host on a private root, for end-to-end tests and the benchmark:
// started by Start, stopped with every mount of its root taken down by Stop or
// the destructor. A watchdog bounds the whole session: past its limit it kills
// the host, takes the mounts down and ends the process.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kestra_test {

// Why this machine cannot run a host ("" when it can).
std::string HostUnavailableReason();

class HostSession {
 public:
  explicit HostSession(std::chrono::seconds bound);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Starts the host and waits until it serves; "" on success, else why not.
  // This process's layer calls then reach it (HALVERN_ROOT is set).
  std::string Start();
  void Stop();

  // Binds `letter` to disk device `device` and mounts a new image of `bytes`
  // at `imagePath` through the layer, as the disk control tool does. Empty on
  // success, else the failed step and its error.
  std::string MountNewImage(int device, char letter, const std::string& imagePath,
                            unsigned long long bytes);

  const std::string& root() const { return root_; }
  std::string DeviceFile(int device) const;

 private:
  void Watch(std::chrono::seconds bound);

  std::string root_;
  pid_t host_ = -1;
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

}  // namespace kestra_test
