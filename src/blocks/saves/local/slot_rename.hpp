// Renaming a GTA6 save slot: the display name lives in the manifest of the
// slot's current generation, and a rename never edits that generation. It
// plans the next generation (same blobs, one string of the manifest
// replaced), takes a protection snapshot, records the plan with the
// staging folder's identity in the task row, and has the generation writer
// stage, prove and commit "v<next>".
//
// What the unit promises:
// - A plan is made only for a slot three plain folders below "saves" whose
//   current generation reads cleanly; the manifest must keep 2 to 66
//   strings of valid UTF-8 and stay within 65,536 bytes once renamed, or
//   the answer is `integrity`. A name that breaks the display name rule, or
//   a slot that moved on since the plan (another generation, another
//   manifest), is `source_changed`.
// - Nothing on disk changes before the protection snapshot is taken and
//   the slot checked again. Once the staging folder exists, a failure
//   either removes it (identity checked) and answers its own error, or
//   answers recovery pending: a rename never ends "failed" with a half
//   generation of its own left behind.
// - `settle_interrupted_rename` decides a cut-off rename from the disk
//   alone: the committed generation that verifies against the plan is
//   done; a staging folder with the recorded identity is removed and the
//   rename counted interrupted; anything it cannot decide stays pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "saves/store/save_error.hpp"
#include "saves/store/save_rename.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::blocks::saves_local {

inline constexpr std::size_t max_manifest_strings = 66;
inline constexpr std::size_t max_renamed_manifest_bytes = 65536;
inline constexpr std::uint64_t max_renamed_slot_bytes = 536870912;

// Named points a crash test cuts a rename at: the staging folder made but
// not yet recorded, and recorded but still empty.
inline constexpr std::string_view crash_rename_stage_made = "rename.stage-made";
inline constexpr std::string_view crash_rename_recorded = "rename.recorded";

enum class RenameResult : std::uint8_t { done = 0, recovery_pending = 1, interrupted = 2 };

// The manifest with its second string replaced by `display`.
saves::SaveResult<std::string> rewrite_manifest_display(std::string_view manifest, std::string_view display);

// A rename plan for the slot folder below the saves folder.
saves::SaveResult<saves::Rename> plan_slot_rename(const std::filesystem::path& saves_folder,
                                                  const std::filesystem::path& slot_folder, std::string_view display);

// The slot folder of the plan when the slot is still the planned one.
saves::SaveResult<std::filesystem::path> check_rename_slot(const saves::Rename& plan,
                                                           const std::filesystem::path& saves_folder,
                                                           const saves::CurrencyCheck& revalidate);

// The committed generation "v<next>" against the plan.
saves::SaveResult<void> verify_new_version(const saves::Rename& plan, const std::filesystem::path& slot_folder);

RenameResult settle_interrupted_rename(const saves::Rename& plan, const std::filesystem::path& saves_folder);

struct RenameJob {
  saves::Rename plan;
  std::filesystem::path saves_folder;
  saves::CurrencyCheck revalidate;
  // Takes the protection snapshot of the saves as they are.
  std::function<saves::SaveResult<void>()> protect;
  // Stores the plan with the staging folder's identity in the task row.
  std::function<bool(const saves::Rename&)> record;
};
saves::SaveResult<RenameResult> rename_gta6_save(const RenameJob& job);

}  // namespace ridod::blocks::saves_local
