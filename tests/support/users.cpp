#include "halvern_test/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "halvern_test/process.h"
#include "halvern_test/scratch.h"

namespace halvern::test {
namespace {

constexpr char kGroup[] = "halvern";
constexpr char kLockPath[] = "/run/lock/halvern-test-users.lock";
// Past this a holder is stuck: the tests that hold the lock take seconds each.
constexpr int kLockWaitSeconds = 240;

// The lock's descriptor in this process, closed in every child right after a
// fork: an flock belongs to the open file description, so a forked child that
// kept it would hold the lock for as long as it lives.
std::atomic<int> heldLockFd{-1};

void CloseLockInChild() {
  const int fd = heldLockFd.exchange(-1);
  if (fd >= 0) close(fd);
}

std::string CommandLineOf(const std::string& pid) {
  std::string line = ReadFileText("/proc/" + pid + "/cmdline");
  for (char& c : line)
    if (c == '\0') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "?" : line;
}

// The processes that hold the lock (a descriptor of the lock file that carries
// it), with their command lines.
std::string LockHolders() {
  char resolved[PATH_MAX];
  const std::string lockFile = realpath(kLockPath, resolved) != nullptr ? resolved : kLockPath;
  std::string holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "unknown (no /proc)";
  while (dirent* process = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(process->d_name[0]))) continue;
    const std::string pid = process->d_name;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[PATH_MAX];
      ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (lockFile != target) continue;
      std::string info = ReadFileText("/proc/" + pid + "/fdinfo/" + fd->d_name);
      if (info.find("FLOCK") != std::string::npos) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (holds)
      holders += (holders.empty() ? "" : ", ") + ("pid " + pid + " (" + CommandLineOf(pid) + ")");
  }
  closedir(proc);
  return holders.empty() ? "no process found" : holders;
}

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
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, CloseLockInChild); });
  lockFd_ = open(kLockPath, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    error_ = std::string("cannot open ") + kLockPath + ": " + strerror(errno);
    return;
  }
  // A bounded wait: a holder that never lets go fails this test with its name
  // rather than hanging every test after it.
  for (int waited = 0; flock(lockFd_, LOCK_EX | LOCK_NB) != 0; ++waited) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = std::string("cannot take ") + kLockPath + ": " + strerror(errno);
      return;
    }
    if (waited == kLockWaitSeconds * 10) {
      failed_ = true;
      error_ = std::string("gave up after ") + std::to_string(kLockWaitSeconds) +
               " s waiting for " + kLockPath + ", held by " + LockHolders();
      return;
    }
    usleep(100 * 1000);
  }
  heldLockFd = lockFd_;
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
  if (lockFd_ >= 0) {
    heldLockFd = -1;
    close(lockFd_);
  }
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
  RunAs as;
  as.uid = user.uid();
  as.gid = user.gid();
  mode_t mask = umask(0);
  umask(mask);
  as.umask = mask;
  return ExitCodeInChild([body, context] { return body(context); }, as);
}

StagedPrograms::StagedPrograms(const std::vector<std::string>& programs,
                               const std::string& parent) {
  namespace fs = std::filesystem;
  if (parent.empty()) {
    directory_ = MakeScratchDirectory("halvern-programs-");
  } else {
    std::string pattern = parent + "/halvern-programs-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  if (directory_.empty()) {
    error_ = "cannot make a directory for the programs";
    return;
  }
  std::error_code error;
  fs::permissions(directory_, fs::perms(0755), error);
  if (error) {
    error_ = "cannot open " + directory_ + " to other users: " + error.message();
    return;
  }
  // Other users must be able to reach the copies and run them.
  for (fs::path up = directory_; up.has_relative_path(); up = up.parent_path()) {
    struct stat st {};
    if (stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      error_ = "other users cannot enter " + up.string() + ", where the programs would be staged";
      return;
    }
  }
  struct statvfs volume {};
  if (statvfs(directory_.c_str(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0) {
    error_ =
        directory_ + " lies on a file system mounted noexec: other users cannot run programs there";
    return;
  }
  for (const std::string& program : programs) {
    const fs::path from(program);
    std::vector<fs::path> files{from};
    for (const fs::directory_entry& entry : fs::directory_iterator(from.parent_path(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)
        files.push_back(entry.path());
    }
    if (error) {
      error_ = "cannot list " + from.parent_path().string() + ": " + error.message();
      return;
    }
    for (const fs::path& file : files) {
      const fs::path to = fs::path(directory_) / file.filename();
      if (fs::exists(to)) continue;
      if (!fs::copy_file(file, to, error) || error) {
        error_ = "cannot copy " + file.string() + " to " + directory_ + ": " + error.message();
        return;
      }
      fs::permissions(to, fs::perms(0755), error);
    }
  }
}

StagedPrograms::~StagedPrograms() { RemoveTree(directory_); }

std::string StagedPrograms::Path(const std::string& program) const {
  return directory_ + "/" + std::filesystem::path(program).filename().string();
}

}  // namespace halvern::test
