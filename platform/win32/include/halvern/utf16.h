#pragma once
// Wide (UTF-16) texts of the Win32 API to the UTF-8 the host and Linux use.
#include <string>

namespace halvern {

// Converts a zero-terminated UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);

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
