// FormatMessageA with this system's own message table: the public Windows texts
// of the error codes that the system meets.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Message {
  DWORD id;
  const char* text;
};

const Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY,
     "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified.\r\n"},
    {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_BAD_COMMAND, "The device does not recognize the command.\r\n"},
    {ERROR_CRC, "Data error (cyclic redundancy check).\r\n"},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_BAD_NETPATH, "The network path was not found.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_NOT_LOCKED, "The segment is already unlocked.\r\n"},
    {ERROR_BAD_PATHNAME, "The specified path is invalid.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {ERROR_UNRECOGNIZED_VOLUME,
     "The volume does not contain a recognized file system.\r\n"
     "Please make sure that all required file system drivers are loaded and that the volume is not "
     "corrupted.\r\n"},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist.\r\n"},
    {ERROR_MEDIA_CHANGED, "The media in the drive may have changed.\r\n"},
    {ERROR_NO_MEDIA_IN_DRIVE, "No media in drive.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_NO_ASSOCIATION,
     "No application is associated with the specified file for this operation.\r\n"},
    {ERROR_NOT_FOUND, "Element not found.\r\n"},
    {ERROR_BAD_IMPERSONATION_LEVEL,
     "Either a required impersonation level was not provided, or the provided impersonation level "
     "is "
     "invalid.\r\n"},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle.\r\n"},
    {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES,
     "Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
    {ERROR_INVALID_USER_BUFFER,
     "The supplied user buffer is not valid for the requested operation.\r\n"},
    {ERROR_RESOURCE_DATA_NOT_FOUND,
     "The specified image file did not contain a resource section.\r\n"},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command.\r\n"},
    {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system.\r\n"},
};

const char* SystemMessage(DWORD id) {
  for (const Message& m : kMessages)
    if (m.id == id) return m.text;
  return nullptr;
}

// One insert "%n[!fmt!]" with its argument.
void AppendInsert(std::string* out, const char* spec, uintptr_t value) {
  char format[32];
  char text[512];
  snprintf(format, sizeof format, "%%%s", spec);
  size_t n = strlen(spec);
  char conversion = n ? spec[n - 1] : 's';
  if (conversion == 's') {
    const char* s = reinterpret_cast<const char*>(value);
    snprintf(text, sizeof text, format, s ? s : "(null)");
    out->append(s ? text : "(null)");
    return;
  }
  if (conversion == 'c' || conversion == 'd' || conversion == 'i')
    snprintf(text, sizeof text, format, static_cast<int>(value));
  else
    snprintf(text, sizeof text, format, static_cast<unsigned>(value));
  out->append(text);
}

}  // namespace

extern "C" DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD,
                                       LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  const char* pattern = nullptr;
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    pattern = static_cast<const char*>(lpSource);
  } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
    pattern = SystemMessage(dwMessageId);
    if (pattern == nullptr) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
  }
  if (pattern == nullptr || lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool ignoreInserts = dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS;
  bool argumentArray = dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY;
  bool noLineBreaks = (dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
  if (!ignoreInserts && Arguments == nullptr) {
    // Inserts need their arguments; a text without inserts needs none.
  }
  // Arguments of a va_list are taken in order of their numbers, each the width
  // of a pointer, as the insert's format reads it.
  uintptr_t values[100] = {};
  int fetched = 0;
  va_list copy;
  bool haveList = !ignoreInserts && !argumentArray && Arguments != nullptr;
  if (haveList) va_copy(copy, *Arguments);
  auto argument = [&](int number) -> uintptr_t {
    if (argumentArray) return reinterpret_cast<const uintptr_t*>(Arguments)[number - 1];
    if (!haveList) return 0;
    while (fetched < number) values[++fetched] = va_arg(copy, uintptr_t);
    return values[number];
  };

  std::string out;
  for (const char* p = pattern; *p;) {
    if (*p != '%') {
      if (noLineBreaks && (*p == '\r' || *p == '\n')) {
        if (*p == '\n' || p[1] != '\n') out.push_back(' ');
        ++p;
        continue;
      }
      out.push_back(*p++);
      continue;
    }
    char c = p[1];
    if (c == '0') break;
    if (c >= '1' && c <= '9') {
      const char* start = p;
      int number = c - '0';
      p += 2;
      if (*p >= '0' && *p <= '9') number = number * 10 + (*p++ - '0');
      std::string spec = "s";
      if (*p == '!') {
        const char* end = strchr(p + 1, '!');
        if (end != nullptr && end - p - 1 < 16) {
          spec.assign(p + 1, end);
          p = end + 1;
        }
      }
      if (ignoreInserts || (!argumentArray && Arguments == nullptr)) {
        out.append(start, p);
        continue;
      }
      AppendInsert(&out, spec.c_str(), argument(number));
      continue;
    }
    switch (c) {
      case 'n':
        out += "\r\n";
        break;
      case 'r':
        out += "\r";
        break;
      case 't':
        out += "\t";
        break;
      case 'b':
        out += " ";
        break;
      case '%':
        out += "%";
        break;
      case '.':
        out += ".";
        break;
      case '!':
        out += "!";
        break;
      case '\0':
        out += "%";
        --p;
        break;
      default:
        out.push_back('%');
        out.push_back(c);
        break;
    }
    p += 2;
  }
  if (haveList) va_end(copy);

  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    size_t bytes = out.size() + 1 > nSize ? out.size() + 1 : nSize;
    char* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) return 0;
    memcpy(block, out.c_str(), out.size() + 1);
    *reinterpret_cast<LPSTR*>(lpBuffer) = block;
    return static_cast<DWORD>(out.size());
  }
  if (out.size() + 1 > nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpBuffer, out.c_str(), out.size() + 1);
  return static_cast<DWORD>(out.size());
}
