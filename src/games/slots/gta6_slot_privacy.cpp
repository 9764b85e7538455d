/*
 * Lists the program's own folders and closes each bound slot to other users once. Both start from
 * the slots that the bindings name, and `see_slot` picks those that still need closing.
 */
#include "games/slots/gta6_slot_privacy.hpp"

#include <string>

#include "core/fs/durable_write.hpp"
#include "games/slots/gta6_slots.hpp"
#include "platform/fs.hpp"

namespace ridod::games {

std::vector<std::filesystem::path> own_program_folders(const fs::ProgramRoots& roots) {
  std::vector<std::filesystem::path> own;
  for (const auto* folder : {&roots.local, &roots.roaming, &roots.cache}) {
    if (*folder) own.push_back(**folder);
  }
  if (roots.local) {
    for (auto& slot : bound_gta6_slot_folders(*roots.local)) own.push_back(std::move(slot));
  }
  return own;
}

SlotSeen see_slot(const std::filesystem::path& slot) {
  // A slot on an unmounted disk is absent too, so it is left for a later start.
  if (!slot_detail::is_real_folder(slot) || !read_gta6_slot_marker(slot)) return SlotSeen::absent;
  if (fs::is_own_closing_record(slot / std::string(fs::trees_closed_record))) return SlotSeen::closed_before;
  return SlotSeen::first_seen;
}

SlotClosing close_gta6_slots_first_seen(const std::filesystem::path& app_data) {
  SlotClosing closing;
  for (const auto& slot : bound_gta6_slot_folders(app_data)) {
    if (see_slot(slot) != SlotSeen::first_seen) continue;
    auto closed = fs::close_tree_to_others(slot);
    if (!closed) {
      // One slot's failure does not stop the others, and without a record this slot is walked
      // again.
      closing.failures.push_back({slot, closed.error().display()});
      continue;
    }
    for (auto& aside : closed->set_aside) closing.set_aside.push_back(std::move(aside));
    // An entry left open is tried again at the next start.
    if (!closed->unhandled.empty()) {
      for (auto& left : closed->unhandled) closing.unhandled.push_back(std::move(left));
      continue;
    }
    // Written last, because `see_slot` skips the slot from then on.
    const auto record = slot / std::string(fs::trees_closed_record);
    if (auto written = fs::write_file_atomically(record, "1\n"); !written) {
      closing.failures.push_back({record, written.error().display()});
      continue;
    }
    // Reached only when the tree was closed completely and its record written.
    closing.closed.push_back(slot);
  }
  return closing;
}

}  // namespace ridod::games
