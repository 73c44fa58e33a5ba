#include "platform_identity.h"

#include "halvern/registry_store.h"

namespace halvern::win32 {

uint32_t PlatformDword(const char* name, uint32_t fallback) {
  registry::Value value;
  if (registry::QueryValue(kPlatformKey, name, &value) != 0 || value.type != registry::kDword ||
      value.data.size() != 4) {
    return fallback;
  }
  return value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
         (static_cast<uint32_t>(value.data[3]) << 24);
}

std::string PlatformText(const char* name, const std::string& fallback) {
  registry::Value value;
  if (registry::QueryValue(kPlatformKey, name, &value) != 0 || value.type != registry::kSz) {
    return fallback;
  }
  std::string text(value.data.begin(), value.data.end());
  return text.substr(0, text.find('\0'));
}

std::vector<std::string> PlatformList(const char* name) {
  std::vector<std::string> entries;
  registry::Value value;
  if (registry::QueryValue(kPlatformKey, name, &value) != 0 || value.type != registry::kMultiSz) {
    return entries;
  }
  std::string entry;
  for (uint8_t byte : value.data) {
    if (byte != 0) {
      entry.push_back(static_cast<char>(byte));
    } else if (entry.empty()) {
      break;
    } else {
      entries.push_back(entry);
      entry.clear();
    }
  }
  if (!entry.empty()) entries.push_back(entry);
  return entries;
}

uint16_t MachineArchitecture() {
#if defined(__x86_64__)
  return 9;
#elif defined(__aarch64__)
  return 12;
#elif defined(__i386__)
  return 0;
#elif defined(__arm__)
  return 5;
#else
  return 0xFFFF;
#endif
}

}  // namespace halvern::win32
