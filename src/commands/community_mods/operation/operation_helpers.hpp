// The helpers the operation's planning and its body share.
#pragma once

#include <string_view>
#include <vector>

#include "commands/community_mods/operation/mod_rows.hpp"
#include "core/base/failure.hpp"

namespace ridod::mod_operations::detail {

inline RuntimeStatus word_failure(std::string_view word) { return classify_failure_text(word); }

// The pointer leads into `list` itself, so it holds only while the list is neither changed nor
// destroyed; null means no entry has the id.
inline const ModEntry* find_entry(const std::vector<ModEntry>& list, std::string_view id) {
  for (const auto& e : list) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// An entry of the same game under another root does not count.
inline bool is_root_entry(const Entry& e, std::string_view game, std::string_view root_id) {
  return e.game == game && e.install_id == root_id;
}

}  // namespace ridod::mod_operations::detail
