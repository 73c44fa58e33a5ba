#pragma once
// A private system root for one test: an empty temporary directory, removed with
// everything in it at the end.
#include <string>

namespace varnock_test {

class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string eventLog() const { return path_ + "/events.log"; }

 private:
  std::string path_;
};

}  // namespace varnock_test
