/*
 * Converts a NUL-terminated UTF-16 string to UTF-8, measuring its length first.
 */
#include "halvern/utf16.h"

#include "halvern/text_codec.h"

namespace halvern {

std::string Utf16ToUtf8(const char16_t* text) {
  return text::Utf16ToUtf8(text, std::char_traits<char16_t>::length(text));
}

}  // namespace halvern
