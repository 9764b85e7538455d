/*
 * Works out where the slots of an installation can lie and reads the files that say which one it
 * has. `build_slot_context` checks the paths and the id and derives the adjacent and fallback
 * candidates, and `load_slot_binding` then turns the saved binding into a candidate. The marker in
 * the slot folder has to confirm it before `resolve_gta6_slot_folder` returns a path. The lookups
 * at the end run this chain for several possible ids and fall back to the path they were given.
 * Nothing here writes to disk.
 */
#include "games/slots/gta6_slots.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::games {

namespace slot_detail {

// Path equality of the managed records: the comparable Windows path text
// of both (slashes alike, verbatim prefix and trailing separators dropped),
// compared byte for byte.
bool slot_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return text::normalize_windows_path_text(a.string()) == text::normalize_windows_path_text(b.string());
}

// A link, a missing entry and an unreadable one all answer false, so false does not prove that the
// place is free.
bool is_real_folder(const std::filesystem::path& path) {
  if (!fs::refuse_link_or_reparse_path(path)) return false;
  auto status = platform::metadata_no_follow(path);
  return status && status->is_directory();
}

// The last component of the folder as UTF-8 text, none when it has none.
std::optional<std::string> last_component(const std::filesystem::path& folder) {
  // A trailing separator leaves an empty file name: "/games/GTA6/" is trimmed to "/games/GTA6" and
  // gives "GTA6". A bare root stops the loop and gives none.
  auto trimmed = folder;
  while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
  const auto name = trimmed.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

// Places the slot beside the game folder: "/games/GTA6" gives the base "/games" with the name
// "GTA6-RIDOD", or "GTA6-RIDOD-test" for a test build.
SlotCandidate adjacent_candidate(const std::filesystem::path& game_root, SlotBuild build) {
  auto trimmed = game_root;
  while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
  const auto base = last_component(trimmed).value_or("GTA6");
  // A game folder that is itself a root has no parent to hold a sibling, so the slot goes inside
  // it under the default name.
  const bool has_parent = trimmed.has_relative_path() && trimmed.parent_path() != trimmed;
  SlotCandidate candidate;
  candidate.dir = has_parent ? trimmed.parent_path() : trimmed;
  candidate.name = base + (build == SlotBuild::test ? "-RIDOD-test" : "-RIDOD");
  candidate.location = SlotLocation::adjacent;
  return candidate;
}

// Install id "0123456789abcdef" gives the name "RIDOD Games/gta6/0123456789ab" below the fallback
// root. Two ids that share their first 12 digits get the same folder; the full id in the marker
// tells them apart.
SlotCandidate fallback_candidate(const std::filesystem::path& fallback_root, std::string_view install_id,
                                 SlotBuild build) {
  SlotCandidate candidate;
  candidate.dir = fallback_root;
  candidate.name = std::string("RIDOD Games/") + (build == SlotBuild::test ? "gta6-test" : "gta6") + "/" +
                   std::string(install_id.substr(0, 12));
  candidate.location = SlotLocation::fallback;
  return candidate;
}

// Splits a recorded slot folder back into base and name. The location is `previous` whatever place
// the folder once was, so the stricter marker rule applies to it.
std::optional<SlotCandidate> candidate_from_slot_folder(const std::filesystem::path& folder,
                                                        std::optional<std::string> previous_owner) {
  if (!folder.is_absolute() || !fs::refuse_link_or_reparse_path(folder)) return std::nullopt;
  auto name = last_component(folder);
  if (!name) return std::nullopt;
  // The loop ends because a last component was found above; a bare root has already returned.
  auto trimmed = folder;
  while (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  SlotCandidate candidate;
  candidate.dir = trimmed.parent_path();
  candidate.name = *name;
  candidate.previous_owner = std::move(previous_owner);
  candidate.location = SlotLocation::previous;
  return candidate;
}

// The build kind has to match everywhere. The adjacent place follows from the game folder itself,
// so any installation's marker counts there. Elsewhere the marker must name this installation or
// the candidate's previous owner, which also covers a take-over whose marker was not yet written.
bool slot_marker_matches(const SlotContext& context, const SlotCandidate& candidate) {
  auto marker = read_gta6_slot_marker(candidate.slot_folder());
  if (!marker || marker->test != (context.build == SlotBuild::test)) return false;
  if (candidate.location == SlotLocation::adjacent) return true;
  return marker->install_id == context.install_id ||
         (candidate.previous_owner && marker->install_id == *candidate.previous_owner);
}

// Returns the slot folder itself, not the Vantle folder whose presence it requires.
std::optional<std::filesystem::path> existing_vantle_slot(const SlotContext& context, const SlotCandidate& candidate) {
  if (!slot_marker_matches(context, candidate)) return std::nullopt;
  if (!is_real_folder(candidate.slot_folder() / "Vantle")) return std::nullopt;
  return candidate.slot_folder();
}

}  // namespace slot_detail

using namespace slot_detail;

// Every identifier other than the program's own counts as a test build, so an unknown one cannot
// reach production slots.
SlotBuild slot_build_of(std::string_view app_identifier) {
  return app_identifier == fs::app_identifier ? SlotBuild::production : SlotBuild::test;
}

// These words are stored in binding files, both inside the record and as the whole content of the
// bare form. Renaming one makes saved bindings unreadable.
const json::EnumTable<SlotLocation>& json_enum(json::Tag<SlotLocation>) {
  static const json::EnumTable<SlotLocation> table(
      "Location",
      {{"adjacent", SlotLocation::adjacent}, {"fallback", SlotLocation::fallback}, {"previous", SlotLocation::previous}});
  return table;
}

// The field names are the marker's format on disk; existing slots lose their owner if one is
// renamed.
const json::RecordForm<SlotOwner>& json_record(json::Tag<SlotOwner>) {
  static const auto declared = json::RecordForm<SlotOwner>("Owner", json::Casing::snake)
                                   .field("schema", &SlotOwner::schema)
                                   .field("install_id", &SlotOwner::install_id)
                                   .field("test", &SlotOwner::test);
  return declared;
}

// A record without a previous owner reads as none, and none is written as no key at all. Adoption
// tokens hash this same form, so changing it changes the tokens as well.
const json::RecordForm<SlotBinding>& json_record(json::Tag<SlotBinding>) {
  static const auto declared = json::RecordForm<SlotBinding>("Binding")
                                   .field("location", &SlotBinding::location)
                                   .field("game_root", &SlotBinding::game_root)
                                   .field("slot_directory", &SlotBinding::slot_directory)
                                   .field("previous_owner", &SlotBinding::previous_owner,
                                          json::FieldOptions{.defaulted = true, .skip_if_none = true});
  return declared;
}

// Ids become file names, and hex digits alone keep separators and dots out of them. The lower
// limit of 12 fills the fallback folder's name, and the 64 digits of an `installation_identifier`
// fit within the upper one.
bool is_slot_id(std::string_view text) {
  if (text.size() < 12 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Tries the full record first, then a bare location such as "adjacent" in JSON quotes. When
// neither fits, one fixed text stands in for both parse errors.
Result<SavedBinding, std::string> parse_saved_binding(std::string_view text) {
  if (auto binding = json::from_text<SlotBinding>(text)) return SavedBinding(std::move(*binding));
  if (auto location = json::from_text<SlotLocation>(text)) return SavedBinding(*location);
  return fail(std::string(untagged_binding_text));
}

// A missing file and one that does not parse give the same empty answer; a caller that must tell
// them apart has to look at the path itself.
std::optional<SavedBinding> read_saved_binding(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file_capped(path, max_binding_bytes);
  if (!bytes) return std::nullopt;
  auto binding = parse_saved_binding(*bytes);
  if (!binding) return std::nullopt;
  return std::move(*binding);
}

std::optional<SlotOwner> read_gta6_slot_marker(const std::filesystem::path& slot_folder) {
  auto bytes = fs::read_regular_file_capped(slot_folder / std::string(slot_marker_name), max_marker_bytes);
  if (!bytes) return std::nullopt;
  auto owner = json::from_text<SlotOwner>(*bytes);
  // A marker with another schema or a malformed id counts as no marker, so callers can rely on the
  // id being well formed.
  if (!owner || owner->schema != 1 || !is_slot_id(owner->install_id)) return std::nullopt;
  return std::move(*owner);
}

// Gives none unless both roots are absolute and free of links and the id is well formed. Later
// steps build file names and the fallback name from the id without checking it again. `app_data`
// is taken as it is.
std::optional<SlotContext> build_slot_context(const std::filesystem::path& app_data,
                                              const std::filesystem::path& fallback_root,
                                              const std::filesystem::path& game_root, std::string_view install_id,
                                              SlotBuild build) {
  if (!fs::refuse_link_or_reparse_path(game_root) || !fs::refuse_link_or_reparse_path(fallback_root)) {
    return std::nullopt;
  }
  if (!game_root.is_absolute() || !fallback_root.is_absolute() || !is_slot_id(install_id)) return std::nullopt;
  SlotContext context;
  context.app_data = app_data;
  context.game_root = game_root;
  context.install_id = std::string(install_id);
  context.build = build;
  context.adjacent = adjacent_candidate(game_root, build);
  context.fallback = fallback_candidate(fallback_root, install_id, build);
  return context;
}

std::filesystem::path slot_bindings_path(const std::filesystem::path& app_data, std::string_view install_id) {
  // The id goes into the file name unchanged, so it should have passed `is_slot_id`.
  return app_data / std::string(slot_bindings_folder) / (std::string(install_id) + ".json");
}

// Gives the candidate the binding stands for, or none when the binding no longer fits this
// context. It does not look at the slot folder's marker; that is left to the caller.
std::optional<SlotCandidate> load_slot_binding(const SlotContext& context) {
  auto saved = read_saved_binding(slot_bindings_path(context.app_data, context.install_id));
  if (!saved) return std::nullopt;
  // The bare form names no folders, so the places derived for this context are used. A bare
  // "previous" says nothing about where the slot lies and gives none.
  if (const auto* location = std::get_if<SlotLocation>(&*saved)) {
    switch (*location) {
      case SlotLocation::adjacent: return context.adjacent;
      case SlotLocation::fallback: return context.fallback;
      case SlotLocation::previous: return std::nullopt;
    }
    return std::nullopt;
  }
  const auto& binding = std::get<SlotBinding>(*saved);
  // A binding recorded for another game folder does not count for this one, even under the same
  // id.
  if (!slot_paths_equal(binding.game_root, context.game_root)) return std::nullopt;
  switch (binding.location) {
    case SlotLocation::adjacent: {
      // The recorded folder must still be the one derived today. A binding that says adjacent but
      // names another directory is treated as none and not followed.
      if (!slot_paths_equal(binding.slot_directory, context.adjacent.slot_folder())) return std::nullopt;
      auto candidate = context.adjacent;
      // The previous owner travels with the candidate, so a claim that finishes a take-over still
      // knows whose marker to expect.
      candidate.previous_owner = binding.previous_owner;
      return candidate;
    }
    case SlotLocation::fallback:
      if (!slot_paths_equal(binding.slot_directory, context.fallback.slot_folder())) return std::nullopt;
      return context.fallback;
    case SlotLocation::previous:
      // Here the recorded directory is the only source of the path, so it is checked for links and
      // for being absolute.
      return candidate_from_slot_folder(binding.slot_directory, binding.previous_owner);
  }
  return std::nullopt;
}

// A binding is not enough for an answer: the slot must also carry a matching marker and a real
// Vantle folder. Each failed step gives the same empty result.
std::optional<std::filesystem::path> resolve_gta6_slot_folder(const std::filesystem::path& app_data,
                                                             const std::filesystem::path& fallback_root,
                                                             const std::filesystem::path& game_root,
                                                             std::string_view slot_id, SlotBuild build) {
  auto context = build_slot_context(app_data, fallback_root, game_root, slot_id, build);
  if (!context) return std::nullopt;
  auto candidate = load_slot_binding(*context);
  if (!candidate) return std::nullopt;
  return existing_vantle_slot(*context, *candidate);
}

SlotFoldersSource program_slot_folders(std::string app_identifier) {
  // The folders are looked up at each call and not when the source is made. The closure owns its
  // copy of the identifier, so it may outlive the caller's string.
  return [identifier = std::move(app_identifier)]() -> std::optional<SlotFolders> {
    auto app_data = fs::resolve_local_data_dir();
    if (!app_data) return std::nullopt;
    auto local = platform::local_app_data_folder();
    if (!local) return std::nullopt;
    return SlotFolders{*app_data, *local, slot_build_of(identifier)};
  };
}

// Tries the explicit slot id first and then the recorded ids in their given order; the first one
// that resolves wins.
std::optional<std::filesystem::path> find_gta6_slot_replacement(const SlotFolders& folders,
                                                                const std::filesystem::path& game_path,
                                                                const std::optional<std::string>& slot_text,
                                                                const std::vector<std::string>& recorded_slot_ids) {
  auto app_data = fs::check_app_data_dir(folders.app_data);
  if (!app_data) return std::nullopt;
  auto local = fs::check_app_data_dir(folders.local_app_data);
  if (!local) return std::nullopt;
  if (slot_text) {
    if (auto found = resolve_gta6_slot_folder(*app_data, *local, game_path, *slot_text, folders.build)) return found;
  }
  for (const auto& slot_id : recorded_slot_ids) {
    // This id was already tried above and would fail again.
    if (slot_text && slot_id == *slot_text) continue;
    if (auto found = resolve_gta6_slot_folder(*app_data, *local, game_path, slot_id, folders.build)) return found;
  }
  return std::nullopt;
}

// Collects the folders from the bindings alone, so a slot that is not there at the moment is
// listed too. A bindings folder that cannot be listed gives an empty list.
std::vector<std::filesystem::path> bound_gta6_slot_folders(const std::filesystem::path& app_data) {
  std::vector<std::filesystem::path> folders;
  auto listing = platform::list_folder_no_follow(app_data / std::string(slot_bindings_folder));
  if (!listing) return folders;
  for (const auto& entry : listing->entries) {
    // Declined markers share this folder and are passed over by their extension.
    if (entry.type != platform::FileType::regular || !entry.name.ends_with(".json")) continue;
    auto saved = read_saved_binding(app_data / std::string(slot_bindings_folder) / entry.name);
    if (!saved) continue;
    const auto* binding = std::get_if<SlotBinding>(&*saved);
    if (binding == nullptr) continue;
    const std::filesystem::path folder(binding->slot_directory);
    if (!folder.is_absolute()) continue;
    // Two installations can name the same slot, as after a take-over when the old owner's binding
    // is still there. The comparison is on the path as recorded, not on normalized text.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  return folders;
}

std::vector<std::filesystem::path> recorded_gta6_slot_folders(const std::filesystem::path& app_data) {
  std::vector<std::filesystem::path> folders = bound_gta6_slot_folders(app_data);
  // Keeps the slots that are there now and carry a readable marker; whose marker it is does not
  // matter.
  std::erase_if(folders, [](const std::filesystem::path& folder) {
    return !is_real_folder(folder) || !read_gta6_slot_marker(folder);
  });
  return folders;
}

// Derives a stable id from game, version and folder. The folder is normalized first, so spellings
// that normalize alike share an id. Changing any ingredient changes the ids, and bindings filed
// under the old ones are no longer found.
std::string installation_identifier(std::string_view game_key, std::string_view version_id, std::string_view folder) {
  const auto root = text::normalize_install_path_for_game(game_key, text::normalize_windows_path_text(folder));
  std::string material;
  // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would hash
  // alike.
  material.append(game_key).push_back('\0');
  material.append(version_id).push_back('\0');
  material.append(root);
  return crypto::sha256_hex(material);
}

std::optional<std::string> lookup_recorded_game_folder(const SlotFoldersSource& folders, std::string_view game_key,
                                                       const std::vector<std::string>& version_ids,
                                                       std::string_view path, std::string_view install_id) {
  // An unset source means that no slot lookup is available, which is not an error.
  if (!folders) return std::nullopt;
  auto resolved = folders();
  if (!resolved) return std::nullopt;
  std::vector<std::string> recorded;
  recorded.reserve(version_ids.size());
  // The ids are recomputed from the path as given, one for each version, so a slot can be found
  // without knowing which version it was bound under.
  for (const auto& version_id : version_ids) recorded.push_back(installation_identifier(game_key, version_id, path));
  std::optional<std::string> slot_text;
  // An empty install id means none was given, and only the computed ids are tried.
  if (!install_id.empty()) slot_text = std::string(install_id);
  auto found = find_gta6_slot_replacement(*resolved, std::filesystem::path(std::string(path)), slot_text, recorded);
  if (!found) return std::nullopt;
  return found->string();
}

std::string resolve_game_path_with_fallback(const SlotFoldersSource& folders, std::string_view game_key,
                                            const std::vector<std::string>& version_ids, std::string_view path,
                                            std::string_view install_id) {
  // Without a resolved slot the given path comes back unchanged, so the result does not tell
  // whether a slot was found.
  return lookup_recorded_game_folder(folders, game_key, version_ids, path, install_id).value_or(std::string(path));
}

}  // namespace ridod::games
