// DbgPrint and the kernel's swprintf: printf formatting with Windows' widths
// (l is 32-bit, ll and I64 64-bit, I and z pointer-sized; %S and %ws switch the
// string width, %Z and %wZ take a counted string).
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"

namespace halvern::nt {
namespace detail {
namespace {

std::mutex& SinkLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::function<void(const char*)>& Sink() {
  static auto* sink = new std::function<void(const char*)>;
  return *sink;
}

// The format is read as UTF-16 units (wide) or bytes (narrow); the result is UTF-8.
template <typename Char>
std::string FormatText(const Char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  const bool wideFormat = sizeof(Char) == 2;
  for (const Char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      if (wideFormat) {
        out += Utf16ToUtf8(reinterpret_cast<const WCHAR*>(p), 1);
      } else {
        out += static_cast<char>(*p);
      }
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    std::string spec = "%";
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
      spec += static_cast<char>(*p++);
    // A width or a precision: digits, or '*' for the next argument.
    auto takeNumber = [&] {
      if (*p == '*') {
        spec += std::to_string(va_arg(args, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec += static_cast<char>(*p++);
      }
    };
    takeNumber();
    if (*p == '.') {
      spec += static_cast<char>(*p++);
      takeNumber();
    }
    enum { kInt, kLong64, kPtrSize, kShort, kChar } size = kInt;
    bool wideArg = wideFormat;  // %s and %c follow the format's width
    if (*p == 'h') {
      ++p;
      if (*p == 'h') {
        ++p;
        size = kChar;
      } else {
        size = kShort;
      }
      wideArg = false;
    } else if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        ++p;
        size = kLong64;
      }
      wideArg = true;  // %ls, %lc
    } else if (*p == 'w') {
      ++p;
      wideArg = true;
    } else if (*p == 'z' || *p == 't') {
      ++p;
      size = kPtrSize;
    } else if (*p == 'I') {
      if (p[1] == '6' && p[2] == '4') {
        p += 3;
        size = kLong64;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
      } else {
        ++p;
        size = kPtrSize;
      }
    }
    char conversion = static_cast<char>(*p);
    if (*p == 0) break;
    char buffer[128];
    switch (conversion) {
      case 'd':
      case 'i': {
        long long v =
            size == kLong64 || size == kPtrSize ? va_arg(args, long long) : va_arg(args, int);
        if (size == kShort) v = static_cast<short>(v);
        if (size == kChar) v = static_cast<signed char>(v);
        std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), v);
        out += buffer;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v = size == kLong64 || size == kPtrSize
                                   ? va_arg(args, unsigned long long)
                                   : va_arg(args, unsigned int);
        if (size == kShort) v = static_cast<unsigned short>(v);
        if (size == kChar) v = static_cast<unsigned char>(v);
        std::snprintf(buffer, sizeof buffer, (spec + "ll" + conversion).c_str(), v);
        out += buffer;
        break;
      }
      case 'p':
        std::snprintf(
            buffer, sizeof buffer, "%016llX",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        out += buffer;
        break;
      case 'c':
      case 'C': {
        int v = va_arg(args, int);
        bool wide = conversion == 'C' ? !wideArg : wideArg;
        if (wide) {
          WCHAR unit = static_cast<WCHAR>(v);
          out += Utf16ToUtf8(&unit, 1);
        } else {
          out += static_cast<char>(v);
        }
        break;
      }
      case 's':
      case 'S': {
        bool wide = conversion == 'S' ? !wideArg : wideArg;
        std::string text;
        if (wide) {
          const WCHAR* s = va_arg(args, const WCHAR*);
          if (s == nullptr) {
            text = "(null)";
          } else {
            size_t n = 0;
            while (s[n] != 0) ++n;
            text = Utf16ToUtf8(s, n);
          }
        } else {
          const char* s = va_arg(args, const char*);
          text = s == nullptr ? "(null)" : s;
        }
        // Width and precision apply to the UTF-8 text, counted in bytes.
        std::vector<char> padded(text.size() + 256);
        std::snprintf(padded.data(), padded.size(), (spec + "s").c_str(), text.c_str());
        out += padded.data();
        break;
      }
      case 'Z': {
        if (wideArg) {
          const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
          if (s == nullptr || s->Buffer == nullptr) {
            out += "(null)";
          } else {
            out += Utf16ToUtf8(s->Buffer, s->Length / sizeof(WCHAR));
          }
        } else {
          const ANSI_STRING* s = va_arg(args, const ANSI_STRING*);
          if (s == nullptr || s->Buffer == nullptr) {
            out += "(null)";
          } else {
            out.append(s->Buffer, s->Length);
          }
        }
        break;
      }
      default:
        out += spec;
        out += conversion;
        break;
    }
  }
  return out;
}

}  // namespace

void DebugOutput(const char* text) {
  // The sink runs outside the lock: it may block (a logger, a test's gate).
  std::function<void(const char*)> sink;
  {
    std::lock_guard guard(SinkLock());
    sink = Sink();
  }
  if (sink) {
    sink(text);
  } else {
    std::fputs(text, stderr);
    size_t n = std::char_traits<char>::length(text);
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stderr);
  }
}

void BugCheck(const char* what) {
  std::string text = std::string("KERNEL LAYER BUG CHECK: ") + what;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

std::string FormatNarrow(const char* format, va_list args) { return FormatText(format, args); }
std::string FormatWide(const WCHAR* format, va_list args) { return FormatText(format, args); }

}  // namespace detail

void SetDebugSink(std::function<void(const char* text)> sink) {
  std::lock_guard guard(detail::SinkLock());
  detail::Sink() = std::move(sink);
}

}  // namespace halvern::nt

using namespace halvern::nt::detail;

extern "C" {

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  DebugOutput(FormatNarrow(Format, args).c_str());
  va_end(args);
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  DebugOutput(FormatNarrow(Format, args).c_str());
  va_end(args);
  return STATUS_SUCCESS;
}

// As the C runtime's _snwprintf: the count of units written without the
// terminator (none is written when the text fills the buffer exactly), or -1
// when the text did not fit (the buffer then holds its first count units).
int _snwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = FormatWide(Format, args);
  va_end(args);
  std::u16string wide = Utf8ToUtf16(text);
  size_t n = wide.size() < Count ? wide.size() : Count;
  for (size_t i = 0; i < n; ++i) Buffer[i] = static_cast<WCHAR>(wide[i]);
  if (wide.size() < Count) Buffer[wide.size()] = 0;
  return wide.size() <= Count ? static_cast<int>(wide.size()) : -1;
}

}  // extern "C"

int swprintf(WCHAR* Buffer, const WCHAR* Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = FormatWide(Format, args);
  va_end(args);
  // No count, as the kernel's export: the caller sized the buffer.
  std::u16string wide = Utf8ToUtf16(text);
  for (size_t i = 0; i < wide.size(); ++i) Buffer[i] = static_cast<WCHAR>(wide[i]);
  Buffer[wide.size()] = 0;
  return static_cast<int>(wide.size());
}
