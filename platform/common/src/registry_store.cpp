// The registry store: HKLM.reg, a registry export file, read and rewritten whole.
//
// The file is small and read on every call, so there is no cache to keep coherent
// between processes. Writers serialize on an exclusive flock of HKLM.reg.lock and
// replace the file by rename, so a reader sees the old or the new file, never a
// torn one, even when it cannot take the shared lock.
#include "halvern/registry_store.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "halvern/system_root.h"

namespace halvern::registry {
namespace {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorBadDb = 1009;
constexpr uint32_t kErrorIoDevice = 1117;

constexpr const char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr const char kRootName[] = "HKEY_LOCAL_MACHINE";

thread_local std::string lastError;

uint32_t FromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorIoDevice;
  }
}

uint32_t Fail(uint32_t code, std::string detail) {
  lastError = std::move(detail);
  return code;
}

// ---- UTF-8 / UTF-16 -------------------------------------------------------

bool DecodeUtf8(std::string_view s, std::u32string* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += len;
  }
  return true;
}

void EncodeUtf8(char32_t cp, std::string* out) {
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

bool IsUtf8(std::string_view s) {
  std::u32string ignored;
  return DecodeUtf8(s, &ignored);
}

// UTF-8 bytes (NULs included) to UTF-16LE bytes, as Windows stores texts.
bool Utf8ToUtf16Le(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  std::u32string cps;
  if (!DecodeUtf8(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), &cps)) {
    return false;
  }
  out->clear();
  auto put = [out](uint16_t unit) {
    out->push_back(static_cast<uint8_t>(unit & 0xFF));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  return true;
}

bool Utf16LeToUtf8(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  if (in.size() % 2 != 0) return false;
  std::string text;
  for (size_t i = 0; i < in.size(); i += 2) {
    char32_t unit = in[i] | (in[i + 1] << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= in.size()) return false;
      char32_t low = in[i + 2] | (in[i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    EncodeUtf8(unit, &text);
  }
  out->assign(text.begin(), text.end());
  return true;
}

// Names compare as Windows compares them: each character upper-cased.
locale_t FoldLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

std::string Fold(std::string_view name) {
  std::u32string cps;
  std::string out;
  if (!DecodeUtf8(name, &cps)) {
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
    EncodeUtf8(cp, &out);
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return Fold(a) == Fold(b); }

// ---- The in-memory hive -----------------------------------------------------

struct StoredValue {
  std::string name;  // "" is the default value
  Value value;
};

struct Key {
  std::string name;  // spelling as first written
  std::vector<StoredValue> values;
  std::vector<std::unique_ptr<Key>> children;

  Key* Child(std::string_view childName) {
    for (auto& c : children) {
      if (SameName(c->name, childName)) return c.get();
    }
    return nullptr;
  }
  Key* AddChild(std::string_view childName) {
    if (Key* existing = Child(childName)) return existing;
    children.push_back(std::make_unique<Key>());
    children.back()->name = std::string(childName);
    return children.back().get();
  }
  StoredValue* FindValue(std::string_view valueName) {
    for (auto& v : values) {
      if (SameName(v.name, valueName)) return &v;
    }
    return nullptr;
  }
};

// Splits "HKEY_LOCAL_MACHINE\A\B" (also "HKLM\..." and "\Registry\Machine\...")
// into the components below the root. False for another root or an empty part.
bool SplitPath(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  std::vector<std::string> raw;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    raw.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A leading or trailing separator is tolerated, a doubled one is not.
  if (!raw.empty() && raw.front().empty()) raw.erase(raw.begin());
  if (!raw.empty() && raw.back().empty()) raw.pop_back();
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
  for (size_t i = first; i < raw.size(); ++i) {
    if (raw[i].empty()) return false;
    for (char c : raw[i]) {
      if (c == '\n' || c == '\r' || c == '\0') return false;
    }
    if (!IsUtf8(raw[i])) return false;
    parts->push_back(raw[i]);
  }
  return true;
}

Key* Find(Key* root, const std::vector<std::string>& parts) {
  Key* key = root;
  for (const auto& p : parts) {
    key = key->Child(p);
    if (key == nullptr) return nullptr;
  }
  return key;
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

bool IsTextType(uint32_t type) { return type == kSz || type == kExpandSz || type == kMultiSz; }

// Data after '=': "text", dword:xxxxxxxx, hex:.., hex(n):..
bool ParseData(std::string_view s, Value* out, std::string* why) {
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
    if (!IsUtf8(text)) {
      *why = "text is not UTF-8";
      return false;
    }
    out->type = kSz;
    out->data.assign(text.begin(), text.end());
    out->data.push_back(0);
    return true;
  }
  std::string lower;
  for (char c : s.substr(0, std::min<size_t>(s.size(), 16))) {
    lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  if (lower.rfind("dword:", 0) == 0) {
    std::string digits = Trim(s.substr(6));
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
    colon = 3;
  } else if (lower.rfind("hex(", 0) == 0) {
    size_t close = s.find(')');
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

struct ParseError {
  int line = 0;
  std::string what;
};

bool Parse(const std::string& content, Key* root, ParseError* error) {
  std::string_view text(content);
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
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    std::string piece = continuing ? Trim(physical) : std::string(physical);
    bool more = false;
    std::string trimmed = Trim(piece);
    if (!trimmed.empty() && trimmed.back() == '\\' && trimmed[0] != '[' && trimmed[0] != ';') {
      more = true;
      piece = trimmed.substr(0, trimmed.size() - 1);
    }
    if (continuing) {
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
      if (!ParseQuoted(s, &pos, &name) || !IsUtf8(name)) {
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
    if (StoredValue* existing = current->FindValue(name)) {
      existing->value = std::move(value);
    } else {
      current->values.push_back({name, std::move(value)});
    }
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
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') return false;
  }
  return true;
}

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
  std::string line = v.name.empty() ? "@=" : Quote(v.name) + "=";
  const Value& value = v.value;
  if (value.type == kSz && QuotableText(value.data)) {
    *out += line + Quote(std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                          value.data.size() - 1)) +
            "\n";
    return true;
  }
  if (value.type == kDword && value.data.size() == 4) {
    char buf[32];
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
  std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
  if (IsTextType(value.type)) {
    std::vector<uint8_t> wide;
    if (!Utf8ToUtf16Le(value.data, &wide)) return false;
    AppendHex(out, line + prefix, wide);
  } else {
    AppendHex(out, line + prefix, value.data);
  }
  return true;
}

void WriteKey(const Key& key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  for (const auto& v : key.values) WriteValue(v, out);
  *out += "\n";
  for (const auto& child : key.children) WriteKey(*child, path + "\\" + child->name, out);
}

std::string Serialize(const Key& root) {
  std::string out = std::string(kHeader) + "\n\n";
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

// ---- Files and locks --------------------------------------------------------

std::string StorePath() { return RegistryDirectory() + "/HKLM.reg"; }
std::string LockPath() { return RegistryDirectory() + "/HKLM.reg.lock"; }

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the flock
  }
  // Shared: best effort, since a reader without the lock still sees a whole file.
  void Shared() {
    fd_ = open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  int Exclusive() {
    fd_ = open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      fd_ = open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) return errno;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

// Reads and parses the store; a missing file (or directory) is an empty registry.
uint32_t Load(Key* root, bool* exists = nullptr, mode_t* mode = nullptr) {
  if (exists) *exists = false;
  int fd = open(StorePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kErrorSuccess;
    return Fail(FromErrno(errno), "cannot open " + StorePath() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && mode) *mode = st.st_mode & 07777;
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(FromErrno(err), "cannot read " + StorePath() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (exists) *exists = true;
  ParseError error;
  if (!Parse(content, root, &error)) {
    return Fail(kErrorBadDb, StorePath() + " line " + std::to_string(error.line) + ": " + error.what);
  }
  return kErrorSuccess;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t MakeDirectories(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(FromErrno(errno), "cannot create " + partial + ": " + std::strerror(errno));
    }
  }
  return kErrorSuccess;
}

// Temporary file, fsync, rename, fsync of the directory: the old file stays whole
// until the new one is complete on disk.
uint32_t Store(const Key& root, bool existed, mode_t mode) {
  const std::string dir = RegistryDirectory();
  std::string content = Serialize(root);
  std::string temp = StorePath() + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return Fail(FromErrno(errno), "cannot create a file in " + dir + ": " + std::strerror(errno));
  int err = 0;
  if (fchmod(fd, existed ? mode : 0644) != 0 || !WriteAll(fd, content) || fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), StorePath().c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return Fail(FromErrno(err), "cannot write " + StorePath() + ": " + std::strerror(err));
  }
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return kErrorSuccess;
}

template <typename Change>
uint32_t Update(Change change) {
  const std::string dir = RegistryDirectory();
  if (uint32_t rc = MakeDirectories(dir)) return rc;
  FileLock lock;
  if (int err = lock.Exclusive()) {
    return Fail(FromErrno(err), "cannot lock " + LockPath() + ": " + std::strerror(err));
  }
  Key root;
  bool exists = false;
  mode_t mode = 0644;
  if (uint32_t rc = Load(&root, &exists, &mode)) return rc;
  // The file's own permissions decide who may change the registry, not only the
  // directory's (a rename would otherwise replace a read-only file).
  if (exists && faccessat(AT_FDCWD, StorePath().c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(FromErrno(errno), "cannot write " + StorePath() + ": " + std::strerror(errno));
  }
  bool changed = false;
  if (uint32_t rc = change(&root, &changed)) return rc;
  if (!changed) return kErrorSuccess;
  return Store(root, exists, mode);
}

template <typename Look>
uint32_t Read(Look look) {
  FileLock lock;
  lock.Shared();
  Key root;
  if (uint32_t rc = Load(&root)) return rc;
  return look(&root);
}

bool ValidValue(const Value& value) {
  if (IsTextType(value.type)) return IsUtf8(std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()));
  return true;
}

bool ValidValueName(std::string_view name) {
  if (!IsUtf8(name)) return false;
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// A plain listing of a hive, to compare two hives: each key by its full
// spelling, each value with its name, type and data, lengths before texts so
// that no two hives list alike.
void ListKey(const Key& key, const std::string& path, std::string* out) {
  *out += "K" + std::to_string(path.size()) + ":" + path + "\n";
  for (const auto& v : key.values) {
    *out += "V" + std::to_string(v.name.size()) + ":" + v.name + " " + std::to_string(v.value.type) +
            " " + std::to_string(v.value.data.size()) + ":";
    out->append(v.value.data.begin(), v.value.data.end());
    *out += "\n";
  }
  for (const auto& child : key.children) ListKey(*child, path + "\\" + child->name, out);
}

}  // namespace

bool RewriteStoreText(const std::string& content, std::string* written, std::string* listing,
                      std::string* error) {
  Key root;
  ParseError parseError;
  if (!Parse(content, &root, &parseError)) {
    if (error) *error = "line " + std::to_string(parseError.line) + ": " + parseError.what;
    return false;
  }
  if (written) *written = Serialize(root);
  if (listing) {
    listing->clear();
    ListKey(root, kRootName, listing);
  }
  return true;
}

uint32_t QueryValue(std::string_view keyPath, std::string_view name, Value* out) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  return Read([&](Key* root) -> uint32_t {
    Key* key = Find(root, parts);
    if (key == nullptr) return Fail(kErrorFileNotFound, "no such key");
    StoredValue* v = key->FindValue(name);
    if (v == nullptr) return Fail(kErrorFileNotFound, "no such value");
    if (out) *out = v->value;
    return kErrorSuccess;
  });
}

uint32_t KeyExists(std::string_view keyPath) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  return Read([&](Key* root) -> uint32_t {
    return Find(root, parts) ? kErrorSuccess : Fail(kErrorFileNotFound, "no such key");
  });
}

uint32_t CreateKey(std::string_view keyPath) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorInvalidParameter, "not a HKEY_LOCAL_MACHINE key path");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    Key* key = root;
    for (const auto& p : parts) {
      if (Key* child = key->Child(p)) {
        key = child;
      } else {
        key = key->AddChild(p);
        *changed = true;
      }
    }
    return kErrorSuccess;
  });
}

uint32_t SetValue(std::string_view keyPath, std::string_view name, const Value& value) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorInvalidParameter, "not a HKEY_LOCAL_MACHINE key path");
  if (!ValidValueName(name)) return Fail(kErrorInvalidParameter, "value name cannot be stored");
  if (!ValidValue(value)) return Fail(kErrorInvalidParameter, "text data is not UTF-8");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    // A missing key is created with its value, so that tests and defaults need
    // no CreateKey first.
    Key* key = root;
    for (const auto& p : parts) key = key->AddChild(p);
    if (StoredValue* v = key->FindValue(name)) {
      v->value = value;
    } else {
      key->values.push_back({std::string(name), value});
    }
    *changed = true;
    return kErrorSuccess;
  });
}

