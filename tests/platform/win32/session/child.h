#pragma once
// A probe process that the test talks to while it runs: its standard input and
// output are pipes of the test. Started as the test's user or, with asUser, as
// another user (its group the same number, no supplementary groups), who runs
// a copy of the probe the user can reach. It dies with the test program.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "halvern_test/process.h"

namespace session_test {

// The probe program beside the test program.
std::string ProbePath();

class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments);
  Child(const std::vector<std::string>& arguments, uid_t asUser, const std::string& probe);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line without its line end; "<timeout>" when none comes within the
  // time, "<end>" when the output has ended.
  std::string ReadLine(int timeoutMs = 20000);
  // Everything up to the end of the output.
  std::string ReadAll(int timeoutMs = 20000);
  // Ends the child's input: holders let go and end.
  void CloseInput();
  void Kill(int signal);
  // The exit code, -1 when it did not exit normally (or was reaped already).
  int Wait();

 private:
  void Start(const std::vector<std::string>& arguments, std::optional<uid_t> asUser,
             std::string program);

  std::optional<halvern::test::ForkedChild> child_;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace session_test
