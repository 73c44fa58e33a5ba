// Processes and anonymous pipes: CreatePipe, CreateProcessA, waiting for a
// process and its exit code, GetCommandLineA and the programs' entry.
//
// A child is started with posix_spawn from a resolved program path. Its argv
// holds the program word alone: every user can read a process's argv
// (/proc/<pid>/cmdline), so the whole line reaches the child in a variable of
// its environment, which only its own user can read (/proc/<pid>/environ). Its
// standard descriptors are the handles the caller passes, every other
// descriptor is closed in it. The process handle keeps a pidfd, so a wait is a
// poll with a time-out and never reaps anybody else's child. The child is
// reaped once it is seen to have ended, or, when its handles are closed before,
// by a thread that waits for it, so it never lingers as a zombie.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "halvern/program_entry.h"
#include "handles.h"

extern char** environ;

namespace halvern::win32 {
namespace {

constexpr char kCommandLineVariable[] = "HALVERN_COMMAND_LINE";

// ---- pipes ----

class PipeEnd : public DescriptorObject {
 public:
  explicit PipeEnd(int fd) : DescriptorObject(fd) {}
  ~PipeEnd() override { close(fd); }

  // The end of the pipe, once every writer is gone, is an error on Windows.
  BOOL Read(void* buffer, DWORD length, DWORD* done) override {
    DWORD got = 0;
    BOOL ok = DescriptorObject::Read(buffer, length, &got);
    if (done) *done = got;
    if (ok && length > 0 && got == 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    return ok;
  }

  // A write with no reader left fails with ERROR_NO_DATA instead of raising
  // SIGPIPE: the signal is held back for this thread and taken away again.
  BOOL Write(const void* buffer, DWORD length, DWORD* done) override {
    sigset_t pipeSignal, saved;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    BOOL ok = DescriptorObject::Write(buffer, length, done);
    DWORD error = GetLastError();
    if (!ok && error == ERROR_BROKEN_PIPE) {
      if (!sigismember(&pendingBefore, SIGPIPE)) {
        struct timespec zero {};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      error = ERROR_NO_DATA;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!ok) SetLastError(error);
    return ok;
  }
};

// ---- processes ----

// One child: shared by its process and thread handles.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildProcess() {
    if (Ended(0)) {
      if (pidfd_ >= 0) close(pidfd_);
      return;
    }
    // Still running: somebody must reap it when it ends.
    pid_t pid = pid_;
    int pidfd = pidfd_;
    try {
      std::thread([pid, pidfd] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) close(pidfd);
      }).detach();
    } catch (...) {
      // No thread to spare: the child stays a zombie until this process ends.
      if (pidfd >= 0) close(pidfd);
    }
  }

  // Waits up to `milliseconds` (INFINITE: for ever) for the end; true once ended.
  bool Ended(DWORD milliseconds) {
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (TryReap()) return true;
      int timeout = -1;
      if (milliseconds != INFINITE) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long passed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        long long left = static_cast<long long>(milliseconds) - passed;
        if (left <= 0) return false;
        timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      }
      if (pidfd_ < 0) {
        // No pidfd (the kernel refused one): look again in a little while.
        struct timespec step {
          0, 5 * 1000 * 1000
        };
        nanosleep(&step, nullptr);
        continue;
      }
      struct pollfd entry {
        pidfd_, POLLIN, 0
      };
      (void)poll(&entry, 1, timeout);  // readable, timed out or interrupted: the loop looks again
    }
  }

  DWORD ExitCode() {
    if (!Ended(0)) return STILL_ACTIVE;
    std::lock_guard<std::mutex> guard(lock_);
    return exitCode_;
  }

  pid_t pid() const { return pid_; }

 private:
  // Reaps the child when it has ended; true once it has been reaped.
  bool TryReap() {
    std::lock_guard<std::mutex> guard(lock_);
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do r = waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    if (r < 0) {
      exitCode_ = 0;  // reaped by somebody else; its code is lost
    } else if (WIFEXITED(status)) {
      exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      exitCode_ = 128 + static_cast<DWORD>(WTERMSIG(status));
    }
    return true;
  }

  const pid_t pid_;
  const int pidfd_;
  std::mutex lock_;
  bool reaped_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

