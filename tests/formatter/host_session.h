#pragma once
// A halvern host on a private root for the formatter's end-to-end tests and its
// benchmark (the shared harness: time bound, guaranteed stop and clean-up), and
// the mount of a new image on it as the disk control tool makes it.
#include <chrono>
#include <string>

#include "halvern_test/host_harness.h"

namespace kestra_test {

// Why this machine cannot run a host ("" when it can).
std::string HostUnavailableReason();

class HostSession {
 public:
  explicit HostSession(std::chrono::seconds bound);

  // Starts the host and waits until it serves; "" on success, else why not.
  // This process's layer calls then reach it (HALVERN_ROOT is set).
  std::string Start();
  void Stop();

  // Binds `letter` to disk device `device` and mounts a new image of `bytes`
  // at `imagePath` through the layer, as the disk control tool does. Empty on
  // success, else the failed step and its error.
  std::string MountNewImage(int device, char letter, const std::string& imagePath,
                            unsigned long long bytes);

  const std::string& root() const { return harness_.root(); }
  std::string DeviceFile(int device) const;

 private:
  halvern::test::HostHarness harness_;
};

}  // namespace kestra_test
