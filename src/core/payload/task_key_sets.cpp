#include "core/payload/task_key_sets.hpp"

#include <array>

namespace ridod::payload {

namespace {

constexpr std::array<std::string_view, 7> accepted_keys = {"schema",   "seq",          "sha256", "accepted_at",
                                                           "disabled", "revoked_keys", "signed"};
constexpr std::array<std::string_view, 7> install_facts_keys = {"installId", "current",     "region",      "gameDir",
                                                               "channel",   "clientBuild", "localization"};

template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return N;
}

}  // namespace

json::JsonResult<std::size_t> match_accepted_key(std::string_view key) {
  const std::size_t index = find_key(accepted_keys, key);
  if (index < accepted_keys.size()) return index;
  return fail(json::unknown_field(key, accepted_keys));
}

std::size_t match_install_facts_key(std::string_view key) {
  const std::size_t index = find_key(install_facts_keys, key);
  return index < install_facts_keys.size() ? index : install_facts_ignored;
}

json::JsonResult<ManagedActivationState> read_managed_activation_state(std::string_view text) {
  return json_enum(json::Tag<ManagedActivationState>{}).match(text);
}

}  // namespace ridod::payload
