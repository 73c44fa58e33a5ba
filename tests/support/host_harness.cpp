/*
 * Runs a host child process against a scratch root under a watchdog thread, and finds and releases
 * the mounts and loop devices it leaves there. host_ is shared between the test thread and the
 * watchdog: the test thread sets it on start, and StopHost and KillHost swap it to -1. The
 * destructor stops the host, releases leftovers, wakes the watchdog through finished_ and the
 * condition variable, joins it and removes the root. A watchdog that times out kills the host,
 * cleans up and ends the whole process with 124.
 */
#include "halvern_test/host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "halvern_test/scratch.h"

namespace halvern::test {
namespace {

using Clock = std::chrono::steady_clock;

// The host counts as listening when a seqpacket connect to its socket succeeds; the probe socket
// is closed at once.
bool Connectable(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most sun_path minus one byte, so the zeroed address keeps a terminating zero even
  // for an overlong path.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool Within(const std::string& path, const std::string& directory) {
  // Matches on a directory boundary: "/r/a" is within "/r", but "/rx" is not.
  return path == directory || path.rfind(directory + "/", 0) == 0;
}

// mountinfo writes blanks and a few other bytes as \ooo.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs three more bytes after the backslash, all octal digits: "a\040b" becomes "a
    // b".
    bool octal = field[i] == '\\' && i + 3 < field.size();
    for (size_t k = 1; octal && k <= 3; ++k) octal = field[i + k] >= '0' && field[i + k] <= '7';
    if (octal) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Waits up to `milliseconds` for a child; true when it has ended.
bool Reaped(pid_t pid, int milliseconds, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which also counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    usleep(50 * 1000);
  }
}

}  // namespace

std::string EndToEndUnavailable(const std::string& hostProgram) {
  if (geteuid() != 0) return "end-to-end tests need root: the host mounts file systems";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "end-to-end tests need /dev/fuse";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "end-to-end tests need loop devices";
  if (access(hostProgram.c_str(), X_OK) != 0)
    return "the host program " + hostProgram + " is not built";
  return "";
}

// Reads this process's mount table and keeps each mount point at or under the directory.
std::vector<std::string> MountsUnder(const std::string& directory) {
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, source, point;
    // The fifth field of a mountinfo line is the mount point; shorter lines are skipped.
    if (!(fields >> id >> parent >> device >> source >> point)) continue;
    point = Unescaped(point);
    if (Within(point, directory)) found.push_back(point);
  }
  // Longer paths first, so a mount nested inside another is taken down before its parent.
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<std::string> LoopDevicesOver(const std::string& directory) {
  std::vector<std::string> found;
  DIR* blocks = opendir("/sys/block");
  if (blocks == nullptr) return found;
  while (dirent* entry = readdir(blocks)) {
    std::string name = entry->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    // backing_file only reads when the loop device is attached, so detached devices fail the
    // getline and are skipped.
    if (std::getline(in, backing) && Within(backing, directory)) found.push_back("/dev/" + name);
  }
  closedir(blocks);
  return found;
}

bool ReleaseLeftovers(const std::string& root) {
  if (root.empty()) return true;
  // Deepest first: the drives sit on loop devices over the device files. Forcing
  // aborts the connection of a FUSE server that has died, so nothing waits on it.
  for (const std::string& point : MountsUnder(root)) umount2(point.c_str(), MNT_FORCE | MNT_DETACH);
  std::vector<std::string> loops = LoopDevicesOver(root);
  for (const std::string& loop : loops) {
    int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ioctl(fd, LOOP_CLR_FD, 0);  // one still held goes with its last user
    close(fd);
  }
  // A device still held stays listed until its last user lets go, so the list is polled every 50
  // ms for up to 20 s.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!loops.empty() && Clock::now() < deadline) {
    usleep(50 * 1000);
    loops = LoopDevicesOver(root);
  }
  // True only when no mount and no loop device remains under root.
  return MountsUnder(root).empty() && loops.empty();
}

HostHarness::HostHarness(const std::string& rootPrefix, std::chrono::seconds bound)
    : root_(MakeScratchDirectory(rootPrefix)) {
  // The layer's calls made by this process reach the same host.
  if (!root_.empty()) setenv("HALVERN_ROOT", root_.c_str(), 1);
  // The bound starts counting at construction, so it covers the whole session and not just the
  // host's run.
  watchdog_ = std::thread(&HostHarness::Watch, this, bound);
}

HostHarness::~HostHarness() {
  // The host goes first, so it cannot set up new mounts while leftovers are being released.
  StopHost();
  ReleaseLeftovers(root_);
  {
    // finished_ is set under the lock before notifying, so the watchdog's predicate cannot miss
    // the wake-up.
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  done_.notify_all();
  watchdog_.join();
  // The root is removed only after the watchdog has been joined, so the two never clean up the
  // same root at once.
  if (!RemoveTree(root_))
    std::fprintf(stderr, "left %s in place: something is still mounted there\n", root_.c_str());
}

void HostHarness::Watch(std::chrono::seconds bound) {
  std::unique_lock<std::mutex> guard(lock_);
  // wait_for with a predicate returns true when finished_ became true before the bound, and then
  // the watchdog simply returns.
  if (done_.wait_for(guard, bound, [this] { return finished_; })) return;
  std::fprintf(stderr, "the test ran over its bound of %lld s: killing the host\n",
               static_cast<long long>(bound.count()));
  pid_t pid = host_;
  if (pid > 0) kill(pid, SIGKILL);
  if (ReleaseLeftovers(root_)) RemoveTree(root_);
  // _exit ends the process at once, without destructors.
  _exit(124);
}

std::string HostHarness::StartHost(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::function<bool()>& serving) {
  if (root_.empty()) return "cannot make a private root";
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The argv pointers point into argvText, which outlives the exec in the child.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = LogPath();
  pid_t pid = fork();
  if (pid < 0) return "cannot start the host";
  if (pid == 0) {
    // O_APPEND lets several starts add to one log, and CLOEXEC applies only to fd, not to its
    // copies on 1 and 2.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // host_ is set before the wait, so the watchdog can kill a host that never starts serving.
  host_ = pid;
  const std::string socketPath = SocketPath();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!(serving ? serving() : Connectable(socketPath))) {
    int status = 0;
    // Each round checks for an exit, so a host that crashed fails at once and reports its log.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      host_ = -1;
      return "the host ended before serving:\n" + ReadFileText(log);
    }
    if (Clock::now() > deadline) return "the host did not start serving";
    usleep(50 * 1000);
  }
  return "";
}

HostHarness::Stopped HostHarness::StopHost(std::chrono::seconds bound) {
  Stopped stopped;
  // exchange hands the pid to a single caller, so a later StopHost, KillHost or destructor sees -1
  // and does nothing.
  pid_t pid = host_.exchange(-1);
  if (pid <= 0) return stopped;
  // SIGCONT comes first, so a host that a test stopped can act on SIGTERM.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  int status = 0;
  // The bound is turned into milliseconds: 60 s waits 60000 ms before SIGKILL.
  if (!Reaped(pid, static_cast<int>(bound.count() * 1000), &status)) {
    stopped.onTerm = false;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // A host that ends on a signal, including the SIGKILL here, reports -1.
  stopped.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return stopped;
}

void HostHarness::KillHost() {
  pid_t pid = host_.exchange(-1);
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace halvern::test
