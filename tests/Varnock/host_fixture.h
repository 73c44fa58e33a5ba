#pragma once
// A halvern host on a private root for one end-to-end test: started in SetUp,
// stopped in TearDown with every mount of its root taken down, so a test that
// fails midway leaves nothing behind. Skips where the host cannot run.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "halvern_test/host_harness.h"
#include "tool_runner.h"

namespace varnock_test {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the tool with a valid handshake in front of the command's arguments.
  ToolResult Command(const std::vector<std::string>& command);
  // Starts the tool with a valid handshake, for a test that watches it run.
  ToolOptions Options() const;
  static std::vector<std::string> WithHandshake(const std::vector<std::string>& command);

  // "Mount" of a new image of sizeInMiB at path on letter through device.
  ToolResult Mount(int device, const std::string& path, long long sizeInMiB, char letter,
                   const std::string& key = DefaultKey());
  static std::string DefaultKey() { return "0123456789abcdef0123456789abcdef"; }

  // The status line the tool prints for an image it mounted.
  static std::string StatusLine(char letter, const std::string& path, unsigned long long bytes);

  bool LetterBound(char letter) const;
  std::vector<Event> Events() const { return ReadEvents(EventLog()); }
  std::string ImagePath(const std::string& name) const { return images_ + "/" + name; }
  const std::string& RootPath() const { return harness_->root(); }
  pid_t HostPid() const { return harness_->host(); }

 private:
  std::string EventLog() const { return RootPath() + "/events.log"; }

  std::optional<halvern_test::HostHarness> harness_;
  std::string images_;
};

}  // namespace varnock_test
