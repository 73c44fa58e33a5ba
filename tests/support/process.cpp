/*
 * Starts programs and forked functions for tests and collects what they produce, with deadlines,
 * an optional change of user, and a kill when the test process dies. RunningProcess forks and
 * execs in its constructor with stdout and stderr on pipes. Finish drains both pipes with poll
 * until end of file or the deadline, then reaps the child. The destructor kills and reaps any
 * child that Finish has not reaped. ForkedChild runs a function in a forked child, and Wait polls
 * for its exit with a growing pause.
 */
#include "halvern_test/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace halvern::test {
namespace {

// Uses the monotonic clock, so deadlines ignore changes to wall-clock time; for example, 5 s and
// 250000000 ns give 5.25.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The child's environment, built before the fork: the child only execs.
std::vector<std::string> EnvironmentFor(const ProcessOptions& options) {
  std::vector<std::string> entries;
  // A parent entry is dropped when an override has the same name. The match needs '=' right after
  // the name, so PATH does not drop PATHEXT=x, and each name appears only once.
  if (options.inheritEnvironment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool replaced = false;
      for (const auto& [name, value] : options.environment) {
        if (strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=')
          replaced = true;
      }
      if (!replaced) entries.emplace_back(*entry);
    }
  }
  // Overrides go after the inherited entries; when inheritEnvironment is false, the child sees
  // only these.
  for (const auto& [name, value] : options.environment) entries.push_back(name + "=" + value);
  return entries;
}

// The umask is applied first, even when a later call fails. Groups and gid must change before uid,
// because once setuid drops root the process can no longer change either.
bool BecomeUser(const RunAs& user) {
  umask(user.umask);
  return setgroups(user.groups.size(), user.groups.data()) == 0 && setgid(user.gid) == 0 &&
         setuid(user.uid) == 0;
}

}  // namespace

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : timeoutSeconds_(options.timeoutSeconds) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // execvpe takes non-const char*, so the pointers come from these owned copies, which outlive the
  // fork.
  std::vector<std::string> argvText = argv;
  std::vector<std::string> envText = EnvironmentFor(options);
  std::vector<char*> args, env;
  for (auto& a : argvText) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  int out[2], err[2];
  // O_CLOEXEC closes these ends in the executed program; the copies that dup2 makes on 1 and 2
  // lack the flag and survive exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  // Taken before the fork, so the child can compare it with getppid.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // With stdin on /dev/null, a program that reads input sees end of file; if open fails, stdin
    // stays inherited.
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    // Exit 100 marks a failed change of user, 99 a dead parent, and 127 a failed exec.
    if (options.user && !BecomeUser(*options.user)) _exit(100);
    // Comes after the user change, since Linux clears the parent-death signal when credentials
    // change.
    DieWithParent(parent);
    if (options.addressSpaceLimit != 0) {
      // Setting soft and hard limits alike keeps the program from raising the soft limit; a limit
      // of zero means none is set.
      rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    execvpe(args[0], args.data(), env.data());
    _exit(127);
  }
  // The parent closes the write ends, so its reads hit end of file once the child side closes
  // them.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

// Runs only when Finish did not reap the child; it also closes pipes that a timeout left open.
RunningProcess::~RunningProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

ProcessResult RunningProcess::Finish() {
  ProcessResult result;
  const double deadline = Now() + timeoutSeconds_;
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    int count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    // Milliseconds left in one deadline for the whole drain; 0.0004 s left truncates to 0 and
    // counts as a timeout.
    int left = static_cast<int>((deadline - Now()) * 1000);
    if (left <= 0) {
      result.timedOut = true;
      // After the kill, the waitpid below reaps the child; pipes still open are closed by the
      // destructor.
      kill(pid_, SIGKILL);
      break;
    }
    int ready = poll(fds, count, left);
    // On any other poll error, revents stay 0 as set above, so the loop simply polls again.
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      // At most 4096 bytes per ready pipe per round; the rest comes in later rounds.
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      bool isOut = fds[i].fd == outFd_;
      if (n > 0) {
        (isOut ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a read error other than EINTR retires this pipe and removes it from later
        // poll sets.
        close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped, so the destructor neither kills nor waits again.
  pid_ = -1;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  RunningProcess process(argv, options);
  return process.Finish();
}

void DieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(99);  // the parent ended before the line above
}

// The parent returns at once. The child never leaves the constructor and exits with body's result,
// of which only the low 8 bits survive, so 256 reads as 0.
ForkedChild::ForkedChild(const std::function<int()>& body, const std::optional<RunAs>& user) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ != 0) return;
  if (user && !BecomeUser(*user)) _exit(100);
  DieWithParent(parent);
  _exit(body());
}

ForkedChild::~ForkedChild() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Sleeps 1, 2, 4 ms and so on, doubling until the pause reaches 64 ms. It returns -1 on a signal,
// a timeout or a waitpid error.
int ForkedChild::Wait(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  const double deadline = Now() + timeoutSeconds;
  int status = 0;
  useconds_t pause = 1000;
  for (;;) {
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) break;
    // Clearing pid_ keeps the destructor from signalling a pid that this process no longer owns.
    if (ended < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (Now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return -1;
    }
    usleep(pause);
    if (pause < 50000) pause *= 2;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ExitCodeInChild(const std::function<int()>& body, std::optional<uid_t> asUser) {
  const pid_t parent = getpid();
  ForkedChild child([&] {
    if (asUser) {
      // Empties the supplementary groups and uses the one number as both gid and uid; a failure
      // exits with 100.
      if (setgroups(0, nullptr) != 0 || setgid(*asUser) != 0 || setuid(*asUser) != 0) return 100;
      DieWithParent(parent);
    }
    return body();
  });
  return child.Wait();
}

int ExitCodeInChild(const std::function<int()>& body, const RunAs& user) {
  ForkedChild child(body, user);
  return child.Wait();
}

// Strips any run of trailing \n and \r, so "ok\r\n\n" becomes "ok"; inner line ends stay.
std::string WithoutLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace halvern::test
