#pragma once
// The host's one error type: an outcome that is either fine or carries a message
// naming the operation and the object, and the Win32 error a client is told.
#include <cstdint>
#include <string>
#include <utility>

#include "halvern/codes.h"

namespace halvern::host {

class [[nodiscard]] Outcome {
 public:
  static Outcome Ok() { return Outcome(); }
  static Outcome Fail(uint32_t win32Error, std::string message) {
    Outcome o;
    o.error_ = win32Error == kErrorSuccess ? kErrorGenFailure : win32Error;
    o.message_ = std::move(message);
    return o;
  }
  bool ok() const { return error_ == 0; }
  uint32_t error() const { return error_; }
  const std::string& message() const { return message_; }

 private:
  uint32_t error_ = 0;
  std::string message_;
};

// "operation: strerror(errno)".
std::string ErrnoText(const std::string& what, int error);

}  // namespace halvern::host
