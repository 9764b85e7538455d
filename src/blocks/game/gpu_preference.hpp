// The graphics preference of the vantle runtime's program.
//
// On a machine with an integrated and a discrete adapter the managed start
// asks for the discrete one by adding "GpuPreference=2;" to the runtime
// program's entry of the current user's
// "Software\Microsoft\DirectX\UserGpuPreferences" key, and remembers what
// the entry held before in one record per program
// ("vantle-gpu-preferences/<sha256 of the normalised path>.json" in the
// local data folder, {"program","original"}), so that the program's own
// change can be undone when the runtime goes away.
//
// Promises:
// - The entry is read from the registry as the program sees it (the Wine
//   prefix's hives with the program's own above them) and written only
//   into the program's own current-user hive ("registry/user.reg" of the
//   local data folder, replaced whole through the durable writer): Wine's
//   own hives are never touched.
// - The record is on disk before the entry changes, and the entry is put
//   back before the record goes: a cut at any step leaves either no record
//   (and the entry as the user had it) or a record that the next restore or
//   sweep settles. A restore undoes only the program's own change: an entry
//   the user changed since is left alone, its record dropped.
// - An entry that already chose a preference is left as it is, and no
//   record is written.
// - One process-wide lock orders every apply, restore and sweep.
//
// Crash points (test builds): "gpu-preference.after-record",
// "gpu-preference.after-value", "gpu-preference.restore-after-value".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::blocks::game {

inline constexpr std::string_view gpu_preference_subkey = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr std::string_view gpu_preference_records_folder = "vantle-gpu-preferences";
inline constexpr std::string_view crash_gpu_after_record = "gpu-preference.after-record";
inline constexpr std::string_view crash_gpu_after_value = "gpu-preference.after-value";
inline constexpr std::string_view crash_gpu_restore_after_value = "gpu-preference.restore-after-value";

enum class GpuPreferenceErrorKind : std::uint8_t { invalid_input, invalid_data, io };

struct GpuPreferenceError {
  GpuPreferenceErrorKind kind = GpuPreferenceErrorKind::io;
  std::string message;
};

// Where the entry is read and written: the Wine prefix (read only; none
// when there is no prefix) and the folder of the program's own hives.
struct GpuPreferenceHives {
  std::optional<std::filesystem::path> wine_prefix;
  std::filesystem::path own;
};
// The hives of the local data folder `data_folder` over the configured
// Wine prefix.
GpuPreferenceHives gpu_preference_hives_of(const std::filesystem::path& data_folder);

// The record path of a runtime program: an absolute UTF-8 path named
// "vantle.exe" in a folder named "bin" (any ASCII case); else invalid input.
Result<std::filesystem::path, GpuPreferenceError> vantle_gpu_preference_key(const std::filesystem::path& data_folder,
                                                                            const std::filesystem::path& program);

// The entry's data; none when the key or value is missing; a value that is
// not a plain string, or holds a NUL, is invalid data.
Result<std::optional<std::string>, GpuPreferenceError> read_gpu_preference_value(const GpuPreferenceHives& hives,
                                                                                 std::string_view name);
// Sets the entry, or removes it (a missing one is no error) when none.
Result<void, GpuPreferenceError> write_gpu_preference_value(const GpuPreferenceHives& hives, std::string_view name,
                                                            const std::optional<std::string>& data);

// The data with "GpuPreference=2;" added ("name=value" entries split at
// ";"); none when an entry named GpuPreference (trimmed, any ASCII case) is
// already there.
std::optional<std::string> compose_gpu_preference_value(const std::optional<std::string>& existing);

Result<void, GpuPreferenceError> apply_vantle_gpu_preference(const GpuPreferenceHives& hives,
                                                             const std::filesystem::path& data_folder,
                                                             const std::filesystem::path& program);

// `keep_live`: a sweep keeps the preference of a program that still exists
// in the recorded folder.
enum class GpuRestoreMode : std::uint8_t { restore, keep_live };

Result<void, GpuPreferenceError> restore_vantle_gpu_preference(const GpuPreferenceHives& hives,
                                                               const std::filesystem::path& data_folder,
                                                               const std::filesystem::path& record,
                                                               GpuRestoreMode mode);

// Every "*.json" record of the folder through `keep_live` restores; errors
// are ignored. A records folder that is a link is left alone.
void sweep_vantle_gpu_preferences(const GpuPreferenceHives& hives, const std::filesystem::path& data_folder);

// The runtime at `runtime_root` went away: the preference of its
// "bin/vantle.exe" is restored; a failure is only logged.
void remove_vantle_gpu_preference(const GpuPreferenceHives& hives, const std::filesystem::path& data_folder,
                                  const std::filesystem::path& runtime_root);

}  // namespace ridod::blocks::game
