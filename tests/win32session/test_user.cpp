/*
 * Creates a system account named after the process id for a session test. The destructor deletes
 * it again, together with its /tmp/halvern-<uid> directory.
 */
#include "test_user.h"

#include <pwd.h>
#include <unistd.h>

#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace session_test {

TestUser::TestUser() {
  if (geteuid() != 0) {
    why_ = "a second user needs root";
    return;
  }
  name_ = "halvs" + std::to_string(getpid());
  auto made = halvern_test::RunProcess({"/usr/sbin/useradd", "--system", "--no-create-home",
                                        "--shell", "/usr/sbin/nologin", "--user-group", name_});
  if (made.exitCode != 0) {
    why_ = "useradd failed: " + made.err;
    // Clearing the name stops the destructor from running userdel for an account that was never
    // made.
    name_.clear();
    return;
  }
  struct passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) {
    why_ = "the new user is not known";
    // The name stays set, so the destructor still deletes the account. uid_ stays 0, so no
    // directory is removed.
    return;
  }
  uid_ = entry->pw_uid;
  ok_ = true;
}

TestUser::~TestUser() {
  if (name_.empty()) return;
  halvern_test::RunProcess({"/usr/sbin/userdel", name_});
  if (uid_ != 0) halvern_test::RemoveTree("/tmp/halvern-" + std::to_string(uid_));
}

}  // namespace session_test
