#pragma once
// The host's device file system without the kernel: linking this takes the
// place of libfuse's fuse_new, which keeps the file system's operations instead
// of creating a session (so the file system's Mount stops there), and of
// fuse_get_context, which answers the file system as the caller's context.
// The handlers can then be called directly, as FUSE calls them.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

namespace halvern::test {

// The operations the last fuse_new was given (all null before it).
const fuse_operations& FuseOperations();
// Forgets them, so that a test sees the next fuse_new give them.
void ForgetFuseOperations();
// The context fuse_get_context answers; its private data is the file system's.
const fuse_context& FuseContext();

}  // namespace halvern::test
