// Memory of the halvern host's idle connections: a host on a private root, an
// ordinary user (made for the run and removed after) who opens idle connections
// up to and past the host's bound; the host's resident memory before, while the
// connections are held, and after they have gone, and how many it kept.
// Needs root, /dev/fuse and loop devices. Run by hand:
//   bench_connections [connections to attempt, default 3000]
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvern_test/host_harness.h"
#include "halvern_test/process.h"
#include "halvern_test/users.h"

namespace {

// Finds the line that starts with "VmRSS:" in /proc/<pid>/status and parses the number after it
// (strtol skips the padding and stops at " kB"). Returns -1 when the file or the line is missing.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Same scan for "Threads:". Returns -1 when the process's status cannot be read.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Connects `count` times as the current process, keeping every connection.
std::vector<int> Connect(const std::string& socketPath, int count) {
  std::vector<int> held;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  for (int i = 0; i < count; ++i) {
    // The socket is non-blocking, so a connect that meets a full listen backlog fails with EAGAIN
    // instead of waiting. It is retried up to 1000 times, 2 ms apart, which is about two seconds
    // per connection.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = -1;
    for (int attempt = 0; fd >= 0 && attempt < 1000; ++attempt) {
      rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (rc == 0 || errno != EAGAIN) break;
      usleep(2000);
    }
    // The first connection that cannot be made ends the whole loop, so the result holds only the
    // connections made before the first refusal.
    if (rc != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    held.push_back(fd);
  }
  return held;
}

// Polls every held descriptor once with a zero timeout and counts those showing no peer hang-up or
// error, which are the connections the host has not closed.
int Open(const std::vector<int>& held) {
  std::vector<pollfd> polls;
  for (int fd : held) polls.push_back({fd, POLLRDHUP, 0});
  poll(polls.data(), polls.size(), 0);
  int open = 0;
  for (const pollfd& p : polls) open += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  return open;
}

}  // namespace

int main(int argc, char** argv) {
  const int attempts = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::string why = halvern::test::EndToEndUnavailable(HALVERN_HOST_PROGRAM);
  if (why.empty()) why = halvern::test::TestUsersUnavailable();
  if (!why.empty()) {
    fprintf(stderr, "bench_connections: %s\n", why.c_str());
    return 1;
  }
  halvern::test::TestUsers users(1);
  if (!users.error().empty()) {
    fprintf(stderr, "bench_connections: %s\n", users.error().c_str());
    return 1;
  }
  halvern::test::HostHarness harness("halvern-bench-", std::chrono::seconds(600));
  std::string started = harness.StartHost(HALVERN_HOST_PROGRAM);
  if (!started.empty()) {
    fprintf(stderr, "bench_connections: %s\n", started.c_str());
    return 1;
  }
  // Gives other users read and search permission on the harness root, so the child is not refused
  // on that directory after it drops to the test user.
  chmod(harness.root().c_str(), 0755);
  const pid_t host = harness.host();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = ResidentKiB(host);
  const int threadsBefore = Threads(host);

  // report carries the child's two counts to the parent. release keeps the child, and so its
  // connections, alive until the parent has sampled the host.
  int report[2], release[2];
  if (pipe(report) != 0 || pipe(release) != 0) return 1;
  halvern::test::RunAs user;
  user.uid = users[0].uid;
  user.gid = users[0].gid;
  user.groups = users[0].groups;
  const std::string socketPath = harness.SocketPath();
  pid_t child = fork();
  if (child == 0) {
    // Raises the soft descriptor limit to the hard one so that thousands of held sockets fit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Groups and gid must be dropped before uid, because after setuid these calls would be
    // refused. Exit codes 100 to 102 tell which step failed.
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0)
      _exit(100);
    std::vector<int> held = Connect(socketPath, attempts);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the host has answered each by now
    int numbers[2] = {static_cast<int>(held.size()), Open(held)};
    if (write(report[1], numbers, sizeof numbers) != sizeof numbers) _exit(101);
    char done = 0;
    // Returns when the parent writes or closes its end. _exit then closes every held connection at
    // once.
    if (read(release[0], &done, 1) < 0) _exit(102);
    _exit(0);
  }
  int numbers[2] = {0, 0};
  if (read(report[0], numbers, sizeof numbers) != static_cast<ssize_t>(sizeof numbers)) return 1;
  const long holding = ResidentKiB(host);
  const int threadsHolding = Threads(host);
  char done = 'd';
  if (write(release[1], &done, 1) != 1) return 1;
  waitpid(child, nullptr, 0);
  // Gives the host time to see the closed connections before the last sample.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = ResidentKiB(host);
  const int kept = numbers[1];

  printf("connections attempted by one user: %d, connected: %d, kept open by the host: %d\n",
         attempts, numbers[0], kept);
  printf("host resident memory: %ld KiB before, %ld KiB while held, %ld KiB after they went\n",
         before, holding, after);
  printf("host threads: %d before, %d while held\n", threadsBefore, threadsHolding);
  // For example, 52000 KiB while held, 40000 before and 3000 kept give 4.0 KiB per connection. The
  // guard skips a division by zero.
  if (kept > 0)
    printf("resident memory per kept idle connection: %.1f KiB\n", double(holding - before) / kept);
  return 0;
}
