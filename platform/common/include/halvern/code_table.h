#pragma once
// Win32 error numbers and NT status values this system meets, with the numbers
// Windows gives them. This is the one place each number is written: every row is
// X(Windows name, name in the layer's own code, number), and a status row also
// names the Win32 error that status maps to. winerror.h and
// ntstatus.h make the Windows names of the rows (ERROR_*, STATUS_*),
// halvern/codes.h the layer's names (kError*, kStatus*).
//
// Includes nothing and declares nothing, so that kernel code can take it.

// Win32 error numbers (GetLastError), in order of their numbers.
// clang-format off
#define HALVERN_WIN32_ERRORS(X)                                       \
  X(ERROR_SUCCESS,                 kErrorSuccess,               0)    \
  X(ERROR_INVALID_FUNCTION,        kErrorInvalidFunction,       1)    \
  X(ERROR_FILE_NOT_FOUND,          kErrorFileNotFound,          2)    \
  X(ERROR_PATH_NOT_FOUND,          kErrorPathNotFound,          3)    \
  X(ERROR_TOO_MANY_OPEN_FILES,     kErrorTooManyOpenFiles,      4)    \
  X(ERROR_ACCESS_DENIED,           kErrorAccessDenied,          5)    \
  X(ERROR_INVALID_HANDLE,          kErrorInvalidHandle,         6)    \
  X(ERROR_NOT_ENOUGH_MEMORY,       kErrorNotEnoughMemory,       8)    \
  X(ERROR_INVALID_DATA,            kErrorInvalidData,           13)   \
  X(ERROR_OUTOFMEMORY,             kErrorOutOfMemory,           14)   \
  X(ERROR_INVALID_DRIVE,           kErrorInvalidDrive,          15)   \
  X(ERROR_WRITE_PROTECT,           kErrorWriteProtect,          19)   \
  X(ERROR_NOT_READY,               kErrorNotReady,              21)   \
  X(ERROR_BAD_COMMAND,             kErrorBadCommand,            22)   \
  X(ERROR_CRC,                     kErrorCrc,                   23)   \
  X(ERROR_BAD_LENGTH,              kErrorBadLength,             24)   \
  X(ERROR_GEN_FAILURE,             kErrorGenFailure,            31)   \
  X(ERROR_SHARING_VIOLATION,       kErrorSharingViolation,      32)   \
  X(ERROR_LOCK_VIOLATION,          kErrorLockViolation,         33)   \
  X(ERROR_HANDLE_EOF,              kErrorHandleEof,             38)   \
  X(ERROR_NOT_SUPPORTED,           kErrorNotSupported,          50)   \
  X(ERROR_BAD_NETPATH,             kErrorBadNetpath,            53)   \
  X(ERROR_FILE_EXISTS,             kErrorFileExists,            80)   \
  X(ERROR_INVALID_PARAMETER,       kErrorInvalidParameter,      87)   \
  X(ERROR_BROKEN_PIPE,             kErrorBrokenPipe,            109)  \
  X(ERROR_DISK_FULL,               kErrorDiskFull,              112)  \
  X(ERROR_CALL_NOT_IMPLEMENTED,    kErrorCallNotImplemented,    120)  \
  X(ERROR_INSUFFICIENT_BUFFER,     kErrorInsufficientBuffer,    122)  \
  X(ERROR_INVALID_NAME,            kErrorInvalidName,           123)  \
  X(ERROR_MOD_NOT_FOUND,           kErrorModNotFound,           126)  \
  X(ERROR_PROC_NOT_FOUND,          kErrorProcNotFound,          127)  \
  X(ERROR_DIR_NOT_EMPTY,           kErrorDirNotEmpty,           145)  \
  X(ERROR_NOT_LOCKED,              kErrorNotLocked,             158)  \
  X(ERROR_BAD_PATHNAME,            kErrorBadPathname,           161)  \
  X(ERROR_BUSY,                    kErrorBusy,                  170)  \
  X(ERROR_ALREADY_EXISTS,          kErrorAlreadyExists,         183)  \
  X(ERROR_BAD_EXE_FORMAT,          kErrorBadExeFormat,          193)  \
  X(ERROR_FILENAME_EXCED_RANGE,    kErrorFilenameExceedsRange,  206)  \
  X(ERROR_FILE_TOO_LARGE,          kErrorFileTooLarge,          223)  \
  X(ERROR_NO_DATA,                 kErrorNoData,                232)  \
  X(ERROR_MORE_DATA,               kErrorMoreData,              234)  \
  X(WAIT_TIMEOUT,                  kWaitTimeout,                258)  \
  X(ERROR_NO_MORE_ITEMS,           kErrorNoMoreItems,           259)  \
  X(ERROR_DIRECTORY,               kErrorDirectory,             267)  \
  X(ERROR_NOT_OWNER,               kErrorNotOwner,              288)  \
  X(ERROR_MR_MID_NOT_FOUND,        kErrorMrMidNotFound,         317)  \
  X(ERROR_INVALID_ADDRESS,         kErrorInvalidAddress,        487)  \
  X(ERROR_IO_PENDING,              kErrorIoPending,             997)  \
  X(ERROR_NOACCESS,                kErrorNoAccess,              998)  \
  X(ERROR_UNRECOGNIZED_VOLUME,     kErrorUnrecognizedVolume,    1005) \
  X(ERROR_NO_TOKEN,                kErrorNoToken,               1008) \
  X(ERROR_BADDB,                   kErrorBadDb,                 1009) \
  X(ERROR_MEDIA_CHANGED,           kErrorMediaChanged,          1110) \
  X(ERROR_NO_MEDIA_IN_DRIVE,       kErrorNoMediaInDrive,        1112) \
  X(ERROR_IO_DEVICE,               kErrorIoDevice,              1117) \
  X(ERROR_NO_ASSOCIATION,          kErrorNoAssociation,         1155) \
  X(ERROR_NOT_FOUND,               kErrorNotFound,              1168) \
  X(ERROR_BAD_IMPERSONATION_LEVEL, kErrorBadImpersonationLevel, 1346) \
  X(ERROR_INVALID_WINDOW_HANDLE,   kErrorInvalidWindowHandle,   1400) \
  X(ERROR_CLASS_DOES_NOT_EXIST,    kErrorClassDoesNotExist,     1411) \
  X(ERROR_NO_SYSTEM_RESOURCES,     kErrorNoSystemResources,     1450) \
  X(ERROR_TIMEOUT,                 kErrorTimeout,               1460) \
  X(ERROR_INVALID_USER_BUFFER,     kErrorInvalidUserBuffer,     1784) \
  X(ERROR_RESOURCE_DATA_NOT_FOUND, kErrorResourceDataNotFound,  1812) \
  X(ERROR_NOT_ENOUGH_QUOTA,        kErrorNotEnoughQuota,        1816) \
  X(ERROR_CANT_ACCESS_FILE,        kErrorCantAccessFile,        1920)

