/*
 * Sets up what every fuzz target needs and prepares mount request bytes for them. PrivateRoot
 * makes a scratch directory and points HALVERN_ROOT at it. It also records the path where the exit
 * handler can find it, so the directory is removed at a normal exit. LoadDriver stores the device
 * count in the registry store, then hands DriverEntryRoutine to the layer's loader.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ImageControl.h"
#include "halvern/registry_store.h"

namespace halvern_fuzz {
namespace {

// A function-local static, so RemoveRoot, running at exit, sees the same string that PrivateRoot
// assigned.
std::string& RootPath() {
  static std::string path;
  return path;
}

void RemoveRoot() {
  if (RootPath().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(RootPath(), ignored);
}

}  // namespace

std::string PrivateRoot(const char* prefix) {
  const char* temp = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the trailing XXXXXX in place, so
  // pattern ends as the directory made.
  std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    Fail("cannot make a scratch directory %s", pattern.c_str());
  RootPath() = pattern;
  setenv("HALVERN_ROOT", pattern.c_str(), 1);
  atexit(RemoveRoot);
  return pattern;
}

halvern::nt::Driver* LoadDriver(uint32_t devices) {
  halvern::nt::SetDebugSink([](const char*) {});
  uint32_t rc = halvern::registry::SetValue(
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\halvern\\Parameters",
      "NumberOfDevices", halvern::registry::DwordValue(devices));
  if (rc != 0) Fail("cannot set the device count: error %u", rc);
  halvern::nt::Driver* driver = nullptr;
  halvern::nt::Status status = halvern::nt::LoadDriver(
      &DriverEntryRoutine, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\halvern",
      &driver);
  if (status < 0) Fail("cannot load the driver: status 0x%08X", static_cast<unsigned>(status));
  return driver;
}

void ConfineMountRequest(uint8_t* in, size_t length, const std::string& images) {
  if (!CheckMountRequest(in, static_cast<unsigned>(length))) return;
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(in[i]) << (8 * i);
  // Sizes of 2^63 and above stay; smaller ones wrap into 256 KiB, so 300000 becomes 300000 -
  // 262144 = 37856.
  if (size < (1ull << 63)) size %= 256 * 1024;
  for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(size >> (8 * i));
  const size_t lengthAt = offsetof(MountRequest, nameLength);
  size_t nameLength = in[lengthAt] | (in[lengthAt + 1] << 8);
  uint8_t* name = &in[offsetof(MountRequest, imageName)];
  const std::string safe = "\\??\\" + images + "/";
  if (nameLength >= safe.size() && memcmp(name, safe.data(), safe.size()) == 0) return;
  for (size_t i = 0; i < nameLength; ++i)
    if (name[i] == '/' || name[i] >= 0x80) name[i] = '_';
}

std::vector<uint8_t> MountRequestBytes(const std::string& ntName, uint64_t imageSize,
                                       uint8_t readOnly, const uint8_t key[16]) {
  // Size little-endian in bytes 0 to 7, read-only flag at 8, key at 9 to 24, then name length and
  // name. A 10-byte name gives 41 zero-filled bytes.
  std::vector<uint8_t> bytes(ntName.size() + 31, 0);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(imageSize >> (8 * i));
  bytes[8] = readOnly;
  memcpy(&bytes[9], key, 16);
  bytes[offsetof(MountRequest, nameLength)] = static_cast<uint8_t>(ntName.size());
  bytes[offsetof(MountRequest, nameLength) + 1] = static_cast<uint8_t>(ntName.size() >> 8);
  memcpy(&bytes[offsetof(MountRequest, imageName)], ntName.data(), ntName.size());
  return bytes;
}

}  // namespace halvern_fuzz
