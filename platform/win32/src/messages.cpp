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
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {15, "The system cannot find the drive specified.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {22, "The device does not recognize the command.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {24, "The program issued a command but the command length is incorrect.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path was not found.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {158, "The segment is already unlocked.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {317,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, "Attempt to access invalid address.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1005,
     "The volume does not contain a recognized file system.\r\n"
     "Please make sure that all required file system drivers are loaded and that the volume is not "
     "corrupted.\r\n"},
    {1008, "An attempt was made to reference a token that does not exist.\r\n"},
    {1110, "The media in the drive may have changed.\r\n"},
    {1112, "No media in drive.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1155, "No application is associated with the specified file for this operation.\r\n"},
    {1168, "Element not found.\r\n"},
    {1346,
     "Either a required impersonation level was not provided, or the provided impersonation level "
     "is "
     "invalid.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1411, "Class does not exist.\r\n"},
    {1450, "Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1784, "The supplied user buffer is not valid for the requested operation.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1816, "Not enough quota is available to process this command.\r\n"},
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
