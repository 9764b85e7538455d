/*
 * Keeps an object's members in one vector sorted by key, each key once, so lookups are binary
 * searches and comparing two objects compares their vectors. Building from text sorts at most
 * once; a single insertion finds its slot and shifts the members behind it. Either way the later
 * value of a repeated key wins.
 */
#include "core/json/value.hpp"

#include <algorithm>

namespace ridod::json {

namespace {
struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view key) const { return std::string_view(m.first) < key; }
};
}  // namespace

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}

Object Object::from_text_order(std::vector<Member> members) {
  Object out;
  const auto key_less = [](const Member& a, const Member& b) { return a.first < b.first; };
  const auto strictly_ascending = [](const Member& a, const Member& b) { return !(a.first < b.first); };
  // Equal neighbours count as out of order too, so finding no such pair proves the keys sorted and
  // unique.
  if (std::adjacent_find(members.begin(), members.end(), strictly_ascending) == members.end()) {
    out.members_ = std::move(members);
    return out;
  }
  // Stability keeps equal keys in text order, which the pass below relies on: b=1, a=2, b=3 sorts
  // to a=2, b=1, b=3, then b=1 is skipped and b=3 moves into slot 1.
  std::stable_sort(members.begin(), members.end(), key_less);
  // Of each run of one key, the last (the text's last) stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  out.members_ = std::move(members);
  return out;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

// The returned reference points into the vector, so a later insertion or erase can invalidate it.
Value& Object::insert_or_assign(std::string key, Value value) {
  // Text usually arrives in key order already: appending is the common case.
  if (members_.empty() || members_.back().first < key) {
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace ridod::json
