#pragma once
// Win32 error numbers and NT status values as the layer and the host use them,
// with their Windows numbers. Code written against the Windows headers keeps
// their own names (ERROR_*, STATUS_*); this is for the layer's own code.
#include <cstdint>

namespace halvern {

// Win32 error numbers.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorNotLocked = 158;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorFilenameExceedsRange = 206;
constexpr uint32_t kErrorMrMidNotFound = 317;  // "no message for this number"
constexpr uint32_t kErrorUnrecognizedVolume = 1005;
constexpr uint32_t kErrorBadDb = 1009;
constexpr uint32_t kErrorNoMediaInDrive = 1112;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorNoSystemResources = 1450;

// NT status values, as unsigned numbers (NTSTATUS is their signed form).
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoSuchFile = 0xC000000F;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kStatusEndOfFile = 0xC0000011;
constexpr uint32_t kStatusNoMediaInDevice = 0xC0000013;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusMediaWriteProtected = 0xC00000A2;

}  // namespace halvern
