#include "tool_fixture.h"

#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>

namespace varnock_test {

void ToolTest::PrepareRoot() {
  images_ = root + "/images";
  ASSERT_EQ(mkdir(images_.c_str(), 0755), 0);
  // The layer's calls made by this test process log to the same file.
  setenv("HALVERN_EVENTLOG", EventLog().c_str(), 1);
}

ToolOptions ToolTest::Options() const {
  ToolOptions options;
  options.environment = {{"HALVERN_ROOT", root}, {"HALVERN_EVENTLOG", EventLog()}};
  return options;
}

std::vector<std::string> ToolTest::WithHandshake(const std::vector<std::string>& command) {
  const std::string challenge = std::to_string(std::rand());
  std::vector<std::string> arguments{challenge, AnswerFor(challenge)};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

ToolResult ToolTest::Command(const std::vector<std::string>& command) {
  ToolResult result = RunTool(WithHandshake(command), Options());
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  return result;
}

ToolResult ToolTest::Mount(int device, const std::string& path, long long sizeInMiB, char letter,
                           const std::string& key) {
  return Command({"Mount", std::to_string(device), path, std::to_string(path.size()),
                  std::to_string(sizeInMiB), std::string(1, letter), key});
}

std::string ToolTest::StatusLine(char letter, const std::string& path, unsigned long long bytes) {
  return std::string(1, letter) + ": \\??\\" + path + " Size: " + std::to_string(bytes) +
         " bytes\r\n";
}

bool ToolTest::LetterBound(char letter) const {
  char upper = static_cast<char>(letter & ~0x20);
  if (upper >= 'A' && upper <= 'Z') return (GetLogicalDrives() >> (upper - 'A')) & 1u;
  // A name that is no drive letter: bound when its volume path opens.
  char volumePath[] = "\\\\.\\ :";
  volumePath[4] = letter;
  HANDLE volume = CreateFileA(volumePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return false;
  CloseHandle(volume);
  return true;
}

}  // namespace varnock_test
