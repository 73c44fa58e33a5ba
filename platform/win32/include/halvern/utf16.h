#pragma once
// Wide (UTF-16) texts of the Win32 API to the UTF-8 the host and Linux use.
#include <string>

namespace halvern {

// Converts a zero-terminated UTF-16 text; an unpaired surrogate becomes U+FFFD.
inline std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; *p != 0; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The drive letter of a root given as "X:" or "X:\" (either case), upper-cased;
// 0 for anything else.
inline char DriveLetterOfRoot(const char16_t* root) {
  if (root == nullptr) return 0;
  char16_t c = root[0];
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  if (c < u'A' || c > u'Z' || root[1] != u':') return 0;
  if (root[2] == 0 || (root[2] == u'\\' && root[3] == 0)) return static_cast<char>(c);
  return 0;
}

}  // namespace halvern