// NT status values, as unsigned numbers (NTSTATUS is their signed form), each
// with the Win32 error Windows' RtlNtStatusToDosError answers for it
// (ERROR_MR_MID_NOT_FOUND for a status it does not map).
#define HALVERN_NT_STATUSES(X)                                                                              \
  X(STATUS_SUCCESS,                 kStatusSuccess,                0x00000000, kErrorSuccess)               \
  X(STATUS_ALERTED,                 kStatusAlerted,                0x00000101, kErrorMrMidNotFound)         \
  X(STATUS_TIMEOUT,                 kStatusTimeout,                0x00000102, kWaitTimeout)                \
  X(STATUS_PENDING,                 kStatusPending,                0x00000103, kErrorIoPending)             \
  X(STATUS_OBJECT_NAME_EXISTS,      kStatusObjectNameExists,       0x40000000, kErrorAlreadyExists)         \
  X(STATUS_BUFFER_OVERFLOW,         kStatusBufferOverflow,         0x80000005, kErrorMoreData)              \
  X(STATUS_DEVICE_BUSY,             kStatusDeviceBusy,             0x80000011, kErrorBusy)                  \
  X(STATUS_VERIFY_REQUIRED,         kStatusVerifyRequired,         0x80000016, kErrorMediaChanged)          \
  X(STATUS_NO_MORE_ENTRIES,         kStatusNoMoreEntries,          0x8000001A, kErrorNoMoreItems)           \
  X(STATUS_UNSUCCESSFUL,            kStatusUnsuccessful,           0xC0000001, kErrorGenFailure)            \
  X(STATUS_NOT_IMPLEMENTED,         kStatusNotImplemented,         0xC0000002, kErrorInvalidFunction)       \
  X(STATUS_INVALID_INFO_CLASS,      kStatusInvalidInfoClass,       0xC0000003, kErrorInvalidParameter)      \
  X(STATUS_INFO_LENGTH_MISMATCH,    kStatusInfoLengthMismatch,     0xC0000004, kErrorBadLength)             \
  X(STATUS_ACCESS_VIOLATION,        kStatusAccessViolation,        0xC0000005, kErrorNoAccess)              \
  X(STATUS_INVALID_HANDLE,          kStatusInvalidHandle,          0xC0000008, kErrorInvalidHandle)         \
  X(STATUS_INVALID_PARAMETER,       kStatusInvalidParameter,       0xC000000D, kErrorInvalidParameter)      \
  X(STATUS_NO_SUCH_DEVICE,          kStatusNoSuchDevice,           0xC000000E, kErrorFileNotFound)          \
  X(STATUS_NO_SUCH_FILE,            kStatusNoSuchFile,             0xC000000F, kErrorFileNotFound)          \
  X(STATUS_INVALID_DEVICE_REQUEST,  kStatusInvalidDeviceRequest,   0xC0000010, kErrorInvalidFunction)       \
  X(STATUS_END_OF_FILE,             kStatusEndOfFile,              0xC0000011, kErrorHandleEof)             \
  X(STATUS_NO_MEDIA_IN_DEVICE,      kStatusNoMediaInDevice,        0xC0000013, kErrorNotReady)              \
  X(STATUS_NO_MEMORY,               kStatusNoMemory,               0xC0000017, kErrorNotEnoughMemory)       \
  X(STATUS_ACCESS_DENIED,           kStatusAccessDenied,           0xC0000022, kErrorAccessDenied)          \
  X(STATUS_BUFFER_TOO_SMALL,        kStatusBufferTooSmall,         0xC0000023, kErrorInsufficientBuffer)    \
  X(STATUS_OBJECT_TYPE_MISMATCH,    kStatusObjectTypeMismatch,     0xC0000024, kErrorInvalidHandle)         \
  X(STATUS_OBJECT_NAME_INVALID,     kStatusObjectNameInvalid,      0xC0000033, kErrorInvalidName)           \
  X(STATUS_OBJECT_NAME_NOT_FOUND,   kStatusObjectNameNotFound,     0xC0000034, kErrorFileNotFound)          \
  X(STATUS_OBJECT_NAME_COLLISION,   kStatusObjectNameCollision,    0xC0000035, kErrorAlreadyExists)         \
  X(STATUS_OBJECT_PATH_INVALID,     kStatusObjectPathInvalid,      0xC0000039, kErrorBadPathname)           \
  X(STATUS_OBJECT_PATH_NOT_FOUND,   kStatusObjectPathNotFound,     0xC000003A, kErrorPathNotFound)          \
  X(STATUS_OBJECT_PATH_SYNTAX_BAD,  kStatusObjectPathSyntaxBad,    0xC000003B, kErrorBadPathname)           \
  X(STATUS_SHARING_VIOLATION,       kStatusSharingViolation,       0xC0000043, kErrorSharingViolation)      \
  X(STATUS_QUOTA_EXCEEDED,          kStatusQuotaExceeded,          0xC0000044, kErrorNotEnoughQuota)        \
  X(STATUS_DELETE_PENDING,          kStatusDeletePending,          0xC0000056, kErrorAccessDenied)          \
  X(STATUS_NO_TOKEN,                kStatusNoToken,                0xC000007C, kErrorNoToken)               \
  X(STATUS_DISK_FULL,               kStatusDiskFull,               0xC000007F, kErrorDiskFull)              \
  X(STATUS_INSUFFICIENT_RESOURCES,  kStatusInsufficientResources,  0xC000009A, kErrorNoSystemResources)     \
  X(STATUS_MEDIA_WRITE_PROTECTED,   kStatusMediaWriteProtected,    0xC00000A2, kErrorWriteProtect)          \
  X(STATUS_DEVICE_NOT_READY,        kStatusDeviceNotReady,         0xC00000A3, kErrorNotReady)              \
  X(STATUS_BAD_IMPERSONATION_LEVEL, kStatusBadImpersonationLevel,  0xC00000A5, kErrorBadImpersonationLevel) \
  X(STATUS_FILE_IS_A_DIRECTORY,     kStatusFileIsADirectory,       0xC00000BA, kErrorAccessDenied)          \
  X(STATUS_NOT_SUPPORTED,           kStatusNotSupported,           0xC00000BB, kErrorNotSupported)          \
  X(STATUS_BAD_NETWORK_PATH,        kStatusBadNetworkPath,         0xC00000BE, kErrorBadNetpath)            \
  X(STATUS_INVALID_USER_BUFFER,     kStatusInvalidUserBuffer,      0xC00000E8, kErrorInvalidUserBuffer)     \
  X(STATUS_INVALID_PARAMETER_1,     kStatusInvalidParameter1,      0xC00000EF, kErrorInvalidParameter)      \
  X(STATUS_INVALID_PARAMETER_2,     kStatusInvalidParameter2,      0xC00000F0, kErrorInvalidParameter)      \
  X(STATUS_INVALID_PARAMETER_3,     kStatusInvalidParameter3,      0xC00000F1, kErrorInvalidParameter)      \
  X(STATUS_DIRECTORY_NOT_EMPTY,     kStatusDirectoryNotEmpty,      0xC0000101, kErrorDirNotEmpty)           \
  X(STATUS_NOT_A_DIRECTORY,         kStatusNotADirectory,          0xC0000103, kErrorDirectory)             \
  X(STATUS_NAME_TOO_LONG,           kStatusNameTooLong,            0xC0000106, kErrorFilenameExceedsRange)  \
  X(STATUS_TOO_MANY_OPENED_FILES,   kStatusTooManyOpenedFiles,     0xC000011F, kErrorTooManyOpenFiles)      \
  X(STATUS_DRIVER_INTERNAL_ERROR,   kStatusDriverInternalError,    0xC0000183, kErrorIoDevice)              \
  X(STATUS_INVALID_DEVICE_STATE,    kStatusInvalidDeviceState,     0xC0000184, kErrorBadCommand)            \
  X(STATUS_IO_DEVICE_ERROR,         kStatusIoDeviceError,          0xC0000185, kErrorIoDevice)              \
  X(STATUS_INVALID_BUFFER_SIZE,     kStatusInvalidBufferSize,      0xC0000206, kErrorInvalidUserBuffer)     \
  X(STATUS_NOT_FOUND,               kStatusNotFound,               0xC0000225, kErrorNotFound)              \
  X(STATUS_IO_REPARSE_TAG_NOT_HANDLED, kStatusIoReparseTagNotHandled, 0xC0000279, kErrorCantAccessFile)  \
  X(STATUS_FILE_TOO_LARGE,          kStatusFileTooLarge,           0xC0000904, kErrorFileTooLarge)
// clang-format on
