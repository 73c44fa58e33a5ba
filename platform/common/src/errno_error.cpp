#include "halvern/errno_error.h"

#include <cerrno>

#include "halvern/codes.h"

namespace halvern {

uint32_t Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;  // a component of the path is no directory
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorFileExists;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // past a size limit, as Windows reports a write that cannot grow the file
      return kErrorDiskFull;
    case EROFS:
      return kErrorWriteProtect;  // as for media that cannot be written
    case ENAMETOOLONG:
      return kErrorFilenameExceedsRange;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    case EBADF:
      return kErrorInvalidHandle;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ENOTCONN:
    case ENXIO:
    case ENODEV:
      return kErrorNotReady;
    case EIO:
      return kErrorIoDevice;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace halvern
