#include "dos_devices.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "halvern/codes.h"

namespace halvern::host {
namespace {
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// A removal's match: any definition without a target; with one, the target
// whole, or as its beginning unless an exact match is asked.
bool Matches(uint32_t flags, const std::string& defined, const std::string* target) {
  if (target == nullptr) return true;
  return (flags & kDddExactMatchOnRemove) ? strcasecmp(defined.c_str(), target->c_str()) == 0
                                          : StartsWithNoCase(defined, *target);
}
}  // namespace

std::string DosDeviceTable::Normalize(const std::string& name) {
  std::string n = name;
  for (char& c : n) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return n;
}

Outcome<> DosDeviceTable::Define(uint32_t flags, const std::string& name, const std::string* target,
                                 uint32_t uid) {
  std::string what = "cannot define the DOS device " + name.substr(0, kMaxName);
  if (name.size() > kMaxName)
    return Outcome<>::Fail(kErrorFilenameExceedsRange, what + "...: the name is longer than " +
                                                           std::to_string(kMaxName) + " bytes");
  if (target != nullptr && target->size() > kMaxTarget)
    return Outcome<>::Fail(kErrorFilenameExceedsRange, what + ": the target is longer than " +
                                                           std::to_string(kMaxTarget) + " bytes");
  if (name.empty() || name.find('\\') != std::string::npos ||
      (flags & ~(kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove |
                 kDddNoBroadcastSystem)))
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": a bad name or flag");
  // A drive name is a letter A-Z and a colon; another character before the
  // colon would make a drive that no drive letter shows.
  if (name.size() == 2 && name[1] == ':' &&
      !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": no drive letter");
  std::string key = Normalize(name);
  std::lock_guard<std::mutex> guard(lock_);
  const bool rootHasIt = DefinedLocked(key, 0);
  if (flags & kDddRemoveDefinition) {
    // The newest matching definition of the caller's own map; root's removal
    // goes on to the newest of all users' when the global map has none.
    struct Found {
      uint32_t owner = 0;
      std::vector<Definition>* stack = nullptr;
      size_t index = 0;
    } found;
    auto look = [&](uint32_t owner, Map& map) {
      auto it = map.find(key);
      if (it == map.end()) return;
      for (size_t i = it->second.size(); i-- > 0;) {
        if (!Matches(flags, it->second[i].target, target)) continue;
        if (found.stack == nullptr || it->second[i].sequence > (*found.stack)[found.index].sequence)
          found = {owner, &it->second, i};
        return;
      }
    };
    if (auto own = maps_.find(uid); own != maps_.end()) look(uid, own->second);
    if (uid == 0 && found.stack == nullptr)
      for (auto& [owner, map] : maps_) look(owner, map);
    if (found.stack == nullptr) {
      if (uid != 0 && rootHasIt)
        return Outcome<>::Fail(kErrorAccessDenied, what + ": the definition is root's");
      return Outcome<>::Fail(kErrorFileNotFound,
                             what + (DefinedLocked(key, uid) ? ": no definition has that target"
                                                             : ": it is not defined"));
    }
    found.stack->erase(found.stack->begin() + static_cast<long>(found.index));
    if (found.stack->empty()) {
      Map& map = maps_[found.owner];
      map.erase(key);
      if (map.empty()) maps_.erase(found.owner);
    }
    return Outcome<>::Ok();
  }
  if (target == nullptr || target->empty())
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": no target");
  // A user's own definition would hide root's from that user alone; still
  // root's names stay as root set them for everybody.
  if (uid != 0 && rootHasIt)
    return Outcome<>::Fail(kErrorAccessDenied, what + ": the name is root's");
  // Without a raw target the target is a DOS path, which lives under \??\.
  std::string nt = (flags & kDddRawTargetPath) ? *target : "\\??\\" + *target;
  // A new definition replaces the name's retired ones (whose image someone else
  // took away). Every other definition counts, a stacked one too, so that no
  // user grows the host's memory by defining without end.
  size_t retired = 0;
  if (auto map = maps_.find(uid); map != maps_.end()) {
    if (auto stack = map->second.find(key); stack != map->second.end())
      retired = static_cast<size_t>(std::count_if(stack->second.begin(), stack->second.end(),
                                                  [](const Definition& d) { return d.retired; }));
  }
  if (CountLocked(uid) - retired >= kMaxDefinitions)
    return Outcome<>::Fail(kErrorNotEnoughQuota, what + ": the user holds " +
                                                     std::to_string(kMaxDefinitions) +
                                                     " definitions, the most one may");
  std::vector<Definition>& stack = maps_[uid][key];
  stack.erase(
      std::remove_if(stack.begin(), stack.end(), [](const Definition& d) { return d.retired; }),
      stack.end());
  stack.push_back({nt, nextSequence_++});
  return Outcome<>::Ok();
}

std::optional<std::string> DosDeviceTable::Resolve(const std::string& name, uint32_t uid) const {
  std::string key = Normalize(name);
  std::lock_guard<std::mutex> guard(lock_);
  for (uint32_t owner : {uid, 0u}) {
    auto map = maps_.find(owner);
    if (map == maps_.end()) continue;
    auto it = map->second.find(key);
    if (it == map->second.end()) continue;
    for (auto d = it->second.rbegin(); d != it->second.rend(); ++d)
      if (!d->retired) return d->target;
  }
  return std::nullopt;
}

void DosDeviceTable::Retire(const std::string& name, const std::string& target, uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto map = maps_.find(uid);
  if (map == maps_.end()) return;
  auto it = map->second.find(Normalize(name));
  if (it == map->second.end() || it->second.empty()) return;
  Definition& newest = it->second.back();
  if (strcasecmp(newest.target.c_str(), target.c_str()) == 0) newest.retired = true;
}

bool DosDeviceTable::DefinedBy(const std::string& name, uint32_t uid) const {
  std::lock_guard<std::mutex> guard(lock_);
  return DefinedLocked(Normalize(name), uid);
}

bool DosDeviceTable::DefinedLocked(const std::string& key, uint32_t uid) const {
  auto map = maps_.find(uid);
  return map != maps_.end() && map->second.count(key) != 0;
}

size_t DosDeviceTable::CountLocked(uint32_t uid) const {
  auto map = maps_.find(uid);
  if (map == maps_.end()) return 0;
  size_t count = 0;
  for (const auto& [name, stack] : map->second) count += stack.size();
  return count;
}

uint32_t DosDeviceTable::DriveMask(uint32_t uid) const {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t mask = 0;
  for (uint32_t owner : {uid, 0u}) {
    auto map = maps_.find(owner);
    if (map == maps_.end()) continue;
    for (const auto& [name, stack] : map->second) {
      bool live =
          std::any_of(stack.begin(), stack.end(), [](const Definition& d) { return !d.retired; });
      if (name.size() == 2 && name[1] == ':' && name[0] >= 'A' && name[0] <= 'Z' && live)
        mask |= 1u << (name[0] - 'A');
    }
  }
  return mask;
}

}  // namespace halvern::host
