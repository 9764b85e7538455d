// The saved launch options of one game installation.
//
// One file per (game, installation folder): its name is the SHA-256 of the
// game key, NUL and the folder's comparable game text, so two writings of
// one folder share a file. It holds one JSON object of option ids (and the
// switches "$gentleAltF4" and "$modsEnabled") with boolean, number or short
// string values (at most 256 bytes); anything else makes the whole file
// count as absent. A save writes the file's last valid content to
// "<digest>.previous.json" first and then replaces the file, both
// atomically, so a save cut short never loses what was saved before; a
// read falls back to the previous copy when the file cannot be used.
//
// Option values of other versions of the same installation survive a save:
// only the entries the saving version declares are replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/launch/game_sessions.hpp"
#include "core/json/json.hpp"

namespace ridod::launch {

using SavedOptions = std::map<std::string, json::Value>;

inline constexpr std::string_view gentle_alt_f4_key = "$gentleAltF4";
inline constexpr std::string_view mods_enabled_key = "$modsEnabled";
inline constexpr std::size_t saved_options_cap = 262144;

// Whether the saving version declares the option and the value lies in
// its domain.
using OptionFits = std::function<bool(std::string_view option_id, const json::Value& value)>;

class SavedOptionsStore {
public:
  explicit SavedOptionsStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path options_path(std::string_view game_key, std::string_view install_path) const;

  // The map, or nothing when the file is absent or unusable.
  static std::optional<SavedOptions> read_file(const std::filesystem::path& path);
  static SavedOptions read_with_fallback(const std::filesystem::path& path);
  static bool files_absent(const std::filesystem::path& path);

  bool gentle_alt_f4(std::string_view game_key, std::string_view install_path) const;
  bool mods_enabled(std::string_view game_key, std::string_view install_path) const;
  // The saved options that fit the version, without the switches.
  SavedOptions read_for_version(std::string_view game_key, std::string_view install_path, const OptionFits& fits) const;

  struct SaveRequest {
    std::optional<SavedOptions> options;
    std::optional<bool> gentle_alt_f4;
    std::optional<bool> mods_enabled;
  };
  // `still_current` is asked just before writing (the page's permit);
  // false answers {unavailable, "the game mount is no longer current"}.
  Result<SavedOptions, GameBlockError> save(std::string_view game_key, std::string_view install_path,
                                            const OptionFits& fits, const SaveRequest& request,
                                            const std::function<bool()>& still_current);

private:
  std::filesystem::path folder_;
  std::mutex mutex_;
};

std::string encode_saved_options(const SavedOptions& options);
SavedOptions strip_saved_options_for_version(const SavedOptions& options, const OptionFits& fits);

}  // namespace ridod::launch
