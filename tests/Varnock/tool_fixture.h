#pragma once
// The disk control tool run against the end-to-end tests' host: the tool's
// command lines with a valid handshake, an image folder in the host's root and
// the event log that the tool and the layer's calls of this process write.
#include <string>
#include <vector>

#include "event_log.h"
#include "halvern_test/host_test.h"
#include "tool_runner.h"

namespace varnock_test {

class ToolTest : public halvern::test::HostTest {
 protected:
  void PrepareRoot() override;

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
  std::string EventLog() const { return root + "/events.log"; }

 private:
  std::string images_;
};

}  // namespace varnock_test
