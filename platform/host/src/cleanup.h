#pragma once
// What a host that ended without its own clean-up (killed, crashed) leaves behind
// on its root: drives still mounted, loop devices over its device files, the
// device file system itself. Removed before a new host starts.
namespace halvern::host {

void RemoveStaleState();

// For a stop that cannot finish: what can go at once, with nothing waited on.
// The drives are detached, the device file system's connection is aborted (so
// that no thread waits on it any more), the loop devices go with their last
// user, and the socket is removed. The next start removes the rest.
void TakeDownWithoutWaiting();

}  // namespace halvern::host
