/*
 * Converts between UTF-8, UTF-16 and code points. The single-sequence DecodeUtf8 is the step every
 * validating and converting function goes through, so all of them agree on what is valid: no
 * overlong forms, no surrogates, nothing above U+10FFFF.
 */
#include "halvern/text_codec.h"

namespace halvern::text {

// On failure returns false with U+FFFD; the length is 1 for a bad lead or continuation byte or a
// truncated sequence, so callers can skip a byte and go on.
bool DecodeUtf8(const unsigned char* s, size_t n, char32_t* codePoint, size_t* length) {
  *codePoint = 0xFFFD;
  *length = 1;
  if (n == 0) return false;
  unsigned char b = s[0];
  char32_t cp;
  size_t len;
  if (b < 0x80) {
    *codePoint = b;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    len = 4;
  } else {
    return false;
  }
  if (len > n) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  *length = len;
  // The smallest code point each length may encode, indexed by len. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong; ED A0 80 decodes to U+D800 and is refused as a surrogate,
  // with *length already 3 so the whole sequence is skipped.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *codePoint = cp;
  return true;
}

bool DecodeUtf8(std::string_view text, std::u32string* codePoints) {
  codePoints->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len;
    if (!DecodeUtf8(s + i, text.size() - i, &cp, &len)) return false;
    codePoints->push_back(cp);
    i += len;
  }
  return true;
}

bool IsUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len;
    if (!DecodeUtf8(s + i, text.size() - i, &cp, &len)) return false;
    i += len;
  }
  return true;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A high surrogate followed by a low one forms one code point, e.g. D83D DE00 gives U+1F600. A
// lone surrogate becomes U+FFFD and clears *valid.
std::string Utf16ToUtf8(const char16_t* text, size_t units, bool* valid) {
  std::string out;
  if (valid != nullptr) *valid = true;
  for (size_t i = 0; i < units; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
      if (valid != nullptr) *valid = false;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text, bool* valid) {
  std::u16string out;
  if (valid != nullptr) *valid = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len;
    // DecodeUtf8 runs even when valid is null, so cp and len are always set; invalid input becomes
    // U+FFFD.
    if (!DecodeUtf8(s + i, text.size() - i, &cp, &len) && valid != nullptr) *valid = false;
    i += len;
    // Code points above U+FFFF split into a surrogate pair, e.g. U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace halvern::text
