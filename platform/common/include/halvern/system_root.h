#pragma once
// Where the machine state lives. HALVERN_ROOT moves all of it under one directory
// (tests run on private roots side by side); without it the registry lies under
// /var/lib/halvern and the runtime state (socket, dev/, drives/) under /run/halvern.
#include <string>

namespace halvern {

std::string RegistryDirectory();  // <root>/registry or /var/lib/halvern/registry
std::string RuntimeDirectory();   // <root> or /run/halvern
std::string SocketPath();         // <runtime>/halvern.sock
std::string DeviceDirectory();    // <runtime>/dev
std::string DrivesDirectory();    // <runtime>/drives
// The desktop's autostart entries for every user: <root>/etc/xdg/autostart or
// /etc/xdg/autostart.
std::string AutostartDirectory();

}  // namespace halvern
