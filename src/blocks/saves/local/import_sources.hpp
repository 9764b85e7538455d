// GTA6 saves that other runtimes and launchers keep on this machine,
// offered to the page for import.
//
// A listing searches a fixed list of places (the vantle runtime's data
// folder, the fennick launcher's settings and data folders, cobbet's
// install list, quenby's homes) for GTA6 data folders ("7952987A" holding
// "saves" and/or "storage"), checks each one and answers them under
// opaque ids that stand, for five minutes and for the asking page only,
// for the folders; the page never names a path.
//
// What the unit promises:
// - The environment is read at the start of each listing; a variable set
//   but empty counts as unset; QUENBY_HOME is ignored when
//   QUENBY_HOME_PICKED is exactly "1"; QUENBY_DATA_DIR replaces every
//   quenby home. Windows path texts (the environment of the Wine prefix,
//   the launchers' files) are mapped to native folders by the caller's
//   `native_path`.
// - A candidate is listed only when it is a plain folder reached through
//   plain folders, does not overlap the installation's own data folder
//   (same text, inside or around it, or the same folder by identity), was
//   not reached before in the listing (identity), and holds at least one
//   member. "ready": the set is whole and has a slot; "incomplete": whole
//   without a slot; "missing_pair": a member missing.
// - Limits: 128 entries per fennick data folder, 128 non-empty lines of
//   installs.txt, 65536 bytes per launcher file, 32 sources per listing,
//   128 registered ids; a limit reached, or a slot count cut short, sets
//   "limited". A problem with one candidate only skips it.
// - Registration drops every expired id and every id of the same page
//   first; a lookup never removes one and answers `unavailable` for an
//   unknown, expired or other page's id, `invalid_params` for one that is
//   not 32 lowercase hexadecimal digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/permission_groups.hpp"
#include "core/payload/task_scope.hpp"
#include "core/payload/task_error.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::blocks::saves_local {

inline constexpr std::chrono::seconds import_source_lifetime{300};
inline constexpr std::size_t import_source_listing_limit = 32;
inline constexpr std::size_t import_source_table_limit = 128;
inline constexpr std::size_t import_source_folder_entry_limit = 128;
inline constexpr std::size_t import_source_line_limit = 128;
inline constexpr std::size_t import_small_file_limit = 65536;

enum class ImportKind : std::uint8_t { vantle, fennick, cobbet, quenby };

using FolderIdentity = platform::FileIdentity;

// What a listing reads of the machine: environment variables, and a path
// text (native, or a Windows drive path) as a native folder (none: not
// usable).
struct ImportMachine {
  std::function<std::optional<std::string>(std::string_view name)> environment;
  std::function<std::optional<std::filesystem::path>(std::string_view text)> native_path;
};

// Who listed a source: the page (label, origin, generation, page digest,
// installation) and its save scope.
struct ImportSourceOwner {
  std::string page_key;
  payload::Scope scope;
  friend bool operator==(const ImportSourceOwner&, const ImportSourceOwner&) = default;
};

// A listed or picked folder is held from before its identity is read for
// as long as the entry or the folder is kept (held_folder.hpp's
// `KeptEntry`): a drive that numbers what it meets keeps its number only
// while it is held.
struct ImportSourceEntry {
  ImportSourceOwner owner;
  std::chrono::system_clock::time_point expires_at;
  std::filesystem::path folder;
  FolderIdentity identity;
  platform::KeptEntry kept;
};
struct ImportSourceTable {
  std::mutex mutex;
  std::map<std::string, ImportSourceEntry> entries;
};

struct ImportFolder {
  std::filesystem::path folder;
  FolderIdentity identity;
  platform::KeptEntry kept;
};

// The identity of a plain folder reached through plain folders (an
// absolute path); not found, or invalid input for anything else.
Result<FolderIdentity, IoError> import_folder_identity(const std::filesystem::path& path);
// Whether two folders are one or one holds the other, by text or identity.
Result<bool, IoError> import_folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b);
// A plain file of at most 65536 bytes of UTF-8 (leading U+FEFF dropped) in
// a plain folder; none otherwise.
std::optional<std::string> read_import_text_file(const std::filesystem::path& path);
// A saves_dir of the fennick settings as candidate data folders.
std::vector<std::filesystem::path> expand_fennick_saves_dir(const std::filesystem::path& path);
// The GTA6 save set moved onto the data folder D (".../7952987A").
saves::SaveResult<saves::SaveSet> rebase_save_set_onto_data_folder(const std::filesystem::path& data_folder,
                                                                   const saves::SaveSet& set);

// A folder the user picked (a data folder, its "saves", or a folder holding
// "data/7952987A" or "7952987A"): exactly one candidate must exist and
// pass, else `unusable` (also ambiguous); none existing: `nothing_found`.
enum class PickedImportRefusal : std::uint8_t { unusable, nothing_found, io };
Result<ImportFolder, PickedImportRefusal> resolve_picked_import_folder(const std::filesystem::path& picked,
                                                                       const std::filesystem::path& anchor,
                                                                       const saves::SaveSet& set);

// The reply {"limited","sources"}; `anchor` is the installation's own data
// folder, `set` its save set, `page_current` the page's mount check.
Result<json::Value, payload::TaskError> list_import_sources(ImportSourceTable& table, const ImportSourceOwner& owner,
                                                            const ImportMachine& machine,
                                                            const std::filesystem::path& anchor,
                                                            const saves::SaveSet& set,
                                                            const std::function<bool()>& page_current,
                                                            std::chrono::system_clock::time_point now);

Result<ImportFolder, payload::TaskError> find_import_source(ImportSourceTable& table, const ImportSourceOwner& owner,
                                                            payload::PermissionGroup group, std::string_view game_key,
                                                            std::string_view source_id,
                                                            const std::function<bool()>& page_current,
                                                            std::chrono::system_clock::time_point now);

}  // namespace ridod::blocks::saves_local
