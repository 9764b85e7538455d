// Where a game's files really are when the managed GTA6 runtime runs it
// from a slot folder of its own, read from the records the managed engine
// keeps: the slot binding of an installation ("managed-slot-bindings/<id>
// .json" in the local data folder) and the slot marker inside the slot
// folder (".ridod-gta6-slot.json").
//
// Everything here only reads. A record that is missing, linked, too large,
// not a regular file or not readable counts as absent; nothing is repaired,
// created or deleted, and no failure reaches the caller: a path without a
// recorded replacement comes back unchanged.
//
// Slot naming, fixed for an installation (game root R, install id I):
//   adjacent: next to R, named by R's last component (or "GTA6") followed
//             by "-RIDOD" ("-RIDOD-test" in a test build);
//   fallback: below LocalAppData, "RIDOD Games/gta6/<first 12 of I>"
//             ("gta6-test" in a test build).
// A slot counts only when its marker was written by the same build kind
// (and, away from the adjacent place, names I or the slot's previous
// owner) and its "Vantle" folder exists as a real folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::games {

// The build kind a slot was named and marked by: the production program
// (application identifier exactly "com.ridod.tidewell") or a test build.
enum class SlotBuild : std::uint8_t { production, test };
SlotBuild slot_build_of(std::string_view app_identifier);

// Where a slot folder lies: "adjacent" (0), "fallback" (1), "previous" (2).
enum class SlotLocation : std::uint8_t { adjacent, fallback, previous };
const json::EnumTable<SlotLocation>& json_enum(json::Tag<SlotLocation>);

// The slot marker {schema, install_id, test}; unknown keys refused.
struct SlotOwner {
  std::uint8_t schema = 1;
  std::string install_id;
  bool test = false;
  friend bool operator==(const SlotOwner&, const SlotOwner&) = default;
};
const json::RecordForm<SlotOwner>& json_record(json::Tag<SlotOwner>);

// The slot binding {location, gameRoot, slotDirectory, previousOwner?}.
struct SlotBinding {
  SlotLocation location = SlotLocation::adjacent;
  std::string game_root;
  std::string slot_directory;
  std::optional<std::string> previous_owner;
  friend bool operator==(const SlotBinding&, const SlotBinding&) = default;
};
const json::RecordForm<SlotBinding>& json_record(json::Tag<SlotBinding>);

// A binding file holds the record above or, in the older form, a bare
// location word.
using SavedBinding = std::variant<SlotBinding, SlotLocation>;

inline constexpr std::string_view slot_bindings_folder = "managed-slot-bindings";
inline constexpr std::string_view slot_marker_name = ".ridod-gta6-slot.json";
inline constexpr std::uint64_t max_binding_bytes = 131072;
inline constexpr std::uint64_t max_marker_bytes = 1024;
inline constexpr std::string_view untagged_binding_text = "data did not match any variant of untagged enum SavedBinding";

// 12 to 128 characters, each 0-9, a-f or A-F.
bool is_slot_id(std::string_view text);

// The binding file's text read as either form; the error is the untagged
// text above.
Result<SavedBinding, std::string> parse_saved_binding(std::string_view text);
// The binding file read link-free and capped; none for every failure.
std::optional<SavedBinding> read_saved_binding(const std::filesystem::path& path);
// The marker of a slot folder; none when absent, unreadable, of another
// schema or with a malformed install id.
std::optional<SlotOwner> read_gta6_slot_marker(const std::filesystem::path& slot_folder);

// One place a slot of an installation may lie.
struct SlotCandidate {
  std::filesystem::path dir;
  std::string name;
  std::optional<std::string> previous_owner;
  SlotLocation location = SlotLocation::adjacent;
  std::filesystem::path slot_folder() const { return dir / name; }
  friend bool operator==(const SlotCandidate&, const SlotCandidate&) = default;
};

