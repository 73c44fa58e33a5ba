/*
 * Starts the tool under test by putting its path before the caller's arguments, either as a
 * tracked child or run to its end, and derives a handshake answer as the hex MD5 of a challenge.
 */
#include "tool_runner.h"

#include "Md5.h"

namespace varnock_test {
namespace {

// Callers pass no program name; for example, {"Status", "X"} becomes {ToolPath(), "Status", "X"}.
std::vector<std::string> WithTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{ToolPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

const char* ToolPath() { return VARNOCK_PATH; }

RunningTool::RunningTool(const std::vector<std::string>& arguments, const ToolOptions& options)
    : RunningProcess(WithTool(arguments), options) {}

ToolResult RunTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  return halvern::test::RunProcess(WithTool(arguments), options);
}

std::string AnswerFor(const std::string& challenge) {
  Md5Digest digest;
  Md5OfText(challenge.data(), static_cast<std::uint32_t>(challenge.size()), &digest);
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  // The hex buffer has no terminator, so the string takes exactly Md5HexLength characters.
  return std::string(hex, Md5HexLength);
}

}  // namespace varnock_test
