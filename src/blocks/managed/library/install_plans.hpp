// Where a library item's archive members go in a game folder, and which
// game-relative paths managed mods may touch.
//
// What this unit promises:
// - The layout rules, `is_well_formed_layout` among them, live with the
//   engine (layout_rules.hpp), which checks a layout before it resolves an
//   installation's folder.
// - `resolve_install_plans` turns an item's install segments into the file
//   entries the change computation writes, in segment and member order, or
//   refuses the whole item at the first fault: `InvalidPlan` for a malformed
//   plan, `Conflict(unsupported_adapter)` for an adapter the layout does not
//   offer, `Conflict(protected_path)` for a target managed mods may not
//   write. No partial list is ever answered.
// - Proxy DLLs in the runtime's "bin" folder come only from the one pinned
//   core package (`is_permitted_proxy_item`): its identity, archive size,
//   digest and exact file list are fixed here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/layout_rules.hpp"
#include "games/managed_declaration.hpp"

namespace ridod::managed {

inline constexpr std::string_view pak_mods_adapter = "pak-mods-dir";
inline constexpr std::string_view d3d12_core_adapter = "gta6-d3d12-core";
inline constexpr std::uint64_t max_page_bytes = 9007199254740991ULL;


enum class PlanPurpose : std::uint8_t { install, update_in_place };

ManagedResult<std::vector<ManagedFileEntry>> resolve_install_plans(const Layout& layout,
                                                                   const std::vector<payload::InstallSegment>& plans,
                                                                   PlanPurpose purpose);

bool is_permitted_proxy_item(std::string_view item_id, const Artifact& artifact, std::uint64_t archive_size,
                             const std::vector<payload::InstallSegment>& plans);

}  // namespace ridod::managed
