#include "host_session.h"

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "ImageControl.h"
#include "halvern/system_root.h"

namespace kestra_test {
namespace {

std::string Failed(const char* step) {
  return std::string(step) + " failed with error " + std::to_string(GetLastError());
}

}  // namespace

std::string HostUnavailableReason() {
  return halvern_test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
}

HostSession::HostSession(std::chrono::seconds bound) : harness_("kestra-host-", bound) {}

std::string HostSession::Start() { return harness_.StartHost(HALVERN_HOST_PROGRAM); }

void HostSession::Stop() {
  harness_.StopHost();
  halvern_test::ReleaseLeftovers(harness_.root());
}

std::string HostSession::DeviceFile(int device) const {
  return halvern::DeviceDirectory() + "/Halvern" + std::to_string(device);
}

std::string HostSession::MountNewImage(int device, char letter, const std::string& imagePath,
                                       unsigned long long bytes) {
  char dosName[] = " :";
  dosName[0] = letter;
  char volumePath[] = "\\\\.\\ :";
  volumePath[4] = letter;
  std::string target = "\\Device\\Halvern\\Halvern" + std::to_string(device);
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, dosName, target.c_str()))
    return Failed("DefineDosDeviceA");
  HANDLE volume =
      CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return Failed("CreateFileA");
  std::string name = "\\??\\" + imagePath;
  std::vector<unsigned char> request(MountRecordOverhead + name.size());
  MountRequest* head = reinterpret_cast<MountRequest*>(request.data());
  head->imageSize = bytes;
  std::memcpy(head->key, "0123456789abcdef", sizeof head->key);
  head->nameLength = static_cast<unsigned short>(name.size());
  std::memcpy(request.data() + offsetof(MountRequest, imageName), name.data(), name.size());
  DWORD returned = 0;
  BOOL mounted =
      DeviceIoControl(volume, IOCTL_IMAGE_MOUNT, request.data(), static_cast<DWORD>(request.size()),
                      nullptr, 0, &returned, nullptr);
  std::string outcome = mounted ? "" : Failed("DeviceIoControl(IOCTL_IMAGE_MOUNT)");
  CloseHandle(volume);  // an open volume handle would keep the format out
  return outcome;
}

}  // namespace kestra_test
