#pragma once
// Runs the real Varnock binary as a child process and collects what it prints.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace varnock_test {

struct ToolResult {
  std::string out;
  std::string err;
  int exitCode = -1;     // -1 when the tool did not exit normally
  bool timedOut = false;
};

struct ToolOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  unsigned long long addressSpaceLimit = 0;                     // RLIMIT_AS, 0: none
  int timeoutSeconds = 120;
};

// A started tool; Finish() collects its output and exit code (killing it once the
// time bound has passed). The destructor kills and reaps a tool not finished.
class RunningTool {
 public:
  RunningTool(const std::vector<std::string>& arguments, const ToolOptions& options);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  ToolResult Finish();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int timeoutSeconds_;
};

// Runs the tool with the arguments (without the program name) to its end.
ToolResult RunTool(const std::vector<std::string>& arguments, const ToolOptions& options = {});

// The handshake's first two arguments for a challenge: the challenge and the
// lower-case hex MD5 digest of its bytes, computed with the md5 unit.
std::string AnswerFor(const std::string& challenge);

// The Varnock binary under test.
const char* ToolPath();

}  // namespace varnock_test
