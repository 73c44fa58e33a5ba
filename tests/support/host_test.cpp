/*
 * Gives each test a host on a private root through HostHarness, checks after the test that no
 * mount or loop device remains, and prints the host log for failed tests. The free helpers drive
 * image mounts through the layer's Win32 calls. They bind a drive letter with DefineDosDeviceA,
 * open the volume and send the IOCTL_IMAGE_MOUNT request that MountRequestForNtName builds.
 * Unmounting runs lock, image unmount, dismount and unlock on one handle, then removes the
 * binding.
 */
#include "halvern_test/host_test.h"

#include <sys/stat.h>

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ImageControl.h"
#include "halvern/host_client.h"

namespace halvern::test {
namespace {
// The watchdog bound for one test.
constexpr int kTestSeconds = 300;

HANDLE OpenVolume(char letter) {
  char path[] = "\\\\.\\ :";
  path[4] = letter;
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
}
}  // namespace

std::string EndToEndUnavailable() { return EndToEndUnavailable(HALVERN_HOST_PROGRAM); }

void HostTest::SetUp() {
  std::string why = EndToEndUnavailable();
  // GTEST_SKIP returns from SetUp, so no harness exists and TearDown does nothing.
  if (!why.empty()) GTEST_SKIP() << why;
  // The time bound: a test that hangs loses its host and its mounts, and fails.
  harness_.emplace("halvern-host-test.", std::chrono::seconds(kTestSeconds));
  root = harness_->root();
  ASSERT_FALSE(root.empty()) << "cannot make a private root";
  // The root is made 0755 here, before the host starts, so the socket and drives under it can be
  // reached.
  chmod(root.c_str(), 0755);  // ordinary users reach the socket and the drives
  PrepareRoot();
  // A fatal assertion in PrepareRoot stops the setup before the host starts.
  if (HasFatalFailure()) return;
  StartHost();
}

void HostTest::TearDown() {
  if (!harness_) return;
  StopHost();
  ReleaseLeftovers(root);  // whatever a failed test left
  EXPECT_FALSE(AnyMountUnder(root)) << "a mount was left under " << root;
  EXPECT_FALSE(LoopDevicesOn(root)) << "a loop device was left on " << root;
  if (HasFailure())
    fprintf(stderr, "--- host log ---\n%s\n", ReadFileText(root + "/host.log").c_str());
  harness_.reset();
}

void HostTest::StartHost() {
  std::string socket = root + "/halvern.sock";
  std::string started = harness_->StartHost(HALVERN_HOST_PROGRAM, {"-v"}, [&] {
    // Serving once the mask query answers.
    struct stat st {};
    // The socket must exist before the query is tried.
    if (stat(socket.c_str(), &st) != 0) return false;
    SetLastError(0);
    GetLogicalDrives();
    // A query that leaves the last error at 0 counts as answered by the host.
    return GetLastError() == 0;
  });
  if (!started.empty()) FAIL() << started;
  // The socket is opened to everyone once the host serves, so other users' processes can connect.
  chmod(socket.c_str(), 0666);
}

void HostTest::StopHost() {
  if (!harness_ || harness_->host() <= 0) return;
  HostHarness::Stopped stopped = harness_->StopHost(std::chrono::seconds(120));
  if (!stopped.onTerm) ADD_FAILURE() << "the host did not stop on SIGTERM";
  // Both a failure to end on SIGTERM within 120 s and a nonzero exit code fail the test.
  EXPECT_EQ(stopped.exitCode, 0) << "the host's exit code";
}

HostHarness::Stopped HostTest::StopHostWithin(std::chrono::seconds bound) {
  // Without a harness, the default Stopped is returned: ended on SIGTERM with code 0.
  if (!harness_) return {};
  return harness_->StopHost(bound);
}

void HostTest::KillHost() {
  if (harness_) harness_->KillHost();
}

std::vector<unsigned char> MountRequestFor(const std::string& imagePath, unsigned long long size,
                                           const char key[16]) {
  return MountRequestForNtName("\\??\\" + imagePath, size, key);
}

std::vector<unsigned char> MountRequestForNtName(const std::string& name, unsigned long long size,
                                                 const char key[16]) {
  // The buffer is zero-filled and sized as MountRecordOverhead plus the name's length; the name
  // goes at imageName's offset, and nameLength is set to its size.
  std::vector<unsigned char> request(MountRecordOverhead + name.size(), 0);
  MountRequest* head = reinterpret_cast<MountRequest*>(request.data());
  head->imageSize = size;
  memcpy(head->key, key, sizeof head->key);
  head->nameLength = static_cast<unsigned short>(name.size());
  memcpy(request.data() + offsetof(MountRequest, imageName), name.data(), name.size());
  return request;
}

unsigned MountImage(char letter, int device, const std::string& imagePath, unsigned long long size,
                    const char key[16]) {
  return MountNtName(letter, device, "\\??\\" + imagePath, size, key);
}

unsigned MountNtName(char letter, int device, const std::string& ntName, unsigned long long size,
                     const char key[16]) {
  // The device number becomes part of the NT device name: device 2 gives
  // "\Device\Halvern\Halvern2".
  return MountNtNameOn(letter, "\\Device\\Halvern\\Halvern" + std::to_string(device), ntName, size,
                       key);
}

unsigned MountNtNameOn(char letter, const std::string& deviceName, const std::string& ntName,
                       unsigned long long size, const char key[16]) {
  char name[] = " :";
  name[0] = letter;
  // DDD_RAW_TARGET_PATH takes deviceName as an NT device path, as given.
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, deviceName.c_str())) return GetLastError();
  HANDLE volume = OpenVolume(letter);
  if (volume == INVALID_HANDLE_VALUE) {
    unsigned error = GetLastError();
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
    return error;
  }
  std::vector<unsigned char> request = MountRequestForNtName(ntName, size, key);
  DWORD returned = 0;
  unsigned error = 0;
  if (!DeviceIoControl(volume, IOCTL_IMAGE_MOUNT, request.data(),
                       static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr))
    error = GetLastError();
  CloseHandle(volume);  // an open volume handle would keep a format out
  // After a failed mount the binding is removed, so the letter is free again.
  if (error != 0) DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
  return error;
}

