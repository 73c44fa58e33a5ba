#pragma once
// The Windows identity this layer reports, read from the registry store under
// HKEY_LOCAL_MACHINE\SOFTWARE\Halvern\Platform on every call, so that a change
// (by a person or a test) shows at once.
#include <cstdint>
#include <string>
#include <vector>

namespace halvern::win32 {

inline constexpr char kPlatformKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern\\Platform";

// A REG_DWORD value, or fallback when it is missing or of another type.
uint32_t PlatformDword(const char* name, uint32_t fallback);
// A REG_SZ value without its terminating zero, or fallback.
std::string PlatformText(const char* name, const std::string& fallback);
// The entries of a REG_MULTI_SZ value; none when missing or of another type.
std::vector<std::string> PlatformList(const char* name);

// The wProcessorArchitecture of the machine this layer was built for.
uint16_t MachineArchitecture();

}  // namespace halvern::win32
