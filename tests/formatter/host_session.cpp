#include "host_session.h"

#include "halvern/system_root.h"
#include "halvern_test/host_test.h"

namespace kestra_test {

std::string HostUnavailableReason() {
  return halvern::test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
}

HostSession::HostSession(std::chrono::seconds bound) : harness_("kestra-host-", bound) {}

std::string HostSession::Start() { return harness_.StartHost(HALVERN_HOST_PROGRAM); }

void HostSession::Stop() {
  harness_.StopHost();
  halvern::test::ReleaseLeftovers(harness_.root());
}

std::string HostSession::DeviceFile(int device) const {
  return halvern::DeviceDirectory() + "/Halvern" + std::to_string(device);
}

std::string HostSession::MountNewImage(int device, char letter, const std::string& imagePath,
                                       unsigned long long bytes) {
  unsigned error = halvern::test::MountImage(letter, device, imagePath, bytes, "0123456789abcdef");
  return error == 0 ? "" : "the mount failed with error " + std::to_string(error);
}

}  // namespace kestra_test
