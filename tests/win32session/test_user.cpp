#include "test_user.h"

#include <unistd.h>

#include "halvern_test/scratch.h"

namespace session_test {

TestUser::TestUser() {
  why_ = halvern_test::TestUsersUnavailable();
  if (!why_.empty()) return;
  users_ = std::make_unique<halvern_test::TestUsers>(1);
  if (!users_->error().empty()) {
    why_ = users_->error();
    return;
  }
  uid_ = (*users_)[0].uid;
  ok_ = true;
}

TestUser::~TestUser() {
  if (uid_ != 0) halvern_test::RemoveTree("/tmp/halvern-" + std::to_string(uid_));
}

}  // namespace session_test
