#pragma once
// What the fuzz targets share: a private system root in a scratch directory,
// the driver loaded into the kernel layer on it, and the mount request record.
#include <cstdint>
#include <string>
#include <vector>

#include "halvern/nt_host.h"

namespace halvern_fuzz {

// Makes a new scratch directory, points HALVERN_ROOT at it and removes it when
// the process exits normally. Aborts when it cannot.
std::string PrivateRoot(const char* prefix);

// Loads the driver with `devices` disk devices (and as many CD-ROM devices) on
// the private root; its debug output is dropped. Aborts when the load fails.
halvern::nt::Driver* LoadDriver(uint32_t devices);

// IOCTL_IMAGE_MOUNT's input: the 28-byte head, the name and 3 bytes of slack.
std::vector<uint8_t> MountRequestBytes(const std::string& ntName, uint64_t imageSize,
                                       uint8_t readOnly, const uint8_t key[16]);

// Keeps a mount request that the driver would act on inside `images`: a new
// image is at most 256 KiB (a size that does not fit LONGLONG stays, the driver
// must refuse it), and a name either begins with "\??\<images>/" or has no '/'
// and no byte above 0x7F, so that it cannot name a Linux path elsewhere.
void ConfineMountRequest(uint8_t* request, size_t length, const std::string& images);

// The driver's DriverEntry, as the layer calls it.
halvern::nt::Status DriverEntryRoutine(void* driverObject, void* registryPath);

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace halvern_fuzz
