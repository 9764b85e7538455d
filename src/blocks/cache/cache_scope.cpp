/*
 * Ties a page's scope to the managed slot folder of its GTA6 install, decides whether that cache
 * is in use, and measures it. resolve_gta6_data_progress_cache comes first; its result feeds the
 * in-use check, the usage read and the recheck, which resolves afresh and compares. Lookups
 * outside the cache block go through CacheNeighbours, where an empty function leads to a refusal.
 * The settings file matters only for the otherPipelineDirectory flag of the usage; it does not
 * choose the folder handed to the walk.
 */
#include "blocks/cache/cache_scope.hpp"

#include <algorithm>

#include "content_rules/game_description/configuration/ini/ini_document.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"

namespace ridod::blocks {
namespace {

// True when `inner` is `outer` or lies below it (both canonical).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares whole path parts, so /games/gta60 does not count as lying in /games/gta6, which a
  // text prefix test would accept.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

constexpr std::uint64_t settings_file_cap = 524288;

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The last pipeline_cache_dir of the settings file, in any section; none
// for "default", a missing key or a file that cannot be read.
std::optional<std::string> read_pipeline_cache_dir(const std::filesystem::path& runtime_folder) {
  auto path = fs::join_checked_relative_path(runtime_folder, "data/7952987A/settings.ini");
  if (!path) return std::nullopt;
  auto bytes = fs::read_regular_file_capped(*path, settings_file_cap);
  if (!bytes) return std::nullopt;
  auto document = content_rules::parse_ini_document(content_rules::IniProfile::settings, *bytes);
  if (!document) return std::nullopt;
  std::optional<std::string> value;
  // The last entry wins, and "default" clears an earlier one: "D:/a" followed by "default" gives
  // none.
  for (const auto& entry : document->entries) {
    if (entry.name != "pipeline_cache_dir") continue;
    std::string_view token(document->text);
    token = trim(token.substr(entry.valueStart, entry.valueEnd - entry.valueStart));
    // Drops one pair of quotes after the trim, so blanks inside the quotes stay; the size test
    // keeps a lone quote from counting as a pair.
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') token = token.substr(1, token.size() - 2);
    if (equals_ignoring_ascii_case(token, "default")) {
      value.reset();
    } else {
      // Copied because the token points into document->text, which is gone when this function
      // returns.
      value = std::string(token);
    }
  }
  return value;
}

// The folder a pipeline_cache_dir value names, canonical; none when it is
// blank, holds a NUL, is relative with a root or drive prefix, or does not
// exist.
std::optional<std::filesystem::path> resolve_pipeline_folder(const std::filesystem::path& runtime_folder,
                                                             std::string_view value) {
  // The trim only serves the blank test; the path is built from the untrimmed value.
  if (trim(value).empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path given{std::string(value)};
  std::filesystem::path target;
  if (given.is_absolute()) {
    target = given.lexically_normal();
  } else if (!given.has_root_name() && !given.has_root_directory()) {
    // Relative values start at the runtime folder, so "cache/x/../pipelines" becomes its
    // cache/pipelines. On Windows, "C:dir" and "\dir" are not absolute but do carry a root, so
    // they fall to the branch below.
    target = (runtime_folder / given).lexically_normal();
  } else {
    return std::nullopt;
  }
  auto canonical = platform::canonicalize(target);
  if (!canonical) return std::nullopt;
  return *canonical;
}

}  // namespace

Result<Gta6CacheResolution, TaskError> resolve_gta6_data_progress_cache(const CacheNeighbours& neighbours,
                                                                        const Scope& page) {
  if (page.game != gta6_game_key) return fail(TaskError::not_permitted);
  // Calling an empty std::function would throw, so both are tested before use.
  if (!neighbours.find_page_install || !neighbours.find_managed_slot) return fail(TaskError::unavailable);
  auto install = neighbours.find_page_install(page);
  if (!install) return fail(install.error());
  auto slot = neighbours.find_managed_slot(install->key);
  if (!slot) return fail(slot.error());
  if (!slot->engine_ready || !slot->has_install) return fail(TaskError::unavailable);
  if (!slot->slot_folder) return fail(TaskError::not_installed);
  if (!fs::join_checked_relative_path(*slot->slot_folder, "data") ||
      !fs::join_checked_relative_path(*slot->slot_folder, "cache"))
    return fail(TaskError::unavailable);
  // Both folders must be canonical before lies_within, which compares parts as spelled, and before
  // a recheck compares two resolutions.
  auto runtime_folder = fs::canonicalize_real_directory(*slot->slot_folder);
  auto game_root = fs::canonicalize_real_directory(install->game_root);
  if (!runtime_folder || !game_root) return fail(TaskError::unavailable);
  if (lies_within(*runtime_folder, *game_root) || lies_within(*game_root, *runtime_folder))
    return fail(TaskError::unavailable);
  return Gta6CacheResolution{std::move(*runtime_folder), std::move(*game_root), std::move(install->key),
                             std::move(install->process_names)};
}

Result<void, TaskError> ensure_gta6_cache_not_in_use(const CacheNeighbours& neighbours,
                                                     const Gta6CacheResolution& resolution) {
  // A check that cannot answer cannot show the cache is free.
  if (!neighbours.is_game_runtime_running || !neighbours.check_game_not_running ||
      !neighbours.list_running_processes_by_name)
    return fail(TaskError::busy);
  // The three checks answer in different forms: here true means running, in the next one an error
  // does, and in the last a non-empty list. A lookup that fails counts as busy in each.
  auto runtime = neighbours.is_game_runtime_running(resolution.runtime_folder / "bin");
  if (!runtime || *runtime) return fail(TaskError::busy);
  if (!neighbours.check_game_not_running(gta6_game_key, resolution.game_root)) return fail(TaskError::busy);
  auto listed = neighbours.list_running_processes_by_name(resolution.process_names);
  if (!listed || !listed->empty()) return fail(TaskError::busy);
  return ok;
}

CacheRecheck recheck_gta6_cache_scope(const CacheNeighbours& neighbours, std::function<bool()> still_admitted,
                                      Scope page, Gta6CacheResolution first) {
  // Keeps a reference to neighbours, which must outlive the returned function; the other captures
  // are owned by it.
  return [&neighbours, still_admitted = std::move(still_admitted), page = std::move(page),
          first = std::move(first)]() -> Result<void, TaskError> {
    if (!still_admitted || !still_admitted()) return fail(TaskError::unavailable);
    auto again = resolve_gta6_data_progress_cache(neighbours, page);
    if (!again) return fail(again.error());
    // Equality covers the folders, the install key and the process names in their order, so even
    // the same names listed differently refuse.
    if (!(*again == first)) return fail(TaskError::unavailable);
    return ensure_gta6_cache_not_in_use(neighbours, first);
  };
}

bool names_other_pipeline_directory(const std::filesystem::path& runtime_folder) {
  auto value = read_pipeline_cache_dir(runtime_folder);
  if (!value) return false;
  auto named = resolve_pipeline_folder(runtime_folder, *value);
  if (!named) return false;
  // The named folder is canonical, so runtime_folder must be too for the texts to match. With the
  // setting "cache/pipelines" the answer is false; an existing "cache/other" gives true.
  const auto default_folder = runtime_folder / "cache" / "pipelines";
  return text::normalize_windows_path_text(named->string()) !=
         text::normalize_windows_path_text(default_folder.string());
}

Result<json::Value, TaskError> read_gta6_cache_usage(const CacheNeighbours& neighbours,
                                                     const Gta6CacheResolution& resolution) {
  Tally shaders;
  Tally direct_storage;
  // The null recheck makes this a measuring walk; the clean-up passes a real one. An error in
  // either walk ends the read, so no half-filled usage is returned.
  RIDOD_TRY_VOID(clear_gta6_cache_scope(resolution.runtime_folder, CacheScope::shaders, shaders, nullptr));
  RIDOD_TRY_VOID(clear_gta6_cache_scope(resolution.runtime_folder, CacheScope::direct_storage, direct_storage, nullptr));
  auto shaders_value = json::to_value(shaders);
  auto direct_value = json::to_value(direct_storage);
  if (!shaders_value || !direct_value) return fail(TaskError::failed);
  json::Object usage;
  usage.insert_or_assign("shaders", std::move(*shaders_value));
  usage.insert_or_assign("directStorage", std::move(*direct_value));
  // A busy result becomes false here instead of failing the read. It holds only for this moment,
  // and a clear request runs the check again.
  usage.insert_or_assign("canClear", json::Value(static_cast<bool>(ensure_gta6_cache_not_in_use(neighbours, resolution))));
  usage.insert_or_assign("otherPipelineDirectory", json::Value(names_other_pipeline_directory(resolution.runtime_folder)));
  return json::Value(std::move(usage));
}

}  // namespace ridod::blocks
