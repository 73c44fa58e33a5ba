#pragma once
// Runs a program as a child process, without a shell, and collects what it
// prints on its standard output and error; a time bound kills one that hangs.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvern::test {

struct ProcessResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when the program did not exit normally
  int signal = 0;     // the signal that ended it, if one did
  bool timedOut = false;
};

// A user for a child to run as: its ids, supplementary groups and umask.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  mode_t umask = 022;
};

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  bool inheritEnvironment = true;            // false: the child sees `environment` alone
  unsigned long long addressSpaceLimit = 0;  // RLIMIT_AS, 0: none
  int timeoutSeconds = 120;
  std::optional<RunAs> user;  // the child runs as this user (it exits 100 when it cannot)
};

// A started program (argv[0] is looked up on PATH when it holds no slash);
// Finish() collects its output and exit code, killing it once the time bound
// has passed. The destructor kills and reaps a program not finished. Standard
// input is /dev/null.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  ProcessResult Finish();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int timeoutSeconds_;
};

// Runs the program to its end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// In a forked child, after any change of user (which clears it): SIGKILL once
// the parent has ended, and an end at once when it already has. A child that
// waits on its test then never outlives a test program that failed or was killed.
void DieWithParent(pid_t parent);

// A forked child that runs body, as the user when one is given, and exits with
// body's result (100 when it cannot become the user). It dies with this
// process; the destructor kills and reaps a child not waited for, so that none
// outlives its test.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body,
                       const std::optional<RunAs>& user = std::nullopt);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the end, killing the child once timeoutSeconds have passed: its
  // exit code, -1 when it did not exit normally (or was not started).
  int Wait(int timeoutSeconds = 300);

 private:
  pid_t pid_ = -1;
};

// Runs body in a forked child (a ForkedChild) and answers the child's exit code:
// body's result, -1 when the child did not exit normally or was killed after
// 300 s. With asUser the child first drops to that user (its group the same
// number, no supplementary groups); 100 when it cannot.
int ExitCodeInChild(const std::function<int()>& body, std::optional<uid_t> asUser = std::nullopt);
// The same as a user with its groups and umask.
int ExitCodeInChild(const std::function<int()>& body, const RunAs& user);

// The text without the line ends at its end.
std::string WithoutLineEnds(std::string text);

}  // namespace halvern::test
