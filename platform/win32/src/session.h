#pragma once
// The user's session directory: where the objects that the processes of one
// user share (named mutexes, global atoms, the sockets of processes with
// windows) live. It is "halvern" in the first of these that is the user's own
// and writable by nobody else: the runtime directory $XDG_RUNTIME_DIR names,
// the login manager's /run/user/<uid>, ~/.cache (the home from the password
// database). Without any of them it is /tmp/halvern-<uid>, or, when another
// user has taken that name, /tmp/halvern-<uid>.XXXXXX (a name nobody can guess,
// found again by its owner and mode). Each is made by the user with mode 0700
// and refused when anybody else owns it or it is open to others. When
// HALVERN_ROOT names a private system root, the session is "session-<uid>"
// inside that root (when the user owns it and nobody else may write there) or
// else a subdirectory of the user's session directory named after the root,
// so that tests on private roots share nothing. A process that gets no session
// directory says why on standard error, once.
#include <string>

namespace halvern::win32 {

// A descriptor of the directory (opened once, kept for the process's life,
// close-on-exec) and its path; -1 and the Win32 error when it cannot be used.
// While it is open the process holds a shared lock on it, which keeps
// systemd-tmpfiles from clearing it away.
int SessionDirectory(std::string* path, unsigned long* error);

// The user's own directory above any system root's session (the same as
// SessionDirectory without HALVERN_ROOT); -1 when it cannot be used. For what
// must be unique among all the user's processes whatever their root.
int UserDirectory(std::string* path);

}  // namespace halvern::win32
