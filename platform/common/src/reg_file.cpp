// The registry store's file: the hive in memory and its .reg text.
#include "reg_file.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "halvern/text_codec.h"

namespace halvern::registry::detail {
namespace {

// Parse accepts this as the first line that is neither blank nor a comment, and Serialize writes
// it first.
constexpr const char kHeader[] = "Windows Registry Editor Version 5.00";

// Names compare as Windows compares them: each character upper-cased.
locale_t FoldLocale() {
  // Created once on first use; if newlocale fails it stays (locale_t)0, and Fold then upper-cases
  // ASCII only.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

// Text that is not valid UTF-8 has only its ASCII letters upper-cased, byte by byte, so it still
// folds consistently. Valid text upper-cases ASCII letters directly and passes every code point
// from 0x80 up through towupper_l. Example: "hklm" folds to "HKLM".
std::string Fold(std::string_view name) {
  std::u32string cps;
  std::string out;
  if (!text::DecodeUtf8(name, &cps)) {
    for (char c : name) out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
    return out;
  }
  locale_t locale = FoldLocale();
  for (char32_t cp : cps) {
    if (cp >= 'a' && cp <= 'z') {
      cp -= 32;
    } else if (cp >= 0x80 && locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
    }
    text::AppendUtf8(cp, &out);
  }
  return out;
}

// Both names are folded afresh on every call.
bool SameName(std::string_view a, std::string_view b) { return Fold(a) == Fold(b); }

// Splits "HKEY_LOCAL_MACHINE\A\B" (also "HKLM\..." and "\Registry\Machine\...")
// into the components below the root. False for another root or an empty part.
bool SplitPath(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  std::vector<std::string> raw;
  size_t start = 0;
  // The <= bound lets a trailing separator produce one last empty component: "HKLM\A\" splits into
  // "HKLM", "A", "".
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    raw.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A leading or trailing separator is tolerated, a doubled one is not.
  if (!raw.empty() && raw.front().empty()) raw.erase(raw.begin());
  if (!raw.empty() && raw.back().empty()) raw.pop_back();
  // An empty path or a lone backslash leaves nothing to split.
  if (raw.empty()) return false;
  size_t first;
  std::string root = Fold(raw[0]);
  if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") {
    first = 1;
  } else if (root == "REGISTRY" && raw.size() >= 2 && Fold(raw[1]) == "MACHINE") {
    first = 2;
  } else {
    return false;
  }
  // Components are written into .reg key lines, so line breaks and NULs are refused. A path that
  // is just the root yields no parts and succeeds.
  for (size_t i = first; i < raw.size(); ++i) {
    if (raw[i].empty()) return false;
    for (char c : raw[i]) {
      if (c == '\n' || c == '\r' || c == '\0') return false;
    }
    if (!text::IsUtf8(raw[i])) return false;
    parts->push_back(raw[i]);
  }
  return true;
}

// Empty parts give back root itself; the walk stops with nullptr at the first component Child does
// not find.
Key* Find(Key* root, const std::vector<std::string>& parts) {
  Key* key = root;
  for (const auto& p : parts) {
    key = key->Child(p);
    if (key == nullptr) return nullptr;
  }
  return key;
}

bool IsTextType(uint32_t type) { return type == kSz || type == kExpandSz || type == kMultiSz; }

namespace {

// .reg texts in hex lists are UTF-16LE bytes; the store keeps UTF-8 with its NULs.
bool Utf8ToUtf16Le(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  // The NULs in the stored data become zero code units, so the terminators survive as 00,00 pairs
  // in the hex list.
  bool valid = false;
  std::u16string wide = text::Utf8ToUtf16(
      std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), &valid);
  if (!valid) return false;
  out->clear();
  for (char16_t unit : wide) {
    out->push_back(static_cast<uint8_t>(unit & 0xFF));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  }
  return true;
}

bool Utf16LeToUtf8(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  // An odd byte count cannot be UTF-16, and an unpaired surrogate is refused rather than turned
  // into U+FFFD, so parsing never changes a text silently.
  if (in.size() % 2 != 0) return false;
  std::u16string wide(in.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
  }
  bool valid = false;
  std::string text = text::Utf16ToUtf8(wide.data(), wide.size(), &valid);
  if (!valid) return false;
  out->assign(text.begin(), text.end());
  return true;
}

// ---- Parsing ----------------------------------------------------------------

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at s[*pos] == '"'; \\ and \" are the only escapes.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out) {
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      out->push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Comma-separated fields of one or two hex digits, blanks allowed around them. "" gives no bytes,
// "01,ff," gives {0x01, 0xff}, and "01,,02" fails at the empty middle field.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>* out) {
  out->clear();
  std::string text = Trim(s);
  if (text.empty()) return true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string byte = Trim(std::string_view(text).substr(start, end - start));
    if (byte.empty()) {
      // Only a trailing comma may leave an empty field.
      if (end != text.size() || start != text.size()) return false;
      break;
    }
    // Three or more digits, as in "100", would not fit in a byte.
    if (byte.size() > 2) return false;
    int value = 0;
    for (char c : byte) {
      int d = HexDigit(c);
      if (d < 0) return false;
      value = value * 16 + d;
    }
    out->push_back(static_cast<uint8_t>(value));
    if (end == text.size()) break;
    start = end + 1;
  }
  return true;
}

