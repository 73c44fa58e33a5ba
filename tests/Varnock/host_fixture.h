#pragma once
// A halvern host on a private root for one end-to-end test: started in SetUp,
// stopped in TearDown with every mount of its root taken down, so a test that
// fails midway leaves nothing behind. Skips where the host cannot run.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "event_log.h"
#include "scratch_root.h"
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
  std::vector<Event> Events() const { return ReadEvents(root_.eventLog()); }
  std::string ImagePath(const std::string& name) const { return images_ + "/" + name; }
  const std::string& RootPath() const { return root_.path(); }
  pid_t HostPid() const { return host_; }

 private:
  void StopHost();

  ScratchRoot root_;
  std::string images_;
  pid_t host_ = -1;
};

}  // namespace varnock_test
