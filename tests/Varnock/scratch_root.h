#pragma once
// A private system root for one test: an empty temporary directory, removed with
// everything in it at the end, and the event log the tool writes there.
#include <string>

#include "halvern_test/scratch.h"

namespace varnock_test {

class ScratchRoot : public halvern::test::ScratchDir {
 public:
  ScratchRoot() : ScratchDir("varnock-") {}

  std::string eventLog() const { return path() + "/events.log"; }
};

}  // namespace varnock_test
