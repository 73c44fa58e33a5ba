#include "halvern_test/fuse_capture.h"

#include <algorithm>
#include <cstring>

namespace {
fuse_operations operations;
fuse_context context;
}  // namespace

extern "C" struct fuse* fuse_new(struct fuse_args*, const struct fuse_operations* op, size_t size,
                                 void* privateData) {
  // Copies the smaller of the caller's table size and this build's table size.
  memcpy(&operations, op, std::min(size, sizeof operations));
  context.private_data = privateData;
  return nullptr;
}

extern "C" struct fuse_context* fuse_get_context(void) { return &context; }

namespace halvern::test {

const fuse_operations& FuseOperations() { return operations; }
void ForgetFuseOperations() {
  operations = {};
  context = {};
}
const fuse_context& FuseContext() { return context; }

}  // namespace halvern::test
