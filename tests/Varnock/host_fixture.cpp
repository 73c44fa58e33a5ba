#include "host_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnock_test {
namespace {

constexpr auto kHostStartBound = std::chrono::seconds(60);
constexpr auto kHostStopBound = std::chrono::seconds(60);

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

bool Exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

// Mount points under root, deepest first.
std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    if (point.rfind(root + "/", 0) == 0 || point == root) found.push_back(point);
  }
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

}  // namespace

void HostTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the host mounts file systems";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "needs loop devices";
  if (access(HALVERN_HOST_PATH, X_OK) != 0) GTEST_SKIP() << "no host binary " HALVERN_HOST_PATH;

  images_ = root_.path() + "/images";
  ASSERT_EQ(mkdir(images_.c_str(), 0755), 0);
  // The layer's calls made by this test process reach the same host.
  setenv("HALVERN_ROOT", root_.path().c_str(), 1);
  setenv("HALVERN_EVENTLOG", root_.eventLog().c_str(), 1);

  std::string log = root_.path() + "/host.log";
  host_ = fork();
  ASSERT_GE(host_, 0);
  if (host_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(HALVERN_HOST_PATH, HALVERN_HOST_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socketPath = root_.path() + "/halvern.sock";
  const auto deadline = std::chrono::steady_clock::now() + kHostStartBound;
  int status = 0;
  while (!Connectable(socketPath)) {
    if (Exited(host_, &status)) {
      host_ = -1;
      FAIL() << "the host ended before serving; see " << log;
    }
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "the host did not start serving";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void HostTest::TearDown() { StopHost(); }

void HostTest::StopHost() {
  if (host_ > 0) {
    kill(host_, SIGCONT);
    kill(host_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kHostStopBound;
    int status = 0;
    while (!Exited(host_, &status)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(host_, SIGKILL);
        waitpid(host_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    host_ = -1;
  }
  // Whatever a killed host left mounted goes before the root is removed.
  if (!root_.path().empty()) {
    for (const std::string& point : MountsUnder(root_.path())) umount2(point.c_str(), MNT_DETACH);
  }
}

ToolOptions HostTest::Options() const {
  ToolOptions options;
  options.environment = {{"HALVERN_ROOT", root_.path()}, {"HALVERN_EVENTLOG", root_.eventLog()}};
  return options;
}

std::vector<std::string> HostTest::WithHandshake(const std::vector<std::string>& command) {
  const std::string challenge = std::to_string(std::rand());
  std::vector<std::string> arguments{challenge, AnswerFor(challenge)};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

ToolResult HostTest::Command(const std::vector<std::string>& command) {
  ToolResult result = RunTool(WithHandshake(command), Options());
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  return result;
}

ToolResult HostTest::Mount(int device, const std::string& path, long long sizeInMiB, char letter,
                           const std::string& key) {
  return Command({"Mount", std::to_string(device), path, std::to_string(path.size()),
                  std::to_string(sizeInMiB), std::string(1, letter), key});
}

std::string HostTest::StatusLine(char letter, const std::string& path, unsigned long long bytes) {
  return std::string(1, letter) + ": \\??\\" + path + " Size: " + std::to_string(bytes) +
         " bytes\r\n";
}

bool HostTest::LetterBound(char letter) const {
  DWORD mask = GetLogicalDrives();
  char upper = static_cast<char>(letter & ~0x20);
  return (mask >> (upper - 'A')) & 1u;
}

}  // namespace varnock_test