unsigned UnmountImage(char letter) {
  HANDLE volume = OpenVolume(letter);
  if (volume == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD returned = 0;
  for (DWORD code :
       {static_cast<DWORD>(FSCTL_LOCK_VOLUME), static_cast<DWORD>(IOCTL_IMAGE_UNMOUNT),
        static_cast<DWORD>(FSCTL_DISMOUNT_VOLUME), static_cast<DWORD>(FSCTL_UNLOCK_VOLUME)}) {
    // The first code that fails ends the sequence with its error; the handle is closed and the
    // binding stays.
    if (!DeviceIoControl(volume, code, nullptr, 0, nullptr, 0, &returned, nullptr)) {
      unsigned error = GetLastError();
      CloseHandle(volume);
      return error;
    }
  }
  CloseHandle(volume);
  char name[] = " :";
  name[0] = letter;
  return DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr) ? 0 : GetLastError();
}

void CreateFormattedImage(char letter, int device, const std::string& imagePath, unsigned mib,
                          const char key[16]) {
  // The cast comes before the shift, so large sizes keep all their bits: 64 MiB gives 67108864
  // bytes.
  ASSERT_EQ(MountImage(letter, device, imagePath, static_cast<unsigned long long>(mib) << 20, key),
            0u);
  bool succeeded = false;
  ASSERT_EQ(halvern::client::FormatVolume(
                letter, "NTFS", "QMI", true, 4096, [](int) {}, &succeeded),
            0u);
  // The format must both return 0 and report success.
  ASSERT_TRUE(succeeded);
}

// Only loop devices over files under root/dev count, where the drives' device files lie.
bool LoopDevicesOn(const std::string& root) { return !LoopDevicesOver(root + "/dev").empty(); }

bool AnyMountUnder(const std::string& root) { return !MountsUnder(root).empty(); }

}  // namespace halvern::test
