#pragma once
// What a host that ended without its own clean-up (killed, crashed) leaves behind
// on its root: drives still mounted, loop devices over its device files, the
// device file system itself. Removed before a new host starts.
namespace halvern::host {

void RemoveStaleState();

}  // namespace halvern::host
