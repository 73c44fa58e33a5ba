/*
 * Prints a printf-style message and a newline to standard error, then aborts the process.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

namespace halvern_fuzz {

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

}  // namespace halvern_fuzz
