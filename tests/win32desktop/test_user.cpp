/*
 * Takes one account from halvern_test::TestUsers for the desktop TestUser, and runs code in a
 * forked child under that account's ids.
 */
#include "test_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::test {

TestUser::TestUser() {
  // A non-empty reason from either check leaves uid_ at -1, so ok() reports false.
  why_ = halvern_test::TestUsersUnavailable();
  if (!why_.empty()) return;
  users_ = std::make_unique<halvern_test::TestUsers>(1);
  if (!users_->error().empty()) {
    why_ = users_->error();
    return;
  }
  const halvern_test::TestUser& user = (*users_)[0];
  name_ = user.name;
  uid_ = user.uid;
  gid_ = user.gid;
}

TestUser::~TestUser() = default;

int ExitCodeAs(const TestUser& user, int (*body)(void*), void* context) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Groups are dropped and the gid is set before setuid, because once the uid changes the child
    // may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
      _exit(100);
    // _exit skips the parent's atexit handlers and stdio flushing, which the child inherited.
    _exit(body(context));
  }
  int status = 0;
  // Retries until waitpid succeeds. A child ended by a signal gives -1.
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvern::test
