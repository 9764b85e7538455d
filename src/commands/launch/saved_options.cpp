/*
 * Keeps the launch options of each game installation in a small JSON file that is read afresh for
 * every query, with no copy held in memory. Queries and saves find the file through options_path
 * and parse it with read_file; all but the mods switch can fall back to the previous copy. A save
 * merges the request into what is stored, checks size and permit, then writes the previous copy
 * before the main file. Saves hold the store's mutex; reads take no lock and rely on the files
 * being replaced atomically.
 */
#include "commands/launch/saved_options.hpp"

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::launch {
namespace saved_options_detail {

bool is_switch(std::string_view key) { return key == gentle_alt_f4_key || key == mods_enabled_key; }

// The limit counts bytes, not characters: 85 three-byte characters (255 bytes) pass, 86 (258
// bytes) do not. Null, arrays and objects are refused.
bool storable(const json::Value& value) {
  return value.is_bool() || value.is_number() || (value.is_string() && value.as_string().size() <= 256);
}

GameBlockError save_failed() { return game_error(ErrorCode::failed, "could not save game launch options"); }

std::filesystem::path previous_path(const std::filesystem::path& path) {
  return path.parent_path() / (path.stem().string() + ".previous.json");
}

}  // namespace saved_options_detail

using namespace saved_options_detail;

std::filesystem::path SavedOptionsStore::options_path(std::string_view game_key, std::string_view install_path) const {
  // The digest depends on this exact normalisation; changing it would give existing folders new
  // file names and leave their saved options unfound.
  const std::string normalized =
      text::normalize_install_path_for_game(game_key, text::normalize_windows_path_text(install_path));
  std::string keyed(game_key);
  // The NUL keeps key and folder apart: without it "gta6" with "x" and "gta" with "6x" would both
  // hash "gta6x".
  keyed.push_back('\0');
  keyed += normalized;
  return folder_ / (crypto::sha256_hex(keyed) + ".json");
}

std::optional<SavedOptions> SavedOptionsStore::read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the file's place counts as unusable.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto bytes = fs::read_regular_file_capped(path, saved_options_cap);
  if (!bytes) return std::nullopt;
  json::TextReader reader(*bytes);
  auto value = reader.value(json::DuplicateKeys::refuse);
  if (!value || !value->is_object()) return std::nullopt;
  SavedOptions options;
  for (const auto& [key, entry] : value->as_object()) {
    // One bad entry rejects the whole file, so callers never work with a partly read map.
    if (!storable(entry)) return std::nullopt;
    options.emplace(key, entry);
  }
  return options;
}

SavedOptions SavedOptionsStore::read_with_fallback(const std::filesystem::path& path) {
  if (auto file = read_file(path)) return std::move(*file);
  if (auto previous = read_file(previous_path(path))) return std::move(*previous);
  return {};
}

// True only when both paths are known not to exist. A status that cannot be read has another type
// than not_found, so it counts as present and mods_enabled stays off.
bool SavedOptionsStore::files_absent(const std::filesystem::path& path) {
  for (const auto& candidate : {path, previous_path(path)}) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(candidate, ec);
    if (status.type() != std::filesystem::file_type::not_found) return false;
  }
  return true;
}

bool SavedOptionsStore::gentle_alt_f4(std::string_view game_key, std::string_view install_path) const {
  const auto options = read_with_fallback(options_path(game_key, install_path));
  const auto it = options.find(std::string(gentle_alt_f4_key));
  return it != options.end() && it->second.is_bool() && it->second.as_bool();
}

// Does not use the previous copy. No files at all, or a valid file without the switch, means on;
// an unusable main file, a lone previous copy or a value that is not boolean means off.
bool SavedOptionsStore::mods_enabled(std::string_view game_key, std::string_view install_path) const {
  const auto path = options_path(game_key, install_path);
  const auto file = read_file(path);
  if (!file) return files_absent(path);  // damaged or unreadable: mods off
  const auto it = file->find(std::string(mods_enabled_key));
  if (it == file->end()) return true;
  return it->second.is_bool() && it->second.as_bool();
}

SavedOptions strip_saved_options_for_version(const SavedOptions& options, const OptionFits& fits) {
  SavedOptions kept;
  for (const auto& [key, value] : options) {
    if (!is_switch(key) && fits(key, value)) kept.emplace(key, value);
  }
  return kept;
}

SavedOptions SavedOptionsStore::read_for_version(std::string_view game_key, std::string_view install_path,
                                                 const OptionFits& fits) const {
  return strip_saved_options_for_version(read_with_fallback(options_path(game_key, install_path)), fits);
}

std::string encode_saved_options(const SavedOptions& options) {
  json::Object object;
  for (const auto& [key, value] : options) object.insert_or_assign(key, value);
  return json::to_text(json::Value(std::move(object)));
}

Result<SavedOptions, GameBlockError> SavedOptionsStore::save(std::string_view game_key, std::string_view install_path,
                                                             const OptionFits& fits, const SaveRequest& request,
                                                             const std::function<bool()>& still_current) {
  const auto path = options_path(game_key, install_path);
  std::lock_guard lock(mutex_);
  // Kept apart from the merged options because later steps must know whether the main file itself
  // was usable.
  const auto file = read_file(path);
  SavedOptions options = file ? *file : read_with_fallback(path);
  if (request.options) {
    // With {a:1, b:2} stored, a version that declares only a and c, and a request of {c:3}, a is
    // dropped and {b:2, c:3} remains. An empty request map thus clears this version's options,
    // while an absent one leaves them alone.
    std::erase_if(options, [&](const auto& entry) { return !is_switch(entry.first) && fits(entry.first, entry.second); });
    for (const auto& [key, value] : *request.options) options.insert_or_assign(key, value);
  }
  if (request.gentle_alt_f4) options.insert_or_assign(std::string(gentle_alt_f4_key), *request.gentle_alt_f4);
  if (request.mods_enabled) {
    options.insert_or_assign(std::string(mods_enabled_key), *request.mods_enabled);
  } else if (!file && !files_absent(path)) {
    // A damaged file must not turn mods on by losing the switch.
    options.insert_or_assign(std::string(mods_enabled_key), false);
  }
  const std::string bytes = encode_saved_options(options);
  if (bytes.size() > saved_options_cap) {
    return fail(game_error(ErrorCode::invalid_params, "saved launch options exceed the size limit"));
  }
  // Runs with the mutex held, so the callback must not call save on this store.
  if (!still_current()) return fail(game_error(ErrorCode::unavailable, "the game mount is no longer current"));
  (void)platform::make_directories(folder_);
  // Only a valid main file is copied, so a damaged one never overwrites a good previous copy. If
  // this write fails, the main file is still untouched.
  if (file && !fs::write_file_atomically(previous_path(path), encode_saved_options(*file))) return fail(save_failed());
  if (!fs::write_file_atomically(path, bytes)) return fail(save_failed());
  return strip_saved_options_for_version(options, fits);
}

}  // namespace ridod::launch
