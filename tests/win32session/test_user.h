#pragma once
// A second user for a test: made with useradd when the test starts, removed
// with userdel (and its session directory with it) when it ends, also when the
// test fails. Needs root.
#include <sys/types.h>

#include <string>

namespace session_test {

class TestUser {
 public:
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  bool ok_ = false;
  std::string why_;
};

}  // namespace session_test
