#pragma once
// The DOS device table: names such as "X:" bound to NT target names. As on
// Windows, a name defined again is stacked on its earlier definition, the newest
// one is in force, and removing it brings the earlier one back.
//
// Root's definitions are the global map, which every user sees. Another user's
// definitions land in a device map of that user's own, which only that user
// sees and which comes before the global map for that user, as a standard
// user's local device map does on Windows: no user can take a name from
// another. What a drive letter means beyond the table (a drive mounted on it,
// which every user meets) is the server's to add.
#include <limits.h>

#include <cstddef>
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
  // Each user's share of the table, root's too, so that the host's memory for
  // it stays bounded: a name of at most kMaxName bytes, a target no longer
  // than the longest path Linux takes (PATH_MAX less its NUL), and at most
  // kMaxDefinitions definitions, each stacked one counted. That is room for
  // every drive letter, twice over, and more.
  static constexpr size_t kMaxName = 64;
  static constexpr size_t kMaxTarget = PATH_MAX - 1;
  static constexpr size_t kMaxDefinitions = 64;

  // DefineDosDevice as `uid` calls it. `target` is null for a removal of the
  // newest definition. A user other than root defines and removes in the
  // user's own map, and may neither hide nor remove a name of root's; root
  // works on the global map, and removes a user's definition when the global
  // map has none that matches (the newest of all users' that matches).
  Outcome<> Define(uint32_t flags, const std::string& name, const std::string* target,
                   uint32_t uid);
  // The target in force for a name ("X:" or "x:") as `uid` sees it: the user's
  // own newest definition, else root's; nothing when neither defines it.
  std::optional<std::string> Resolve(const std::string& name, uint32_t uid) const;
  // The drive behind `uid`'s own newest definition of `name`, when it targets
  // `target`, has gone through another user's action: the definition no longer
  // resolves nor shows, so the user may define the name again. A removal still
  // finds it.
  void Retire(const std::string& name, const std::string& target, uint32_t uid);
  // Whether the name has a definition in `uid`'s own map (root: the global one).
  bool DefinedBy(const std::string& name, uint32_t uid) const;
  // Bit n set: the letter 'A' + n is defined for `uid` (its own or root's).
  uint32_t DriveMask(uint32_t uid) const;

  static std::string Normalize(const std::string& name);

 private:
  struct Definition {
    std::string target;
    uint64_t sequence;  // the order of all definitions, for root's removals
    bool retired = false;
  };
  using Map = std::map<std::string, std::vector<Definition>>;

  bool DefinedLocked(const std::string& key, uint32_t uid) const;  // lock_ held
  size_t CountLocked(uint32_t uid) const;  // lock_ held: the definitions in uid's map

  mutable std::mutex lock_;
  std::map<uint32_t, Map> maps_;  // by uid; 0 is the global map
  uint64_t nextSequence_ = 1;
};

}  // namespace halvern::host
