// The installations of a game page's versions and the rules every page
// request shares about them.
//
// - Normalized root: how two folder texts are compared as the same
//   installation ("/" and "\" alike, trailing separators dropped,
//   lower-cased; for "lostark" a final "\efgame" cut off).
// - Installation identifier: the SHA-256 of game key, NUL, versionId, NUL
//   and the normalized root, as 64 lowercase hex digits. The page gets it
//   with the state and sends it back; the host recomputes it from a
//   verified folder before it acts, so a page cannot name a folder the host
//   did not verify.
// - Version registry: what discovery found for each version, checked
//   against the version's folder rule, one entry per normalized root.
// - Selection: which version and installation the page's settings point at
//   now, with its install state ("ready", "missing", "select_required",
//   "invalid") and whether a registered launch exists for it.
// - The checks that turn a page's (version, installation) pair into a
//   verified folder, and the folder path limit of GTA6.
//
// Folders are looked at only through the game library's recognition
// (real folders on fixed drives, no links on the way); nothing here writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/game/game_requests.hpp"
#include "commands/launch/game_sessions.hpp"
#include "commands/launch/launch_target.hpp"
#include "content_rules/game_description/description_model.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::discovery {
struct DiscoveryMachine;
}

namespace ridod::blocks::game {

using content_rules::GameDescription;
using content_rules::GameVersion;
using launch::GameBlockError;
using launch::LaunchTarget;
using payload::ErrorCode;

GameBlockError block_error(ErrorCode code, std::string_view message);

// ---- Paths and identifiers ---------------------------------------------------

// The folder's canonical form when it is an existing real folder on a fixed
// drive; none otherwise.
std::optional<std::string> canonicalize_game_directory(std::string_view folder);

// Canonical form when there is one (the text as given otherwise), then the
// comparable Windows path text, then the game's install-path rule.
std::string normalized_install_root(std::string_view game_key, std::string_view folder);

std::string installation_identifier(std::string_view game_key, std::string_view version_id, std::string_view folder);

// The path's normalized form starts with the folder's normalized root and a
// separator.
bool is_path_inside_installation(std::string_view game_key, std::string_view folder, std::string_view path);

// The final component of the path is valid UTF-8 and equals one of the
// names ignoring ASCII case.
bool file_name_in_list(const std::vector<std::string>& names, std::string_view path);

// Every process name of every version in version order; GTA6 adds the
// runtime's "vantle.exe".
std::vector<std::string> collect_description_process_names(const GameDescription& description);

Result<const GameVersion*, GameBlockError> resolve_registered_version(const GameDescription& description,
                                                                      std::string_view version_id);

// ---- The registry ---------------------------------------------------------------

struct InstallFacts {
  std::string folder;                        // canonical
  std::optional<LaunchTarget> launch_target; // the platform's, when discovery found one
  friend bool operator==(const InstallFacts&, const InstallFacts&) = default;
};
// versionId -> normalized root -> facts.
using VersionRegistry = std::map<std::string, std::map<std::string, InstallFacts>>;

// One installation discovery found, with the version it was found for.
struct FoundInstall {
  std::string version_id;
  std::string folder;
  std::optional<LaunchTarget> launch_target;
};
using InstallFinder = std::function<std::vector<FoundInstall>(const GameDescription&)>;

// The game library's finders over the description's own rules, version by
// version. Blocking: run on the blocking pool.
std::vector<FoundInstall> discover_description_installs(const GameDescription& description);
// The same on the given machine (the program reads its own).
std::vector<FoundInstall> discover_description_installs(const GameDescription& description,
                                                        std::shared_ptr<const discovery::DiscoveryMachine> machine);

// Drops unknown versions and folders failing their version's rule; a later
// installation at the same root replaces the earlier one.
VersionRegistry load_version_registry(const GameDescription& description, const InstallFinder& finder);

// ---- Selection ------------------------------------------------------------------

enum class InstallState : std::uint8_t { ready, missing, select_required, invalid };
std::string_view install_state_text(InstallState state);

struct Selection {
  std::string version_id;
  std::optional<std::string> install_id;
  std::optional<std::string> directory;
  InstallState install_state = InstallState::missing;
  bool can_launch = false;
  friend bool operator==(const Selection&, const Selection&) = default;
};
// {versionId, installId, directory, installState, canLaunch}; absent ids null.
json::Value write_game_selection(const Selection& selection);

// The registered launch of an installation, by the version's launch kind;
// none when there is none or a check fails.
std::optional<LaunchTarget> registered_launch(const VersionRegistry& registry, const GameDescription& description,
                                              const GameVersion& version, std::string_view folder);

// A "ready" selection of the folder.
Selection installation_entry(const VersionRegistry& registry, const GameDescription& description,
                             const GameVersion& version, std::string_view folder);

Result<Selection, GameBlockError> resolve_game_selection(const VersionRegistry& registry,
                                                         const GameDescription& description, const Settings& settings,
                                                         const std::optional<std::string>& explicit_version);

// ---- The managed launch -----------------------------------------------------------
// Who a managed GTA6 launch is for: the game, the installation and the
// caller's account generation (0 when signed out).
struct ManagedLaunchReference {
  std::string game_key;
  std::string install_id;
  std::uint64_t account_generation = 0;
  friend bool operator==(const ManagedLaunchReference&, const ManagedLaunchReference&) = default;
};
// Only GTA6 has a managed launch: another game is {unavailable, "the
// managed launch is unavailable for this game"}; an empty installation
// identifier is {not_installed, "no verified installation"}.
Result<ManagedLaunchReference, GameBlockError> managed_launch_reference(const GameDescription& description,
                                                                        std::uint64_t account_generation,
                                                                        std::string_view install_id);

// ---- Folder choices ------------------------------------------------------------------

inline constexpr std::size_t max_remembered_versions = 32;
inline constexpr std::size_t max_install_id_bytes = 128;
inline constexpr std::size_t folder_path_limit = 250;
inline constexpr std::size_t min_reserved_tail = 24;

// UTF-16 code units of a text (a verbatim drive prefix "\\?\" not counted).
std::size_t folder_length_utf16(std::string_view folder);
// The longest marker path (anyOf and exclude) of the versions, or of the
// one named; never below `start`.
std::size_t longest_rule_path(const std::vector<GameVersion>& versions, const std::optional<std::string>& version_id,
                              std::size_t start);

// The registered versions installed exactly at the chosen folder, in
// versionId order; path_too_long for a GTA6 folder over the limit.
Result<std::vector<std::string>, GameBlockError> find_versions_at_directory(const VersionRegistry& registry,
                                                                            const GameDescription& description,
                                                                            const DirectoryArgs& choice);

// The installation the host confirmed last.
struct VerifiedInstallation {
  std::string version_id;
  std::string install_id;
  std::string folder;
  friend bool operator==(const VerifiedInstallation&, const VerifiedInstallation&) = default;
};

// The page's (version, installation) pair as a verified folder, from the
// resolved selection or the settings (see the .cpp for the order).
Result<VerifiedInstallation, GameBlockError> select_game_target(const VersionRegistry& registry,
                                                                const GameDescription& description,
                                                                const Settings& settings,
                                                                const std::optional<VerifiedInstallation>& last_verified,
                                                                std::string_view version_id,
                                                                std::string_view install_id);

// What a confirmation before launch, close or stop reads of the host.
struct SelectionView {
  std::optional<Selection> selection;  // none: not observed yet
  bool uncertain = false;
  std::vector<launch::RunningSession> running;
};
Result<VerifiedInstallation, GameBlockError> confirm_selected_installation(const SelectionView& view,
                                                                           std::string_view version_id,
                                                                           std::string_view install_id);

// What a call of another block host (saves, cloud saves, configuration)
// must find in the page's current selection before it acts on the
// installation it names, in this order: a selection with a folder (else
// not_installed); the same installation identifier (else not_permitted);
// its version in the description (else unavailable); the folder still
// passing that version's rule (else not_installed); and the identifier
// recomputed from the folder found again (else unavailable). The page
// cannot name an installation it is not showing, nor one whose folder
// changed under the selection.
Result<VerifiedInstallation, payload::TaskError> check_selection_names_installation(
    const GameDescription& description, const std::optional<Selection>& selection, std::string_view install_id);

}  // namespace ridod::blocks::game
