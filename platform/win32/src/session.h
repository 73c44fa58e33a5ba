#pragma once
// The user's session directory: where the objects that the processes of one
// user share (named mutexes, global atoms, the sockets of processes with
// windows) live. It is /tmp/halvern-<uid>, made by the user with mode 0700 and
// refused when anybody else owns it or it is open to others. When HALVERN_ROOT
// names a private system root, the session is "session-<uid>" inside that root
// (when the user owns it and nobody else may write there) or else a
// subdirectory of /tmp/halvern-<uid> named after the root, so that tests on
// private roots share nothing. The same path for every process of
// the user, whatever its environment, so that they all meet there.
#include <string>

namespace halvern::win32 {

// A descriptor of the directory (opened once, kept for the process's life,
// close-on-exec) and its path; -1 and the Win32 error when it cannot be used.
// While it is open the process holds a shared lock on it, which keeps
// systemd-tmpfiles from clearing it away.
int SessionDirectory(std::string* path, unsigned long* error);

}  // namespace halvern::win32
