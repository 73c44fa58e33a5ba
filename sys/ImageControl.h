// The driver's own control codes and the records that travel with them. Shared by
// the driver (kernel headers come first), the disk control tool (windows.h and
// winioctl.h come first) and the unit tests (nothing comes first). The records hold
// no pointers and have one byte layout for the 32-bit tool and the 64-bit driver.
#pragma once

#include <stddef.h>  // offsetof (a freestanding header)

#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#endif
#ifndef FILE_READ_ACCESS
#define FILE_READ_ACCESS 0x0001
#endif
#ifndef FILE_WRITE_ACCESS
#define FILE_WRITE_ACCESS 0x0002
#endif
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif

#ifndef FILE_DEVICE_IMAGE_DISK
#define FILE_DEVICE_IMAGE_DISK 0x9019
#endif

#ifndef IOCTL_IMAGE_MOUNT
#define IOCTL_IMAGE_MOUNT \
    CTL_CODE(FILE_DEVICE_IMAGE_DISK, 0x919, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#endif
#ifndef IOCTL_IMAGE_UNMOUNT
#define IOCTL_IMAGE_UNMOUNT \
    CTL_CODE(FILE_DEVICE_IMAGE_DISK, 0x920, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#endif
#ifndef IOCTL_IMAGE_QUERY
#define IOCTL_IMAGE_QUERY CTL_CODE(FILE_DEVICE_IMAGE_DISK, 0x921, METHOD_BUFFERED, FILE_READ_ACCESS)
#endif

static_assert(static_cast<unsigned int>(IOCTL_IMAGE_MOUNT) == 0x9019E464u, "IOCTL_IMAGE_MOUNT");
static_assert(static_cast<unsigned int>(IOCTL_IMAGE_UNMOUNT) == 0x9019E480u, "IOCTL_IMAGE_UNMOUNT");
static_assert(static_cast<unsigned int>(IOCTL_IMAGE_QUERY) == 0x90196484u, "IOCTL_IMAGE_QUERY");

#pragma pack(push, 1)

// Input of IOCTL_IMAGE_MOUNT, little-endian. The sender sends nameLength + 31 bytes:
// this 28-byte head, the name, and 3 bytes of zero slack.
struct MountRequest {
    unsigned long long imageSize;  // bytes of a new image; 0: the file must exist
    unsigned char readOnly;        // nonzero: open for reading only
    unsigned char key[16];         // TEA key, raw bytes
    unsigned char reserved;        // sent as 0, never read
    unsigned short nameLength;     // bytes of imageName, no terminator
    unsigned char imageName[1];    // NT path of the image file, nameLength bytes
};

// Output of IOCTL_IMAGE_QUERY: the offsets of MountRequest, key bytes left zero.
struct MountStatus {
    unsigned long long imageSize;  // end-of-file position recorded at mount
    unsigned char readOnly;        // the mount's flag; 1 on CD-ROM devices
    unsigned char reserved[17];    // zero: the key is never returned
    unsigned short nameLength;
    unsigned char imageName[1];  // the path exactly as mounted, no terminator
};

#pragma pack(pop)

static_assert(sizeof(unsigned long long) == 8 && sizeof(unsigned short) == 2, "record widths");
static_assert(offsetof(MountRequest, imageSize) == 0, "MountRequest layout");
static_assert(offsetof(MountRequest, readOnly) == 8, "MountRequest layout");
static_assert(offsetof(MountRequest, key) == 9, "MountRequest layout");
static_assert(offsetof(MountRequest, nameLength) == 26, "MountRequest layout");
static_assert(offsetof(MountRequest, imageName) == 28, "MountRequest layout");
static_assert(offsetof(MountStatus, imageSize) == 0, "MountStatus layout");
static_assert(offsetof(MountStatus, readOnly) == 8, "MountStatus layout");
static_assert(offsetof(MountStatus, reserved) == 9, "MountStatus layout");
static_assert(offsetof(MountStatus, nameLength) == 26, "MountStatus layout");
static_assert(offsetof(MountStatus, imageName) == 28, "MountStatus layout");

// Bytes of a record beyond its name: the 28-byte head and 3 bytes of slack.
constexpr unsigned int MountRecordOverhead = 31;
// The shortest mount request the driver takes.
constexpr unsigned int MountRequestMinimumLength = 32;

// True when a mount request of `length` bytes is well formed: at least 32 bytes and
// at least its nameLength + 31. Bytes beyond that are ignored.
bool CheckMountRequest(const unsigned char* input, unsigned int length);

// Writes the MountStatus reply for an image into output: the first nameLength + 31
// bytes, reserved bytes zero, and sets *bytesReturned to nameLength + 31. False, with
// nothing written, when capacity < nameLength + 31.
bool BuildMountStatus(unsigned char* output, unsigned int capacity, unsigned long long imageSize,
                      unsigned char readOnly, const unsigned char* name, unsigned short nameLength,
                      unsigned int* bytesReturned);
