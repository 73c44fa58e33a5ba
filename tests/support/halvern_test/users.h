#pragma once
// Ordinary users for a test: made with useradd when the test starts, members of
// the group halvern (made too when it is missing), and removed with userdel when
// it ends, whether it passed or failed. The group goes again when this made it.
// Test users of several processes are made one set at a time (a lock file).
// Test users cannot enter a build inside a private folder (a home folder of
// mode 0700): what they run is staged for them (StagedPrograms).
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace halvern::test {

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
  // The lock was not granted within its bound: a fault for the test, not a
  // reason to skip it (error() names the holders).
  bool failed() const { return failed_; }
  const TestUser& operator[](size_t i) const { return users_.at(i); }
  size_t size() const { return users_.size(); }

 private:
  std::vector<TestUser> users_;
  bool madeGroup_ = false;
  bool failed_ = false;
  int lockFd_ = -1;
  std::string error_;
};

// One user made for a test (without a home) and removed at its end, also when
// the test fails, with the session directories it may have left in /tmp.
class ScopedUser {
 public:
  ScopedUser();  // ok() is false when no account can be made (not root, no useradd)
  ~ScopedUser();
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;

  bool ok() const { return uid_ != static_cast<uid_t>(-1); }
  // Not ok() for a reason that fails the test (see TestUsers::failed()).
  bool failed() const { return users_ && users_->failed(); }
  const std::string& why() const { return why_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<TestUsers> users_;
  std::string name_;
  std::string why_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

// Runs body in a forked child as this user (its primary group, no supplementary
// groups); the child's exit code, 100 when it cannot become the user, -1 when
// it did not exit normally. The child dies with this process.
int ExitCodeAs(const ScopedUser& user, int (*body)(void*), void* context);

// Copies of programs, each with the libraries beside it (found through $ORIGIN),
// in a new directory that every user may enter and run programs from; removed
// with everything in it at the end. The directory is made in the temporary
// directory, or in `parent` when one is given (for a test that hides /tmp).
class StagedPrograms {
 public:
  explicit StagedPrograms(const std::vector<std::string>& programs, const std::string& parent = "");
  ~StagedPrograms();
  StagedPrograms(const StagedPrograms&) = delete;
  StagedPrograms& operator=(const StagedPrograms&) = delete;

  // "" when the programs were staged, else why other users cannot run them here.
  const std::string& error() const { return error_; }
  // The copy of a program given by its path.
  std::string Path(const std::string& program) const;

 private:
  std::string directory_;
  std::string error_;
};

}  // namespace halvern::test
