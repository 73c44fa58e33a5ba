/*
 * Derives the platform's directories and socket path from HALVERN_ROOT when it is set and
 * non-empty, otherwise from fixed system locations; with a root set, the registry and autostart
 * directories lie below it and the runtime files directly in it.
 */
#include "halvern/system_root.h"

#include <cstdlib>

namespace halvern {
namespace {

const char* RootOverride() {
  const char* root = std::getenv("HALVERN_ROOT");
  // An empty HALVERN_ROOT counts as unset.
  return (root != nullptr && root[0] != '\0') ? root : nullptr;
}

}  // namespace

std::string RegistryDirectory() {
  if (const char* root = RootOverride()) return std::string(root) + "/registry";
  return "/var/lib/halvern/registry";
}

std::string RuntimeDirectory() {
  if (const char* root = RootOverride()) return root;
  return "/run/halvern";
}

std::string SocketPath() { return RuntimeDirectory() + "/halvern.sock"; }
std::string DeviceDirectory() { return RuntimeDirectory() + "/dev"; }
std::string DrivesDirectory() { return RuntimeDirectory() + "/drives"; }

std::string AutostartDirectory() {
  if (const char* root = RootOverride()) return std::string(root) + "/etc/xdg/autostart";
  return "/etc/xdg/autostart";
}

}  // namespace halvern
