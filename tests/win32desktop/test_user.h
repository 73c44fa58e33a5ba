#pragma once
// A user account made for one test and removed at its end, also when the test
// fails: a system account without a home or a login shell.
#include <sys/types.h>

#include <string>

namespace halvern::test {

class TestUser {
 public:
  TestUser();  // ok() is false when no account can be made (not root, no useradd)
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return uid_ != static_cast<uid_t>(-1); }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::string& why() const { return why_; }

 private:
  std::string name_;
  std::string why_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// Runs body in a forked child as this user (its primary group, no supplementary
// groups); the child's exit code, 100 when it cannot become the user.
int ExitCodeAs(const TestUser& user, int (*body)(void*), void* context);

}  // namespace halvern::test