// Data after '=': "text", dword:xxxxxxxx, hex:.., hex(n):..
bool ParseData(std::string_view s, Value* out, std::string* why) {
  // A quoted text is stored as REG_SZ with one terminating NUL added.
  if (!s.empty() && s[0] == '"') {
    size_t pos = 0;
    std::string text;
    if (!ParseQuoted(s, &pos, &text)) {
      *why = "unterminated text or unknown escape";
      return false;
    }
    if (!Trim(s.substr(pos)).empty()) {
      *why = "characters after the closing quote";
      return false;
    }
    if (!text::IsUtf8(text)) {
      *why = "text is not UTF-8";
      return false;
    }
    out->type = kSz;
    out->data.assign(text.begin(), text.end());
    out->data.push_back(0);
    return true;
  }
  std::string lower;
  // Only the first 16 characters are lowered, which covers every prefix tested; digits are read
  // from s itself, so their case does not matter to HexDigit.
  for (char c : s.substr(0, std::min<size_t>(s.size(), 16))) {
    lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  if (lower.rfind("dword:", 0) == 0) {
    std::string digits = Trim(s.substr(6));
    // More than 8 digits would overflow 32 bits; "dword:1" reads as 1.
    if (digits.empty() || digits.size() > 8) {
      *why = "dword needs 1 to 8 hexadecimal digits";
      return false;
    }
    uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) {
        *why = "bad hexadecimal digit in dword";
        return false;
      }
      v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = DwordValue(v);
    return true;
  }
  size_t colon;
  uint32_t type;
  if (lower.rfind("hex:", 0) == 0) {
    type = kBinary;
    // The index of ':' in "hex:".
    colon = 3;
  } else if (lower.rfind("hex(", 0) == 0) {
    size_t close = s.find(')');
    // "hex(" takes 4 characters, so close == 4 means no type digits, and close > 12 means more
    // than 8, which would overflow 32 bits. Example: "hex(7):00,00" gives close 5, type 7 and
    // colon 6.
    if (close == std::string_view::npos || close == 4 || close > 12 || close + 1 >= s.size() ||
        s[close + 1] != ':') {
      *why = "bad hex(type): prefix";
      return false;
    }
    type = 0;
    for (size_t i = 4; i < close; ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) {
        *why = "bad hex(type): prefix";
        return false;
      }
      type = type * 16 + static_cast<uint32_t>(d);
    }
    colon = close + 1;
  } else {
    *why = "unknown data form";
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!ParseHexBytes(s.substr(colon + 1), &bytes)) {
    *why = "bad hexadecimal byte list";
    return false;
  }
  out->type = type;
  // Text types are written as UTF-16LE bytes in the file and stored as UTF-8 with their NULs.
  if (IsTextType(type)) {
    if (!Utf16LeToUtf8(bytes, &out->data)) {
      *why = "text data is not UTF-16LE";
      return false;
    }
  } else {
    out->data = std::move(bytes);
  }
  return true;
}

// ---- Writing ----------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A REG_SZ that can be written as "text": exactly one NUL, at the end, and no line break.
bool QuotableText(const std::vector<uint8_t>& data) {
  // Any other REG_SZ data falls back to the hex(1) form in WriteValue.
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') return false;
  }
  return true;
}

// After each comma, once the column passes 76 the line is continued with a backslash and a
// two-space indent and the column restarts at 2. The last byte takes no comma, so a value never
// ends in a continuation; Parse joins the pieces back together.
void AppendHex(std::string* out, std::string prefix, const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  size_t column = prefix.size();
  *out += prefix;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 15]);
    column += 2;
    if (i + 1 < bytes.size()) {
      out->push_back(',');
      ++column;
      if (column > 76) {
        *out += "\\\n  ";
        column = 2;
      }
    }
  }
  out->push_back('\n');
}

