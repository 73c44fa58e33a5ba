#pragma once
// Runs the real Varnock binary as a child process and collects what it prints.
#include <string>
#include <vector>

#include "halvern_test/process.h"

namespace varnock_test {

using ToolResult = halvern::test::ProcessResult;
using ToolOptions = halvern::test::ProcessOptions;

// A started tool; Finish() collects its output and exit code (killing it once the
// time bound has passed). The destructor kills and reaps a tool not finished.
class RunningTool : public halvern::test::RunningProcess {
 public:
  RunningTool(const std::vector<std::string>& arguments, const ToolOptions& options);
};

// Runs the tool with the arguments (without the program name) to its end.
ToolResult RunTool(const std::vector<std::string>& arguments, const ToolOptions& options = {});

// The handshake's first two arguments for a challenge: the challenge and the
// lower-case hex MD5 digest of its bytes, computed with the md5 unit.
std::string AnswerFor(const std::string& challenge);

// The Varnock binary under test.
const char* ToolPath();

}  // namespace varnock_test
