// Registry value helpers on the Win32 registry functions. Each call opens its
// key, does its one thing and closes the key again, whatever happens.
#include "RegistryHelpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// A key path below a root key; the leading backslash names the same key.
std::string Relative(const std::string& keyPath) {
  return !keyPath.empty() && keyPath[0] == '\\' ? keyPath.substr(1) : keyPath;
}

class OpenedKey {
 public:
  OpenedKey() = default;
  ~OpenedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;

  bool Open(HKEY root, const std::string& keyPath, REGSAM access, bool create) {
    std::string path = Relative(keyPath);
    LSTATUS rc = create ? RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          access, nullptr, &key_, nullptr)
                        : RegOpenKeyExA(root, path.c_str(), 0, access, &key_);
    if (rc != ERROR_SUCCESS) key_ = nullptr;
    return key_ != nullptr;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

ERegistryException SetDataFailed(const std::string& name) {
  return ERegistryException("Failed to set data for '" + name + "'");
}

}  // namespace

std::string RegistryValue::AsText() const { return isText_ ? text_ : std::to_string(number_); }

bool RegistryValue::AsInteger(int32_t* out) const {
  if (!isText_) {
    *out = number_;
    return true;
  }
  if (text_.empty() || text_.find('\0') != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text_.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

void WriteRegistryValue(HKEY root, const std::string& keyPath, const std::string& name,
                        RegistryDataType type, const RegistryValue& value, bool create) {
  // The data first, so that a value that cannot be converted writes nothing.
  DWORD regType = REG_SZ;
  std::vector<BYTE> data;
  if (type == RegistryDataType::Integer) {
    int32_t number = 0;
    if (!value.AsInteger(&number)) throw SetDataFailed(name);
    const uint32_t bits = static_cast<uint32_t>(number);
    data = {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits >> 16),
            static_cast<BYTE>(bits >> 24)};
    regType = REG_DWORD;
  } else {
    const std::string text = value.AsText();
    data.assign(text.begin(), text.end());
    if (type == RegistryDataType::Binary) {
      regType = REG_BINARY;  // exactly the text's bytes
    } else {
      regType = type == RegistryDataType::ExpandString ? REG_EXPAND_SZ : REG_SZ;
      data.push_back(0);
    }
  }
  OpenedKey key;
  // A key that is not open makes the write below fail.
  key.Open(root, keyPath, KEY_WRITE, create);
  if (key.get() == nullptr || RegSetValueExA(key.get(), name.c_str(), 0, regType, data.data(),
                                             static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
    throw SetDataFailed(name);
}

void DeleteRegistryValue(HKEY root, const std::string& keyPath, const std::string& name) {
  OpenedKey key;
  if (key.Open(root, keyPath, KEY_ALL_ACCESS, true)) (void)RegDeleteValueA(key.get(), name.c_str());
}

std::string ReadRegistryString(HKEY root, const std::string& keyPath, const std::string& name) {
  OpenedKey key;
  if (!key.Open(root, keyPath, KEY_QUERY_VALUE, false)) return std::string();
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::string();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
  std::vector<BYTE> data(size + 1, 0);
  DWORD got = size;
  if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, data.data(), &got) != ERROR_SUCCESS)
    return std::string();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
  // The text ends at its terminator.
  std::string text(reinterpret_cast<const char*>(data.data()), got);
  size_t end = text.find('\0');
  return end == std::string::npos ? text : text.substr(0, end);
}
