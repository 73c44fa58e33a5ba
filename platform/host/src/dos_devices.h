#pragma once
// The DOS device table: names such as "X:" bound to NT target names. As on
// Windows, a name defined again is stacked on its earlier definition, the newest
// one is in force, and removing it brings the earlier one back.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"

namespace halvern::host {

constexpr uint32_t kDddRawTargetPath = 0x1;
constexpr uint32_t kDddRemoveDefinition = 0x2;
constexpr uint32_t kDddExactMatchOnRemove = 0x4;
constexpr uint32_t kDddNoBroadcastSystem = 0x8;

class DosDeviceTable {
 public:
  // DefineDosDevice. `target` is null for a removal of the newest definition. A
  // definition may be removed, or another stacked on it, by the user who made it,
  // or by root.
  Outcome<> Define(uint32_t flags, const std::string& name, const std::string* target,
                   uint32_t uid);
  // The target in force for a name ("X:" or "x:"); nothing when it is not defined.
  std::optional<std::string> Resolve(const std::string& name) const;
  // Bit n set: the letter 'A' + n is defined.
  uint32_t DriveMask() const;

  static std::string Normalize(const std::string& name);

 private:
  struct Definition {
    std::string target;
    uint32_t owner;
  };
  mutable std::mutex lock_;
  std::map<std::string, std::vector<Definition>> names_;
};

}  // namespace halvern::host
