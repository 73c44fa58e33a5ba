#pragma once
// A second user for a test (the test support's users), removed with its session
// directory when the test ends, also when it fails. Needs root.
#include <sys/types.h>

#include <memory>
#include <string>

#include "halvern_test/users.h"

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
  std::unique_ptr<halvern_test::TestUsers> users_;
  uid_t uid_ = 0;
  bool ok_ = false;
  std::string why_;
};

}  // namespace session_test
