// A console program for the tool client's tests. Built under its own name it
// takes one command:
//   print N      N bytes of a-z
//   nulat N      N bytes of a-z, then "x", a NUL and "y"
//   high         a status-like line with bytes above 127
//   sleep MS     waits, then prints "slept"
// Built as "Varnock" (in a directory of its own) it stands in for the disk
// control tool and prints the command line it was started with, then each
// argument as "<length>:<bytes>" on a line of its own.
#include <unistd.h>
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

std::string Pattern(long n) {
  std::string text;
  for (long i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string name = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  name = name.substr(name.find_last_of('/') + 1);
  if (name == "Varnock") {
    std::string reply = std::string(GetCommandLineA()) + "\n";
    for (int i = 1; i < argc; ++i) reply += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
    Out(reply);
    return 0;
  }
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "print" && argc == 3) {
    Out(Pattern(atol(argv[2])));
  } else if (command == "nulat" && argc == 3) {
    Out(Pattern(atol(argv[2])) + std::string("x\0y", 3));
  } else if (command == "high") {
    Out("X: \\??\\/home/j\xc3\xb6rg/d\xc3\xa9j\xc3\xa0.img Size: 1048576 bytes\r\nOK 0");
  } else if (command == "sleep" && argc == 3) {
    usleep(static_cast<useconds_t>(atol(argv[2]) * 1000));
    Out("slept");
  } else {
    return 2;
  }
  return 0;
}
