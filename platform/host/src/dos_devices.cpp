#include "dos_devices.h"

#include <strings.h>

#include <cctype>

#include "halvern/codes.h"

namespace halvern::host {
namespace {
constexpr size_t kMaxName = 64;
constexpr size_t kMaxTarget = 1024;
constexpr size_t kMaxStack = 64;

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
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
  if (name.empty() || name.size() > kMaxName || name.find('\\') != std::string::npos ||
      (target != nullptr && target->size() > kMaxTarget) ||
      (flags & ~(kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove |
                 kDddNoBroadcastSystem)))
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": a bad name, target or flag");
  // A drive name is a letter A-Z and a colon; another character before the
  // colon would make a drive that no drive letter shows.
  if (name.size() == 2 && name[1] == ':' &&
      !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": no drive letter");
  std::string key = Normalize(name);
  std::lock_guard<std::mutex> guard(lock_);
  if (flags & kDddRemoveDefinition) {
    auto it = names_.find(key);
    if (it == names_.end())
      return Outcome<>::Fail(kErrorFileNotFound, what + ": it is not defined");
    std::vector<Definition>& stack = it->second;
    // Newest first: without a target the newest goes; with one, the newest that
    // matches it (whole, or as its beginning unless an exact match is asked).
    for (size_t i = stack.size(); i-- > 0;) {
      const std::string& t = stack[i].target;
      bool match = target == nullptr ||
                   ((flags & kDddExactMatchOnRemove) ? strcasecmp(t.c_str(), target->c_str()) == 0
                                                     : StartsWithNoCase(t, *target));
      if (!match) continue;
      if (uid != 0 && stack[i].owner != uid)
        return Outcome<>::Fail(kErrorAccessDenied, what + ": the definition is another user's");
      stack.erase(stack.begin() + static_cast<long>(i));
      if (stack.empty()) names_.erase(it);
      return Outcome<>::Ok();
    }
    return Outcome<>::Fail(kErrorFileNotFound, what + ": no definition has that target");
  }
  if (target == nullptr || target->empty())
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": no target");
  // Without a raw target the target is a DOS path, which lives under \??\.
  std::string nt = (flags & kDddRawTargetPath) ? *target : "\\??\\" + *target;
  std::vector<Definition>& stack = names_[key];
  if (stack.size() >= kMaxStack)
    return Outcome<>::Fail(kErrorInvalidParameter, what + ": too many definitions");
  // The table is one for all users: a definition stacked on another user's would
  // redirect that user's opens of the name, so only root may do it.
  if (uid != 0 && !stack.empty() && stack.back().owner != uid)
    return Outcome<>::Fail(kErrorAccessDenied, what + ": the name is another user's");
  stack.push_back({nt, uid});
  return Outcome<>::Ok();
}

std::optional<std::string> DosDeviceTable::Resolve(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = names_.find(Normalize(name));
  if (it == names_.end() || it->second.empty()) return std::nullopt;
  return it->second.back().target;
}

uint32_t DosDeviceTable::DriveMask() const {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t mask = 0;
  for (const auto& [name, stack] : names_) {
    if (name.size() == 2 && name[1] == ':' && name[0] >= 'A' && name[0] <= 'Z' && !stack.empty())
      mask |= 1u << (name[0] - 'A');
  }
  return mask;
}

}  // namespace halvern::host
