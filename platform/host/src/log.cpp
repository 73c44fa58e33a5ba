#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace halvern::host {
namespace {
std::atomic<int> minimumLevel{static_cast<int>(LogLevel::kInfo)};
std::mutex writeLock;
const char* const kLevelNames[] = {"debug", "info", "warning", "error"};
}  // namespace

void SetLogLevel(LogLevel level) { minimumLevel = static_cast<int>(level); }
bool LogEnabled(LogLevel level) { return static_cast<int>(level) >= minimumLevel; }

void Log(LogLevel level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(writeLock);
  fprintf(stderr, "halvern: %s: %s\n", kLevelNames[static_cast<int>(level)], text);
}

}  // namespace halvern::host
