/*
 * Runs a session probe whose standard input and output are pipes held by the test, and reads its
 * answers. Start makes both pipes close-on-exec, builds argv from copies of the arguments, and
 * gives ForkedChild a function that moves the pipe ends onto 0 and 1 before exec. The parent then
 * closes the child's ends and keeps in_ for writing and out_ for reading. ReadLine and ReadAll
 * share buffered_, so bytes that one call reads past a line end are returned by the next call.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

namespace session_test {

std::string ProbePath() {
  char path[PATH_MAX];
  // readlink does not write a terminator, so one byte is kept free for the '\0'. On failure the
  // bare name is returned, and execv is then given that relative path.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "session_probe";
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.find_last_of('/')) + "/session_probe";
}

Child::Child(const std::vector<std::string>& arguments) {
  Start(arguments, std::nullopt, ProbePath());
}

Child::Child(const std::vector<std::string>& arguments, uid_t asUser, const std::string& probe) {
  Start(arguments, asUser, probe);
}

void Child::Start(const std::vector<std::string>& arguments, std::optional<uid_t> asUser,
                  std::string program) {
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  argv.push_back(program.data());
  // argv points into program and these copies, so both must stay alive until the exec inside
  // child_.emplace.
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::optional<halvern::test::RunAs> user;
  if (asUser) {
    // Its group the same number, no supplementary groups, the test's umask.
    const mode_t mask = umask(0);
    umask(mask);
    user = halvern::test::RunAs{*asUser, *asUser, {}, mask};
  }
  child_.emplace(
      [&] {
        // Only async-signal-safe calls from here to exec.
        if (dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0) return 101;
        execv(program.c_str(), argv.data());
        return 102;
      },
      user);
  // Closing the child's ends here lets out_ see end of output once the child exits, and lets the
  // child see end of input after CloseInput.
  close(input[0]);
  close(output[1]);
  in_ = input[1];
  out_ = output[0];
  if (!child_->started()) throw std::runtime_error("fork");
}

Child::~Child() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // child_ kills and reaps a child still running.
}

std::string Child::ReadLine(int timeoutMs) {
  for (;;) {
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    struct pollfd entry {
      out_, POLLIN, 0
    };
    int r = poll(&entry, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // A zero from poll is the timeout; any other poll error is also reported as "<timeout>".
    if (r <= 0) return "<timeout>";
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      // A last line with no line end is returned whole; "<end>" comes only once nothing is left.
      if (buffered_.empty()) return "<end>";
      std::string rest = buffered_;
      buffered_.clear();
      return rest;
    }
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

std::string Child::ReadAll(int timeoutMs) {
  for (;;) {
    struct pollfd entry {
      out_, POLLIN, 0
    };
    int r = poll(&entry, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // On a timeout, the output read so far is kept and comes before "<timeout>".
    if (r <= 0) return buffered_ + "<timeout>";
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      std::string all = buffered_;
      buffered_.clear();
      return all;
    }
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  // Set to -1 so that the destructor does not close the descriptor a second time.
  in_ = -1;
}

void Child::Kill(int signal) {
  if (child_ && child_->pid() > 0) kill(child_->pid(), signal);
}

int Child::Wait() { return child_ ? child_->Wait() : -1; }

}  // namespace session_test
