// A child program for the tests of processes, pipes, mutexes, atoms and windows
// across processes. One command per run; answers on standard output.
//
//   argv ARGS...            each argument as "<length>:<bytes>\n"
//   cmdline                 GetCommandLineA()
//   shown ARGS...           /proc/self/cmdline as it is, what every user sees
//   environ ARGS...         /proc/self/environ as it is, what the same user sees
//   fds                     the open descriptors, then where 0, 1 and 2 lead
//   print N                 N bytes of a-z
//   sleep MS                waits, then prints "slept"
//   exit CODE               ends with that code
//   mutex NAME              CreateMutexA(NAME, owned): "created" or "exists",
//                           then holds it until standard input ends
//   atom-add NAME | atom-name N | atom-delete N
//   window CLASS CAPTION    registers a window, prints "hwnd <hex>", then one
//                           line per message posted to it until input ends
//   find CLASS CAPTION      the handle FindWindowA gives, in hex
//   post HWND MSG W COUNT   posts COUNT messages (wParam W, W+1, ...)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "halvern/window_table.h"

namespace {

void Out(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void WaitForInputEnd() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

std::string Hex(uintptr_t value) {
  char text[32];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "argv") {
    for (int i = 2; i < argc; ++i) Out(std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n");
  } else if (command == "cmdline") {
    Out(GetCommandLineA());
  } else if (command == "shown" || command == "environ") {
    int fd = open(command == "shown" ? "/proc/self/cmdline" : "/proc/self/environ",
                  O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
      Out(std::string(buffer, static_cast<size_t>(n)));
    if (fd >= 0) close(fd);
  } else if (command == "fds") {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    int own = dir ? dirfd(dir) : -1;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      list += std::string(e->d_name) + " ";
    }
    if (dir) closedir(dir);
    Out(list + "\n");
    for (int fd = 0; fd < 3; ++fd) {
      char target[512] = {};
      ssize_t n =
          readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      Out(std::string(n > 0 ? target : "?") + "\n");
    }
  } else if (command == "print" && argc == 3) {
    long n = atol(argv[2]);
    std::string text;
    for (long i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
  } else if (command == "sleep" && argc == 3) {
    usleep(static_cast<useconds_t>(atol(argv[2]) * 1000));
    Out("slept");
  } else if (command == "exit" && argc == 3) {
    return atoi(argv[2]);
  } else if (command == "mutex" && argc == 3) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, argv[2]);
    DWORD error = GetLastError();
    if (mutex == nullptr)
      Out("error " + std::to_string(error) + "\n");
    else
      Out(error == ERROR_ALREADY_EXISTS ? "exists\n" : "created\n");
    WaitForInputEnd();
    if (mutex) CloseHandle(mutex);
  } else if (command == "atom-add" && argc == 3) {
    ATOM atom = GlobalAddAtomA(argv[2]);
    Out(atom ? Hex(atom) + "\n" : "error " + std::to_string(GetLastError()) + "\n");
  } else if (command == "atom-name" && argc == 3) {
    char name[256];
    UINT n =
        GlobalGetAtomNameA(static_cast<ATOM>(strtoul(argv[2], nullptr, 16)), name, sizeof name);
    Out(n ? std::string(name, n) + "\n" : "error " + std::to_string(GetLastError()) + "\n");
  } else if (command == "atom-delete" && argc == 3) {
    ATOM atom = static_cast<ATOM>(strtoul(argv[2], nullptr, 16));
    Out(GlobalDeleteAtom(atom) == 0 ? "deleted\n"
                                    : "error " + std::to_string(GetLastError()) + "\n");
  } else if (command == "window" && argc == 4) {
    HWND window =
        halvern::windows::RegisterWindow(argv[2], argv[3], [](UINT m, WPARAM w, LPARAM l) {
          Out(Hex(m) + " " + std::to_string(w) + " " + std::to_string(l) + "\n");
          return true;
        });
    Out("hwnd " + Hex(reinterpret_cast<uintptr_t>(window)) + "\n");
    WaitForInputEnd();
    halvern::windows::UnregisterWindow(window);
  } else if (command == "find" && argc == 4) {
    Out(Hex(reinterpret_cast<uintptr_t>(FindWindowA(argv[2], argv[3]))) + "\n");
  } else if (command == "post" && argc == 6) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(argv[2], nullptr, 16)));
    UINT message = static_cast<UINT>(strtoul(argv[3], nullptr, 16));
    long w = atol(argv[4]);
    long count = atol(argv[5]);
    for (long i = 0; i < count; ++i) {
      if (!PostMessageA(window, message, static_cast<WPARAM>(w + i), -static_cast<LPARAM>(i))) {
        Out("error " + std::to_string(GetLastError()) + "\n");
        return 0;
      }
    }
    Out("ok\n");
  } else {
    return 2;
  }
  return 0;
}
