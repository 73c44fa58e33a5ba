#pragma once
// UTF-8 and UTF-16: the one converter of the layers (the registry store, the
// kernel layer's counted strings, the Win32 layer's wide texts).
#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::text {

// One UTF-8 sequence at the start of text[0..size): its code point and length.
// False for a malformed sequence (a bad lead or continuation byte, a truncated
// or overlong form, a surrogate, past U+10FFFF); *length is then the bytes to
// skip: the whole sequence when its form is complete, else 1.
bool DecodeUtf8(const unsigned char* text, size_t size, char32_t* codePoint, size_t* length);

// Every code point of a UTF-8 text; false when any sequence is malformed.
bool DecodeUtf8(std::string_view text, std::u32string* codePoints);
bool IsUtf8(std::string_view text);

// Appends a code point (at most U+10FFFF) in UTF-8.
void AppendUtf8(char32_t codePoint, std::string* out);

// UTF-16 code units to UTF-8. An unpaired surrogate becomes U+FFFD and sets
// *valid (when given) to false; it is true otherwise.
std::string Utf16ToUtf8(const char16_t* text, size_t units, bool* valid = nullptr);

// UTF-8 to UTF-16. Each malformed sequence becomes one U+FFFD and sets *valid
// (when given) to false; it is true otherwise.
std::u16string Utf8ToUtf16(std::string_view text, bool* valid = nullptr);

}  // namespace halvern::text
