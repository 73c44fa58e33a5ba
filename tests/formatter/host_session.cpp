#include "host_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ImageControl.h"
#include "halvern/system_root.h"

namespace kestra_test {
namespace fs = std::filesystem;

namespace {

bool Connectable(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Mount points at or under root, deepest first.
std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    if (point == root || point.rfind(root + "/", 0) == 0) found.push_back(point);
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

void TakeDownMounts(const std::string& root) {
  if (root.empty()) return;
  for (const std::string& point : MountsUnder(root)) umount2(point.c_str(), MNT_DETACH);
}

std::string Failed(const char* step) {
  return std::string(step) + " failed with error " + std::to_string(GetLastError());
}

}  // namespace

std::string HostUnavailableReason() {
  if (geteuid() != 0) return "needs root: the host mounts file systems";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "needs loop devices";
  if (access(HALVERN_HOST_PATH, X_OK) != 0) return "no host program " HALVERN_HOST_PATH;
  return "";
}

HostSession::HostSession(std::chrono::seconds bound) {
  std::string pattern = (fs::temp_directory_path() / "kestra-host-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  watchdog_ = std::thread(&HostSession::Watch, this, bound);
}

HostSession::~HostSession() {
  Stop();
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  done_.notify_all();
  watchdog_.join();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

void HostSession::Watch(std::chrono::seconds bound) {
  std::unique_lock<std::mutex> guard(lock_);
  if (done_.wait_for(guard, bound, [this] { return finished_; })) return;
  std::fprintf(stderr, "host session ran over its bound of %lld s; killing the host\n",
               static_cast<long long>(bound.count()));
  if (host_ > 0) kill(host_, SIGKILL);
  TakeDownMounts(root_);
  _exit(124);
}

std::string HostSession::Start() {
  if (root_.empty()) return "cannot make a private root";
  setenv("HALVERN_ROOT", root_.c_str(), 1);
  std::string log = root_ + "/host.log";
  pid_t pid = fork();
  if (pid < 0) return "cannot start the host";
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(HALVERN_HOST_PATH, HALVERN_HOST_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    host_ = pid;
  }
  const std::string socketPath = halvern::SocketPath();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Connectable(socketPath)) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::lock_guard<std::mutex> guard(lock_);
      host_ = -1;
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      return "the host ended before serving: " + text.str();
    }
    if (std::chrono::steady_clock::now() > deadline) return "the host did not start serving";
    usleep(50 * 1000);
  }
  return "";
}

void HostSession::Stop() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    pid = host_;
    host_ = -1;
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      usleep(50 * 1000);
    }
  }
  TakeDownMounts(root_);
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
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, dosName, target.c_str())) return Failed("DefineDosDeviceA");
  HANDLE volume = CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return Failed("CreateFileA");
  std::string name = "\\??\\" + imagePath;
  std::vector<unsigned char> request(MountRecordOverhead + name.size());
  MountRequest* head = reinterpret_cast<MountRequest*>(request.data());
  head->imageSize = bytes;
  std::memcpy(head->key, "0123456789abcdef", sizeof head->key);
  head->nameLength = static_cast<unsigned short>(name.size());
  std::memcpy(request.data() + offsetof(MountRequest, imageName), name.data(), name.size());
  DWORD returned = 0;
  BOOL mounted = DeviceIoControl(volume, IOCTL_IMAGE_MOUNT, request.data(),
                                 static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr);
  std::string outcome = mounted ? "" : Failed("DeviceIoControl(IOCTL_IMAGE_MOUNT)");
  CloseHandle(volume);  // an open volume handle would keep the format out
  return outcome;
}

}  // namespace kestra_test