bool WriteValue(const StoredValue& v, std::string* out) {
  // An empty name is the key's default value, written "@", which Parse reads back as the empty
  // name.
  std::string line = v.name.empty() ? "@=" : Quote(v.name) + "=";
  const Value& value = v.value;
  if (value.type == kSz && QuotableText(value.data)) {
    *out += line +
            Quote(std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                   value.data.size() - 1)) +
            "\n";
    return true;
  }
  if (value.type == kDword && value.data.size() == 4) {
    char buf[32];
    // The four bytes are read little-endian, as DwordValue stores them.
    uint32_t d = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                 (static_cast<uint32_t>(value.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x\n", d);
    *out += line + buf;
    return true;
  }
  if (value.type == kBinary) {
    AppendHex(out, line + "hex:", value.data);
    return true;
  }
  char prefix[32];
  // The type is written in lowercase hex without padding, for example 7 gives "hex(7):", the form
  // ParseData reads back.
  std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
  if (IsTextType(value.type)) {
    std::vector<uint8_t> wide;
    // For text that is not valid UTF-8, nothing is appended, and WriteKey ignores the result, so
    // the value is left out of the written text.
    if (!Utf8ToUtf16Le(value.data, &wide)) return false;
    AppendHex(out, line + prefix, wide);
  } else {
    AppendHex(out, line + prefix, value.data);
  }
  return true;
}

// Writes the key's values, then a blank line, then each child depth first, with each child's path
// built from its parent's.
void WriteKey(const Key& key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  for (const auto& v : key.values) WriteValue(v, out);
  *out += "\n";
  for (const auto& child : key.children) WriteKey(*child, path + "\\" + child->name, out);
}

}  // namespace

bool Parse(const std::string& content, Key* root, ParseError* error) {
  std::string_view text(content);
  // A UTF-8 byte order mark is skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  // Physical lines, with their numbers, joined where a line ends in a backslash.
  struct Line {
    int number;
    std::string text;
  };
  std::vector<Line> lines;
  int number = 0;
  bool continuing = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // CRLF line endings are accepted.
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    // A continuation piece loses its leading indent, such as the two spaces AppendHex writes.
    std::string piece = continuing ? Trim(physical) : std::string(physical);
    bool more = false;
    std::string trimmed = Trim(piece);
    // A trailing backslash continues the line, except on key lines and comments, where it stays
    // part of the text; a key line such as "[HKLM\A\]" must keep its final separator.
    if (!trimmed.empty() && trimmed.back() == '\\' && trimmed[0] != '[' && trimmed[0] != ';') {
      more = true;
      piece = trimmed.substr(0, trimmed.size() - 1);
    }
    if (continuing) {
      // The joined line keeps the number of its first physical line, so errors point there.
      lines.back().text += piece;
    } else {
      lines.push_back({number, piece});
    }
    continuing = more;
  }
  if (continuing) {
    *error = {lines.back().number, "continuation at the end of the file"};
    return false;
  }

  bool sawHeader = false;
  Key* current = nullptr;
  for (const Line& line : lines) {
    std::string s = Trim(line.text);
    if (s.empty() || s[0] == ';') continue;
    if (!sawHeader) {
      if (s != kHeader) {
        *error = {line.number, "missing header \"" + std::string(kHeader) + "\""};
        return false;
      }
      sawHeader = true;
      continue;
    }
    if (s[0] == '[') {
      // "[-...]" key lines are refused, and the size check refuses "[]".
      if (s.back() != ']' || s.size() < 3 || s[1] == '-') {
        *error = {line.number, "bad key line"};
        return false;
      }
      std::vector<std::string> parts;
      if (!SplitPath(std::string_view(s).substr(1, s.size() - 2), &parts)) {
        *error = {line.number, "key is not a HKEY_LOCAL_MACHINE path"};
        return false;
      }
      current = root;
      // Each key line makes that key current, reached through AddChild for every component;
      // "[HKEY_LOCAL_MACHINE]" makes the root itself current.
      for (const auto& p : parts) current = current->AddChild(p);
      continue;
    }
    if (current == nullptr) {
      *error = {line.number, "value before the first key"};
      return false;
    }
    std::string name;
    size_t pos;
    if (s[0] == '@') {
      pos = 1;
    } else if (s[0] == '"') {
      pos = 0;
      if (!ParseQuoted(s, &pos, &name) || !text::IsUtf8(name)) {
        *error = {line.number, "bad value name"};
        return false;
      }
    } else {
      *error = {line.number, "expected a key, a value or a comment"};
      return false;
    }
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos >= s.size() || s[pos] != '=') {
      *error = {line.number, "expected '=' after the value name"};
      return false;
    }
    ++pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    Value value;
    std::string why;
    if (!ParseData(std::string_view(s).substr(pos), &value, &why)) {
      *error = {line.number, why};
      return false;
    }
    // A repeated value name in a key replaces the earlier data and keeps the earlier entry's
    // place.
    if (StoredValue* existing = current->FindValue(name)) {
      existing->value = std::move(value);
    } else {
      current->values.push_back({name, std::move(value)});
    }
  }
  return true;
}

std::string Serialize(const Key& root) {
  std::string out = std::string(kHeader) + "\n\n";
  // The root's key line is written only when the root holds values; its children are written under
  // paths that start with kRootName.
  if (!root.values.empty()) {
    out += "[" + std::string(kRootName) + "]\n";
    for (const auto& v : root.values) WriteValue(v, &out);
    out += "\n";
  }
  for (const auto& child : root.children) {
    WriteKey(*child, std::string(kRootName) + "\\" + child->name, &out);
  }
  return out;
}

}  // namespace halvern::registry::detail
