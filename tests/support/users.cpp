#include "halvern_test/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace halvern_test {
namespace {

constexpr char kGroup[] = "halvern";

// useradd and its kin refuse while another of them holds the account files'
// lock: tests of other processes may be making users at the same time.
ProcessResult RunAccountTool(const std::vector<std::string>& argv) {
  ProcessResult result;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ProcessOptions options;
    options.timeoutSeconds = 60;
    result = RunProcess(argv, options);
    if (result.exitCode != 1 && result.exitCode != 10)
      return result;  // 1, 10: cannot lock, try again
    usleep(200 * 1000);
  }
  return result;
}

}  // namespace

std::string TestUsersUnavailable() {
  if (geteuid() != 0) return "test users need root";
  if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/userdel", X_OK) != 0)
    return "test users need useradd and userdel";
  return "";
}

TestUsers::TestUsers(int count) {
  // One set of test users at a time on the machine: the group halvern is then
  // removed by the test that made it, never under another's users.
  lockFd_ = open("/run/lock/halvern-test-users.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) {
    error_ = "cannot take /run/lock/halvern-test-users.lock";
    return;
  }
  if (getgrnam(kGroup) == nullptr) {
    ProcessResult made = RunAccountTool({"/usr/sbin/groupadd", "--system", kGroup});
    if (made.exitCode == 0)
      madeGroup_ = true;
    else if (getgrnam(kGroup) == nullptr) {
      error_ = "groupadd halvern: " + made.err;
      return;
    }
  }
  for (int i = 0; i < count; ++i) {
    TestUser user;
    user.name = "hvt" + std::to_string(getpid()) + static_cast<char>('a' + i);
    ProcessResult made =
        RunAccountTool({"/usr/sbin/useradd", "--no-create-home", "--no-user-group", "--shell",
                        "/usr/sbin/nologin", "--groups", kGroup, user.name});
    passwd* entry = getpwnam(user.name.c_str());
    if (made.exitCode != 0 || entry == nullptr) {
      error_ = "useradd " + user.name + ": " + made.err;
      return;
    }
    users_.push_back(user);  // removed in the destructor from here on
    TestUser& added = users_.back();
    added.uid = entry->pw_uid;
    added.gid = entry->pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(added.name.c_str(), added.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      getgrouplist(added.name.c_str(), added.gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n));
    added.groups = groups;
  }
}

TestUsers::~TestUsers() {
  for (const TestUser& user : users_) {
    ProcessResult removed = RunAccountTool({"/usr/sbin/userdel", user.name});
    if (removed.exitCode != 0)
      fprintf(stderr, "cannot remove the test user %s: %s", user.name.c_str(), removed.err.c_str());
  }
  if (madeGroup_) {
    ProcessResult removed = RunAccountTool({"/usr/sbin/groupdel", kGroup});
    if (removed.exitCode != 0)
      fprintf(stderr, "cannot remove the group %s: %s", kGroup, removed.err.c_str());
  }
  if (lockFd_ >= 0) close(lockFd_);
}

ScopedUser::ScopedUser() {
  why_ = TestUsersUnavailable();
  if (!why_.empty()) return;
  users_ = std::make_unique<TestUsers>(1);
  if (!users_->error().empty()) {
    why_ = users_->error();
    return;
  }
  const TestUser& user = (*users_)[0];
  name_ = user.name;
  uid_ = user.uid;
  gid_ = user.gid;
}

ScopedUser::~ScopedUser() {
  if (!ok()) return;
  // The user has no home: the session directories it may have left are in
  // /tmp, "halvern-<uid>" or, when that name was taken, "halvern-<uid>.XXXXXX".
  const std::string plain = "halvern-" + std::to_string(uid_);
  if (DIR* dir = opendir("/tmp")) {
    std::vector<std::string> left;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == plain || name.rfind(plain + ".", 0) == 0) left.push_back("/tmp/" + name);
    }
    closedir(dir);
    for (const std::string& path : left) RemoveTree(path);
  }
}

int ExitCodeAs(const ScopedUser& user, int (*body)(void*), void* context) {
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

}  // namespace halvern_test