// The folders the slot of one installation is looked for with.
struct SlotContext {
  std::filesystem::path app_data;
  std::filesystem::path game_root;
  std::string install_id;
  SlotBuild build = SlotBuild::production;
  SlotCandidate adjacent;
  SlotCandidate fallback;
};

// Both roots link-free and absolute and the id a slot id, else none.
std::optional<SlotContext> build_slot_context(const std::filesystem::path& app_data,
                                              const std::filesystem::path& fallback_root,
                                              const std::filesystem::path& game_root, std::string_view install_id,
                                              SlotBuild build);
std::filesystem::path slot_bindings_path(const std::filesystem::path& app_data, std::string_view install_id);
// The candidate the context's binding file names, none when it names none
// (or another game root).
std::optional<SlotCandidate> load_slot_binding(const SlotContext& context);
// The slot folder of the installation bound in its binding, when its
// marker matches and its "Vantle" folder exists; none otherwise.
std::optional<std::filesystem::path> resolve_gta6_slot_folder(const std::filesystem::path& app_data,
                                                             const std::filesystem::path& fallback_root,
                                                             const std::filesystem::path& game_root,
                                                             std::string_view slot_id, SlotBuild build);

// The folders a replacement is looked up under; each is checked as a data
// folder before use and the lookup answers nothing when one fails.
struct SlotFolders {
  std::filesystem::path app_data;        // the program's local data folder
  std::filesystem::path local_app_data;  // the user's LocalAppData
  SlotBuild build = SlotBuild::production;
};
// Resolves the folders anew on each call; a failure means "no data folder".
using SlotFoldersSource = std::function<std::optional<SlotFolders>()>;
// The program's own folders: the local data folder and LocalAppData.
SlotFoldersSource program_slot_folders(std::string app_identifier);

// Helpers the slot choice shares with the lookups above.
namespace slot_detail {
bool slot_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_real_folder(const std::filesystem::path& path);
std::optional<SlotCandidate> candidate_from_slot_folder(const std::filesystem::path& folder,
                                                        std::optional<std::string> previous_owner);
bool slot_marker_matches(const SlotContext& context, const SlotCandidate& candidate);
}  // namespace slot_detail

// The slot of the caller's slot text first, then of each recorded install's
// slot id that differs from it, in order: the first slot folder found.
std::optional<std::filesystem::path> find_gta6_slot_replacement(const SlotFolders& folders,
                                                                const std::filesystem::path& game_path,
                                                                const std::optional<std::string>& slot_text,
                                                                const std::vector<std::string>& recorded_slot_ids);

// Every absolute slot folder the bindings of the data folder name, there or
// not (its disk may be away): the folders the file layer keeps private.
std::vector<std::filesystem::path> bound_gta6_slot_folders(const std::filesystem::path& app_data);

// Every slot folder the bindings of the data folder name that is there as a
// real folder with a slot marker of either build kind: the folders the
// program made for the managed runtime, which hold the player's live saves
// and which the start closes to other users once. A binding in the older
// form names no folder and gives none.
std::vector<std::filesystem::path> recorded_gta6_slot_folders(const std::filesystem::path& app_data);

// The installation identifier of (game key, version, folder): lowercase
// hex SHA-256 of key NUL version NUL normalized root.
std::string installation_identifier(std::string_view game_key, std::string_view version_id, std::string_view folder);

// The folder recorded for an installation of the game at `path`: the slot
// of `install_id`, else of the installation of each version at `path`
// whose identifier differs from it; none when nothing is recorded or the
// data folders cannot be used.
std::optional<std::string> lookup_recorded_game_folder(const SlotFoldersSource& folders, std::string_view game_key,
                                                       const std::vector<std::string>& version_ids,
                                                       std::string_view path, std::string_view install_id);
// `path` replaced by its recorded folder, or unchanged.
std::string resolve_game_path_with_fallback(const SlotFoldersSource& folders, std::string_view game_key,
                                            const std::vector<std::string>& version_ids, std::string_view path,
                                            std::string_view install_id);

}  // namespace ridod::games
