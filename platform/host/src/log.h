#pragma once
// The host's log: standard error, one line per entry with its level. Debug
// entries (driver DbgPrint output among them) appear only when asked for.
#include <string>

namespace halvern::host {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace halvern::host

#define HLOG_DEBUG(...) ::halvern::host::Log(::halvern::host::LogLevel::kDebug, __VA_ARGS__)
#define HLOG_INFO(...) ::halvern::host::Log(::halvern::host::LogLevel::kInfo, __VA_ARGS__)
#define HLOG_WARN(...) ::halvern::host::Log(::halvern::host::LogLevel::kWarning, __VA_ARGS__)
#define HLOG_ERROR(...) ::halvern::host::Log(::halvern::host::LogLevel::kError, __VA_ARGS__)
