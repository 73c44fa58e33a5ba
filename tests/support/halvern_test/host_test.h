#pragma once
// The end-to-end tests' host: a halvern host on a private root for one test,
// started as a child process, bounded in time, and always stopped and cleaned
// up (mounts, loop devices), whatever the test did. Skips where a host cannot
// run. Also the drive steps the tests and benchmarks take through the layer.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern_test/host_harness.h"
#include "halvern_test/scratch.h"

namespace halvern::test {

// Why end-to-end tests cannot run here, or "" when they can.
std::string EndToEndUnavailable();

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // What a fixture puts into the root before the host starts on it.
  virtual void PrepareRoot() {}

  // Starts the host on the test's root and waits until it serves.
  void StartHost();
  // SIGTERM (and wait), or SIGKILL.
  void StopHost();
  // SIGTERM, then waits up to `bound` for the host to end (SIGKILL after it):
  // how it ended, for a test that judges that itself.
  HostHarness::Stopped StopHostWithin(std::chrono::seconds bound);
  void KillHost();

  pid_t HostPid() const { return harness_ ? harness_->host() : -1; }
  std::string Drive(char letter) const { return root + "/drives/" + letter; }

  std::string root;  // the private system root

 private:
  std::optional<HostHarness> harness_;
};

// The mount request for an image path ("\??\" + path) or an NT name as given.
std::vector<unsigned char> MountRequestFor(const std::string& imagePath, unsigned long long size,
                                           const char key[16]);
std::vector<unsigned char> MountRequestForNtName(const std::string& ntName, unsigned long long size,
                                                 const char key[16]);
// Binds `letter` to disk device `device`, opens the volume and sends the mount
// request; the handle is closed afterwards. Answers the Win32 error of the first
// failing step (the binding is removed again after a failed mount).
unsigned MountImage(char letter, int device, const std::string& imagePath, unsigned long long size,
                    const char key[16]);
// The same with the image's NT name as given.
unsigned MountNtName(char letter, int device, const std::string& ntName, unsigned long long size,
                     const char key[16]);
// The same on the device of that name ("\\Device\\Halvern\\HalvernCd0").
unsigned MountNtNameOn(char letter, const std::string& deviceName, const std::string& ntName,
                       unsigned long long size, const char key[16]);
// Opens the volume, locks, unmounts the image, dismounts, unlocks, closes and
// removes the binding. The Win32 error of the first failing step.
unsigned UnmountImage(char letter);
// Creates, mounts and formats a new image of `mib` MiB on `letter`.
void CreateFormattedImage(char letter, int device, const std::string& imagePath, unsigned mib,
                          const char key[16]);
bool LoopDevicesOn(const std::string& root);
bool AnyMountUnder(const std::string& root);

}  // namespace halvern::test
