// Starts like the application (the unit binds at start) and prints which
// binding it got and its answers for each directory on the command line:
// "ex" or "fallback", then "<free> <total>" per directory.
#include <cstdio>

#include "DiskSpaceKludge.h"

int main(int argc, char** argv) {
  const char* bound = GetDiskFreeSpaceExProc == &GetDiskFreeSpaceExFallback ? "fallback"
                      : GetDiskFreeSpaceExProc == &GetDiskFreeSpaceExA      ? "ex"
                                                                            : "other";
  std::printf("%s\n", bound);
  for (int i = 1; i < argc; ++i)
    std::printf("%lld %lld\n", static_cast<long long>(GetDriveFreeBytes(argv[i])),
                static_cast<long long>(GetDriveTotalBytes(argv[i])));
  return 0;
}