class ProcessHandle : public HandleObject {
 public:
  explicit ProcessHandle(std::shared_ptr<ChildProcess> child) : child(std::move(child)) {}
  DWORD Wait(DWORD milliseconds) override {
    return child->Ended(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  const std::shared_ptr<ChildProcess> child;
};

// The child's first thread ends with the child here.
class ThreadHandle : public ProcessHandle {
 public:
  using ProcessHandle::ProcessHandle;
};

std::string OwnProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  std::string p(path);
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "" : p.substr(0, slash == 0 ? 1 : slash);
}

bool EndsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// The names a program may have on disk: as given, then with ".exe" taken away
// or added.
std::vector<std::string> Spellings(const std::string& name) {
  if (EndsWithExe(name)) return {name, name.substr(0, name.size() - 4)};
  return {name, name + ".exe"};
}

// Answers 0 when path is a program we may run, else the Win32 error.
DWORD Runnable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

// The program file for a program word; answers the Win32 error.
DWORD FindProgram(const std::string& word, bool search, std::string* found) {
  if (word.empty()) return ERROR_FILE_NOT_FOUND;
  DWORD error = ERROR_FILE_NOT_FOUND;
  if (!search || word.find_first_of("/\\") != std::string::npos) {
    std::string local;
    DWORD e = LocalPath(word.c_str(), &local);
    if (e != 0) return e;
    for (char& c : local)
      if (c == '\\') c = '/';
    for (const std::string& candidate : Spellings(local)) {
      DWORD e2 = Runnable(candidate);
      if (e2 == 0) {
        *found = candidate;
        return 0;
      }
      if (e2 != ERROR_FILE_NOT_FOUND) error = e2;
    }
    return error;
  }
  std::vector<std::string> directories;
  std::string own = OwnProgramDirectory();
  if (!own.empty()) directories.push_back(own);
  if (const char* path = std::getenv("PATH")) {
    std::string list(path);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      // An empty entry would mean the current directory: not searched.
      if (end > start) directories.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& directory : directories) {
    for (const std::string& name : Spellings(word)) {
      std::string candidate = directory + "/" + name;
      DWORD e = Runnable(candidate);
      if (e == 0) {
        *found = candidate;
        return 0;
      }
      if (e != ERROR_FILE_NOT_FOUND) error = e;
    }
  }
  return error;
}

// A Windows environment block ("A=1\0B=2\0\0") as a list.
std::vector<std::string> EnvironmentList(const void* block) {
  std::vector<std::string> list;
  if (block == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) list.emplace_back(*e);
  } else {
    for (const char* p = static_cast<const char*>(block); *p != '\0'; p += strlen(p) + 1)
      list.emplace_back(p);
  }
  const size_t prefix = sizeof kCommandLineVariable;  // with the '='
  std::vector<std::string> out;
  for (auto& entry : list)
    if (entry.compare(0, prefix, std::string(kCommandLineVariable) + "=") != 0)
      out.push_back(std::move(entry));
  return out;
}

// A descriptor for one of the child's standard devices: a fresh close-on-exec
// copy numbered 3 or above, so that putting the three in place cannot clobber
// one another; the null device when the handle is not passed on.
int StandardDescriptor(HANDLE handle, bool inherit, int nullDevice) {
  std::shared_ptr<HandleObject> object =
      inherit && handle != nullptr ? LookupHandle(handle) : nullptr;
  int source = object && object->inheritable ? object->Descriptor() : -1;
  if (source < 0) source = nullDevice;
  return fcntl(source, F_DUPFD_CLOEXEC, 3);
}

// ---- the command line of this process ----

std::once_flag commandLineOnce;
std::string commandLine;

// The line of a process started with these arguments: the creator's line when
// CreateProcessA started it (argv the program word alone, the word the line
// begins with), else the arguments quoted by the Windows rules.
void TakeCommandLine(const std::vector<std::string>& argv) {
  const char* given = std::getenv(kCommandLineVariable);
  if (given != nullptr && argv.size() == 1 && SplitCommandLine(given).front() == argv[0]) {
    commandLine = given;
    return;
  }
  for (size_t i = 0; i < argv.size(); ++i)
    commandLine += (i ? " " : "") + QuoteArgument(argv[i], i == 0);
}

// Takes the line's variable out of the environment. Unsetting alone leaves its
// bytes in the block the process started with, which /proc/<pid>/environ shows.
void WipeCommandLineVariable() {
  const size_t nameLength = sizeof kCommandLineVariable - 1;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, kCommandLineVariable, nameLength) == 0 && (*e)[nameLength] == '=')
      explicit_bzero(*e + nameLength + 1, strlen(*e + nameLength + 1));
  }
  unsetenv(kCommandLineVariable);
}

// The arguments as /proc/self/cmdline holds them, for a program that was not
// entered through RunProgramMain.
std::vector<std::string> ArgumentsFromProcessList() {
  std::vector<std::string> argv;
  std::string all;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    close(fd);
  }
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace
}  // namespace halvern::win32

using namespace halvern::win32;

