#pragma once
// Ordinary users for a test: made with useradd when the test starts, members of
// the group halvern (made too when it is missing), and removed with userdel when
// it ends, whether it passed or failed. The group goes again when this made it.
// Test users of several processes are made one set at a time (a lock file).
#include <sys/types.h>

#include <string>
#include <vector>

namespace halvern_test {

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, halvern among them
};

// Why test users cannot be made here, or "" when they can (root, useradd).
std::string TestUsersUnavailable();

class TestUsers {
 public:
  explicit TestUsers(int count);
  ~TestUsers();
  TestUsers(const TestUsers&) = delete;
  TestUsers& operator=(const TestUsers&) = delete;

  // "" when every user was made, else what failed.
  const std::string& error() const { return error_; }
  const TestUser& operator[](size_t i) const { return users_.at(i); }
  size_t size() const { return users_.size(); }

 private:
  std::vector<TestUser> users_;
  bool madeGroup_ = false;
  int lockFd_ = -1;
  std::string error_;
};

}  // namespace halvern_test