uint32_t DeleteValue(std::string_view keyPath, std::string_view name) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    Key* key = Find(root, parts);
    if (key == nullptr) return Fail(kErrorFileNotFound, "no such key");
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      if (SameName(it->name, name)) {
        key->values.erase(it);
        *changed = true;
        return kErrorSuccess;
      }
    }
    return Fail(kErrorFileNotFound, "no such value");
  });
}

uint32_t DeleteKey(std::string_view keyPath) {
  std::vector<std::string> parts;
  if (!SplitPath(keyPath, &parts)) return Fail(kErrorFileNotFound, "no such key");
  if (parts.empty()) return Fail(kErrorAccessDenied, "the root key cannot be deleted");
  return Update([&](Key* root, bool* changed) -> uint32_t {
    std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
    Key* parent = Find(root, parentParts);
    if (parent == nullptr) return Fail(kErrorFileNotFound, "no such key");
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
      if (SameName((*it)->name, parts.back())) {
        parent->children.erase(it);
        *changed = true;
        return kErrorSuccess;
      }
    }
    return Fail(kErrorFileNotFound, "no such key");
  });
}

uint32_t WriteAccess() {
  // The nearest existing of the file and its directories decides, as a write
  // would create what is missing below it.
  std::string path = StorePath();
  while (!path.empty()) {
    if (faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0) {
      if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return Fail(FromErrno(errno), "cannot write " + path + ": " + std::strerror(errno));
      }
      if (path == StorePath()) path = RegistryDirectory();  // the rename needs the directory too
      else return kErrorSuccess;
      continue;
    }
    size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    if (path == "/") return faccessat(AT_FDCWD, "/", W_OK, AT_EACCESS) == 0 ? kErrorSuccess : kErrorAccessDenied;
  }
  return kErrorSuccess;
}

std::string LastErrorDetail() { return lastError; }

Value DwordValue(uint32_t v) {
  Value value;
  value.type = kDword;
  value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)};
  return value;
}

Value TextValue(std::string_view text, uint32_t type) {
  Value value;
  value.type = type;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  if (type == kMultiSz) value.data.push_back(0);
  return value;
}

}  // namespace halvern::registry
