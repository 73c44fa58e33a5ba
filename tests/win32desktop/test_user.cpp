#include "test_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "halvern_test/process.h"

namespace halvern::test {

TestUser::TestUser() {
  if (geteuid() != 0) {
    why_ = "making a user needs root";
    return;
  }
  std::random_device random;
  name_ = "hvt" + std::to_string(getpid()) + "x" + std::to_string(random() % 100000);
  halvern_test::ProcessResult made =
      halvern_test::RunProcess({"useradd", "--system", "--no-create-home", "--shell",
                                "/usr/sbin/nologin", "--user-group", name_});
  if (made.exitCode != 0) {
    why_ = "useradd " + name_ + " failed: " + made.err;
    name_.clear();
    return;
  }
  struct passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) {
    why_ = "the new user " + name_ + " is not found";
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

TestUser::~TestUser() {
  if (name_.empty()) return;
  halvern_test::ProcessResult removed = halvern_test::RunProcess({"userdel", name_});
  if (removed.exitCode != 0)
    fprintf(stderr, "cannot remove the test user %s: %s\n", name_.c_str(), removed.err.c_str());
}

int ExitCodeAs(const TestUser& user, int (*body)(void*), void* context) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
      _exit(100);
    _exit(body(context));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvern::test
