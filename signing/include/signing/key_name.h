// The rule for a key's name, shared by the lists of keys, the key tool and
// the agent's authorization rules, which name the keys that sign. Header
// only, so that a reader of names needs no cryptography linked in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace signing {

inline constexpr size_t kMaxKeyNameSize = 64;

// Whether `name` may name a key: 1 to 64 of [A-Za-z0-9._@-].
constexpr bool IsValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameSize) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '-';
  });
}

}  // namespace signing
