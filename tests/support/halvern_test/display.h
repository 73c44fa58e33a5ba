#pragma once
// A virtual X display (Xvfb) for tests of windows and the notification area:
// started on a free display number, named in DISPLAY, and ended with the object
// (and with the test process, should that die first).
#include <sys/types.h>

#include <string>

namespace halvern::test {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // "" when the display runs, else why not.
  const std::string& problem() const { return problem_; }

 private:
  pid_t server_ = -1;
  std::string problem_;
};

}  // namespace halvern::test
