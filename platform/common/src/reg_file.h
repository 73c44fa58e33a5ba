#pragma once
// The registry store's file: the hive in memory, and the REGEDIT5 .reg text it
// is read from and written as ("Windows Registry Editor Version 5.00", UTF-8;
// REG_SZ as "text", REG_DWORD as dword:, other types as hex lists, texts other
// than REG_SZ as UTF-16LE bytes). Names compare as Windows compares them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/registry_store.h"

namespace halvern::registry::detail {

// The one hive, as a file names its keys.
inline constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";

// A name with each character upper-cased, as Windows compares names.
std::string Fold(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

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
bool SplitPath(std::string_view path, std::vector<std::string>* parts);
// The key at the components below root, or null.
Key* Find(Key* root, const std::vector<std::string>& parts);

// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ: data that is text.
bool IsTextType(uint32_t type);

struct ParseError {
  int line = 0;
  std::string what;
};
// Reads a .reg text into root; false with the line and what is wrong there.
bool Parse(const std::string& content, Key* root, ParseError* error);
// The .reg text of a hive.
std::string Serialize(const Key& root);

}  // namespace halvern::registry::detail
