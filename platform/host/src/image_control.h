// The driver's control codes and mount record, as the layer uses them: the
// driver's own header, with the codes as unsigned numbers (with no Windows
// header before it, its own CTL_CODE gives ints) and the offsets of the
// record's name fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ImageControl.h"

namespace halvern {

constexpr uint32_t kIoctlImageMount = static_cast<uint32_t>(IOCTL_IMAGE_MOUNT);
constexpr uint32_t kIoctlImageUnmount = static_cast<uint32_t>(IOCTL_IMAGE_UNMOUNT);
constexpr uint32_t kIoctlImageQuery = static_cast<uint32_t>(IOCTL_IMAGE_QUERY);

// Where a mount request's name length and name start.
constexpr size_t kMountNameLengthOffset = offsetof(MountRequest, nameLength);
constexpr size_t kMountNameOffset = offsetof(MountRequest, imageName);

}  // namespace halvern
