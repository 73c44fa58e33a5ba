#include "host_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cleanup.h"
#include "halvern/host_client.h"
#include "system.h"

namespace halvern::test {
namespace {
constexpr int kTestSeconds = 240;
constexpr DWORD kIoctlImageMount = 0x9019E464;
constexpr DWORD kIoctlImageUnmount = 0x9019E480;

HANDLE OpenVolume(char letter) {
  char path[] = "\\\\.\\ :";
  path[4] = letter;
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
}
}  // namespace

std::string EndToEndUnavailable() {
  if (geteuid() != 0) return "end-to-end tests need root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "end-to-end tests need /dev/fuse";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "end-to-end tests need loop devices";
  if (access(HALVERN_HOST_PROGRAM, X_OK) != 0) return "the host program is not built";
  return "";
}

void HostTest::SetUp() {
  std::string why = EndToEndUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/halvern-host-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  chmod(root.c_str(), 0755);  // ordinary users reach the socket and the drives
  setenv("HALVERN_ROOT", root.c_str(), 1);
  // The time bound: a test that hangs loses its host and its mounts, and fails.
  watchdog_ = std::thread([this] {
    for (int i = 0; i < kTestSeconds * 10 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done_) return;
    fprintf(stderr, "test exceeded %d s: killing the host\n", kTestSeconds);
    if (host > 0) kill(host, SIGKILL);
    halvern::host::RemoveStaleState();
    _exit(1);
  });
  StartHost();
}

void HostTest::TearDown() {
  if (root.empty()) return;
  StopHost();
  done_ = true;
  if (watchdog_.joinable()) watchdog_.join();
  halvern::host::RemoveStaleState();  // whatever a failed test left
  EXPECT_FALSE(MountsUnder(root)) << "a mount was left under " << root;
  EXPECT_FALSE(LoopDevicesOn(root)) << "a loop device was left on " << root;
  std::string log = ReadFileText(root + "/host.log");
  if (HasFailure()) fprintf(stderr, "--- host log ---\n%s\n", log.c_str());
  std::string command = root;  // removed without a shell
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/rm", "rm", "-rf", "--one-file-system", command.c_str(), (char*)nullptr);
    _exit(127);
  }
  waitpid(p, nullptr, 0);
}

void HostTest::StartHost() {
  std::string log = root + "/host.log";
  host = fork();
  if (host == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    dup2(fd, 1);
    execl(HALVERN_HOST_PROGRAM, "halvern", "-v", (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(host, 0);
  std::string socket = root + "/halvern.sock";
  for (int i = 0; i < 300; ++i) {
    // Serving once the mask query answers.
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0) {
      SetLastError(0);
      GetLogicalDrives();
      if (GetLastError() == 0) {
        chmod(socket.c_str(), 0666);
        return;
      }
    }
    int status = 0;
    if (waitpid(host, &status, WNOHANG) == host) {
      host = -1;
      FAIL() << "the host ended at start:\n" << ReadFileText(log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the host did not start serving";
}

void HostTest::StopHost() {
  if (host <= 0) return;
  kill(host, SIGTERM);
  int code = 0;
  if (!halvern::host::WaitProgramFor(host, 120000, &code)) {
    kill(host, SIGKILL);
    code = halvern::host::WaitProgram(host);
    ADD_FAILURE() << "the host did not stop on SIGTERM";
  }
  EXPECT_EQ(code, 0) << "the host's exit code";
  host = -1;
}

void HostTest::KillHost() {
  if (host <= 0) return;
  kill(host, SIGKILL);
  halvern::host::WaitProgram(host);
  host = -1;
}

std::vector<unsigned char> MountRequestFor(const std::string& imagePath, unsigned long long size,
                                           const char key[16]) {
  std::string name = "\\??\\" + imagePath;
  std::vector<unsigned char> request(name.size() + 31, 0);
  memcpy(request.data(), &size, 8);
  memcpy(request.data() + 9, key, 16);
  unsigned short length = static_cast<unsigned short>(name.size());
  memcpy(request.data() + 26, &length, 2);
  memcpy(request.data() + 28, name.data(), name.size());
  return request;
}

unsigned MountImage(char letter, int device, const std::string& imagePath, unsigned long long size,
                    const char key[16]) {
  char name[] = " :";
  name[0] = letter;
  std::string target = "\\Device\\Halvern\\Halvern" + std::to_string(device);
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target.c_str())) return GetLastError();
  HANDLE volume = OpenVolume(letter);
  if (volume == INVALID_HANDLE_VALUE) {
    unsigned error = GetLastError();
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
    return error;
  }
  std::vector<unsigned char> request = MountRequestFor(imagePath, size, key);
  DWORD returned = 0;
  unsigned error = 0;
  if (!DeviceIoControl(volume, kIoctlImageMount, request.data(), static_cast<DWORD>(request.size()), nullptr, 0,
                       &returned, nullptr))
    error = GetLastError();
  CloseHandle(volume);
  if (error != 0) DefineDosDeviceA(DDD_REMOVE_DEFINITION, name, nullptr);
  return error;
}

unsigned UnmountImage(char letter) {
  HANDLE volume = OpenVolume(letter);
  if (volume == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD returned = 0;
  for (DWORD code : {static_cast<DWORD>(FSCTL_LOCK_VOLUME), kIoctlImageUnmount,
                     static_cast<DWORD>(FSCTL_DISMOUNT_VOLUME), static_cast<DWORD>(FSCTL_UNLOCK_VOLUME)}) {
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

void CreateFormattedImage(char letter, int device, const std::string& imagePath, unsigned mib, const char key[16]) {
  ASSERT_EQ(MountImage(letter, device, imagePath, static_cast<unsigned long long>(mib) << 20, key), 0u);
  bool succeeded = false;
  ASSERT_EQ(halvern::client::FormatVolume(letter, "NTFS", "QMI", true, 4096, [](int) {}, &succeeded), 0u);
  ASSERT_TRUE(succeeded);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool LoopDevicesOn(const std::string& root) { return !halvern::host::LoopDevicesBackedBy(root + "/dev").empty(); }

bool MountsUnder(const std::string& root) { return !halvern::host::MountPointsUnder(root).empty(); }

}  // namespace halvern::test
