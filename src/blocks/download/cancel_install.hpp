// The installation check of a download cancel: a page may cancel a
// download only for an installation of its own game that the local saves
// service knows. A cancel for an installation nobody can vouch for is
// refused, never carried out blind.
//
// The local saves service owns the installation registry; the download host
// asks it through `SaveInstallRegistry`, which answers one question: what
// does the registry say about this game and this installation id. The
// check turns that answer into the cancel's refusal codes:
//   no registry                      unavailable
//   registry lock poisoned           failed
//   registry serving another game    not_permitted
//   no current game, unknown install not_installed
//
// `RecordedSaveInstallations` reads the registry as the local saves service
// leaves it on disk. VevidovORO: one record per installation root under
// "local-saves/pbz/installations" of the local data folder, named by the
// SHA-256 of the root's normalized text. GTA6: the local saves service
// finds an installation by its id through its managed slot binding; the
// registry asks that same lookup, handed in by whoever builds it, so the
// two never disagree. Any other game, or GTA6 without the lookup, has no
// current game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "blocks/foundation/task_model.hpp"
#include "core/base/result.hpp"

namespace ridod::blocks {

// What the registry knows of one installation id for one game.
enum class SaveInstallAnswer : std::uint8_t {
  known,            // the registry serves the game and knows the installation
  unknown_install,  // it serves the game but has no such installation
  other_game,       // it currently serves another game
  no_current_game,  // it serves no game at all
};

class SaveInstallRegistry {
public:
  virtual ~SaveInstallRegistry() = default;
  // The answer, or failed when the registry cannot be read safely (its
  // lock poisoned, its folder unreadable).
  virtual Result<SaveInstallAnswer, TaskError> look_up_install(std::string_view game_key,
                                                               std::string_view install_id) const = 0;
};

// ok, or the cancel's refusal: invalid_params for an empty game key or
// installation id, then the registry's answer as the table above says.
Result<void, TaskError> check_download_cancel_install(const SaveInstallRegistry* registry, std::string_view game_key,
                                                      std::string_view install_id);

inline constexpr std::string_view recorded_install_game = "pbz";
inline constexpr std::string_view bound_install_game = "gta6";
inline constexpr std::uint64_t installation_record_cap = 65536;

// Whether the file is an installation record the local saves service
// wrote: a regular ".json" file, read capped, naming a root and an id,
// under the name of its own root.
bool is_recorded_installation_file(const std::filesystem::path& record);

// The on-disk installation records of the local saves service.
// Whether the local saves service knows a GTA6 installation by this id.
using FindBoundInstall = std::function<bool(std::string_view install_id)>;

class RecordedSaveInstallations final : public SaveInstallRegistry {
public:
  explicit RecordedSaveInstallations(std::filesystem::path local_data_folder, FindBoundInstall find_gta6 = {});

  // "local-saves/pbz/installations" under the local data folder.
  std::filesystem::path records_folder() const;

  // For "pbz": known when a record names the installation id, its file
  // name being the key of its own root (a record under another name, an
  // unreadable or over-long one, is not counted); unknown_install when no
  // record does or the folder does not exist yet; failed when the folder
  // cannot be listed. For "gta6": known or unknown_install as the GTA6
  // lookup answers (no lookup: no_current_game). For any other game:
  // no_current_game.
  Result<SaveInstallAnswer, TaskError> look_up_install(std::string_view game_key,
                                                       std::string_view install_id) const override;

private:
  std::filesystem::path local_data_folder_;
  FindBoundInstall find_gta6_;
};

// The record file name of an installation root: the lowercase hexadecimal
// SHA-256 of the root's normalized text, then ".json".
std::string installation_record_name(std::string_view root_text);

}  // namespace ridod::blocks
