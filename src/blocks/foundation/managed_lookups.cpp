/*
 * Answers two questions by asking an abstract engine interface and then checking its answer
 * against what the caller named. A mismatch in the installation check is an error, while a block
 * that does not qualify is a successful null, so callers of the block check must test both the
 * result and the pointer.
 */
#include "blocks/foundation/managed_lookups.hpp"

#include <algorithm>
#include <filesystem>

namespace ridod::blocks {

Result<SlotInstall, TaskError> find_slot_install_for_key(const ManagedSlotAdapter& adapter,
                                                         const SlotInstallRequest& request) {
  auto install = adapter.install_for(request);
  if (!install) return fail(install.error());
  // A request without a key is refused even though the adapter found an installation.
  if (!request.install_key || *request.install_key != install->key) return fail(TaskError::not_permitted);
  if (!std::filesystem::path(install->path).is_absolute()) return fail(TaskError::not_permitted);
  return std::move(*install);
}

Result<SharedBlockRecord, TaskError> find_block_with_managed_permission(const ManagedBlockLookup& lookup,
                                                                        std::string_view game_key) {
  const bool managed_game = std::find(std::begin(managed_game_keys), std::end(managed_game_keys), game_key) !=
                            std::end(managed_game_keys);
  if (!managed_game) return SharedBlockRecord{};
  auto block = lookup.find_block(game_key);
  if (!block) return fail(block.error());
  // The lookup can succeed with null, so this must come before the double dereference below.
  if (!*block) return SharedBlockRecord{};
  const ManagedBlockRecord& record = **block;
  if (record.game_key != game_key || record.release_game_key != game_key) return SharedBlockRecord{};
  const bool declares = std::any_of(record.permissions.begin(), record.permissions.end(),
                                    [](const std::string& name) { return name == "managedread" || name == "managed"; });
  if (!declares) return SharedBlockRecord{};
  // Moves only the shared pointer; the record itself stays where it is.
  return std::move(*block);
}

}  // namespace ridod::blocks