extern "C" {

BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe,
                       LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize) {
  if (hReadPipe == nullptr || hWritePipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  // Only ever grown: a smaller request keeps the default (64 KiB). Growing may
  // be refused above the system's limit; the pipe then keeps what it has.
  int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  if (nSize > 0 && capacity >= 0 && nSize > static_cast<DWORD>(capacity) && nSize <= INT_MAX)
    (void)fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(nSize));
  bool inherit = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
  auto readEnd = std::make_shared<PipeEnd>(fds[0]);
  auto writeEnd = std::make_shared<PipeEnd>(fds[1]);
  readEnd->inheritable = inherit;
  writeEnd->inheritable = inherit;
  *hReadPipe = InsertHandle(readEnd);
  *hWritePipe = InsertHandle(writeEnd);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                           LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  // Debugging and a suspended start cannot be given here.
  const DWORD unsupported = 0x00000001 | 0x00000002 | 0x00000004;
  if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpStartupInfo == nullptr ||
      lpProcessInformation == nullptr || (dwCreationFlags & unsupported) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string line = lpCommandLine != nullptr ? lpCommandLine : "";
  std::vector<std::string> words = SplitCommandLine(line.c_str());
  if (line.empty() && lpApplicationName == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (line.empty()) {
    // The application name alone is the whole line.
    words = {lpApplicationName};
    line = QuoteArgument(lpApplicationName, true);
  }
  std::string program;
  DWORD error = lpApplicationName != nullptr ? FindProgram(lpApplicationName, false, &program)
                                             : FindProgram(words[0], true, &program);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  std::string directory;
  if (lpCurrentDirectory != nullptr) {
    error = LocalPath(lpCurrentDirectory, &directory);
    struct stat st {};
    if (error == 0 && (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      error = ERROR_DIRECTORY;
    if (error != 0) {
      SetLastError(error);
      return FALSE;
    }
  }

  std::vector<std::string> environment = EnvironmentList(lpEnvironment);
  environment.push_back(std::string(kCommandLineVariable) + "=" + line);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {words[0].data(), nullptr};

  int standard[3] = {-1, -1, -1};
  int nullDevice = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool useStandard = (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
  error = 0;
  if (useStandard) {
    nullDevice = open("/dev/null", O_RDWR | O_CLOEXEC);
    HANDLE given[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput,
                       lpStartupInfo->hStdError};
    for (int i = 0; i < 3 && error == 0; ++i) {
      standard[i] = StandardDescriptor(given[i], bInheritHandles != FALSE, nullDevice);
      if (standard[i] < 0)
        error = ErrorFromErrno(errno);
      else
        posix_spawn_file_actions_adddup2(&actions, standard[i], i);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  // The child starts with no signal blocked and the usual dispositions, whatever
  // this process has changed for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (error == 0) {
    int e = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (e != 0) error = ErrorFromErrno(e);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : standard)
    if (fd >= 0) close(fd);
  if (nullDevice >= 0) close(nullDevice);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto child = std::make_shared<ChildProcess>(pid, pidfd);
  lpProcessInformation->hProcess = InsertHandle(std::make_shared<ProcessHandle>(child));
  lpProcessInformation->hThread = InsertHandle(std::make_shared<ThreadHandle>(child));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId =
      static_cast<DWORD>(pid);  // the first thread's id is the process's
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto process = LookupHandleAs<ProcessHandle>(hProcess);
  if (!process || std::dynamic_pointer_cast<ThreadHandle>(process) || lpExitCode == nullptr) {
    SetLastError(lpExitCode == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpExitCode = process->child->ExitCode();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<HandleObject> object = LookupHandle(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(dwMilliseconds);
}

LPSTR WINAPI GetCommandLineA(void) {
  std::call_once(commandLineOnce, [] { TakeCommandLine(ArgumentsFromProcessList()); });
  return commandLine.data();
}

}  // extern "C"

namespace halvern::win32 {

int RunProgramMain(int argc, char** argv, char**, ProgramMain programMain) {
  std::vector<std::string> given;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) given.emplace_back(argv[i]);
  std::call_once(commandLineOnce, [&] { TakeCommandLine(given); });
  // The arguments are this process's own from here on: wiped where every user
  // reads them, and the line taken out of the environment that children started
  // otherwise would inherit.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) explicit_bzero(argv[i], strlen(argv[i]));
  WipeCommandLineVariable();
  // Kept to the very end, as the C runtime keeps its argv.
  static auto* words = new std::vector<std::string>(SplitCommandLine(GetCommandLineA()));
  static auto* arguments = new std::vector<char*>;
  for (std::string& word : *words) arguments->push_back(word.data());
  arguments->push_back(nullptr);
  return programMain(static_cast<int>(words->size()), arguments->data(), environ);
}

}  // namespace halvern::win32
