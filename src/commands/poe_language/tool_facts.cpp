/*
 * Turns an install's language status into localization facts and copies them into the facts.json
 * files kept in the tools' folders. A refresh reads the status once, then visits each tool folder
 * and updates the entry for that install where the facts differ. The status is worked out before
 * the facts-file lock is taken, and that lock is held for one file at a time. A refresh returns
 * nothing to its caller: a file that cannot be updated is logged and the others still get their
 * turn.
 */
#include <mutex>

#include "commands/ext_tools/facts_file.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "commands/poe_language/language_forms.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "core/json/record_file.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;

namespace {

constexpr std::uint64_t tool_facts_cap = 1'048'576;

std::optional<ext_tools::LocalizationFacts> status_facts(const LanguageServices& services, Game game,
                                                         const std::string& install_path) {
  // No region is passed, so the second game's status is not compared with the latest package. A
  // failed status, a missing "localization" member and one that does not parse all give no facts.
  auto status = game == Game::poe2 ? poe2_localization_status(services, install_path, std::nullopt, std::nullopt)
                                   : poe1_localization_status(services, install_path, std::nullopt, std::nullopt);
  if (!status || !status->is_object()) return std::nullopt;
  const auto* member = status->as_object().find("localization");
  if (member == nullptr) return std::nullopt;
  auto facts = json::from_value<ext_tools::LocalizationFacts>(*member);
  if (!facts) return std::nullopt;
  return std::move(*facts);
}

// The localization facts the install's status gives; unknown facts when
// the status cannot be read.
ext_tools::LocalizationFacts install_facts(const LanguageServices& services, Game game,
                                           const std::string& install_path) {
  return status_facts(services, game, install_path).value_or(unknown_facts());
}

bool same_install(std::string_view game, std::string_view a, std::string_view b) {
  // Both sides pass through the same two normalizations, so spellings that these reduce to one
  // form count as the same install.
  return text::normalize_install_path_for_game(game, text::normalize_path_for_compare(a)) ==
         text::normalize_install_path_for_game(game, text::normalize_path_for_compare(b));
}

// Brings one facts file up to date; a file that vanished is nothing to do.
Result<void, std::string> update_facts_file(const LanguageServices& services, const stdfs::path& file, Game game,
                                            const std::string& install_path,
                                            const ext_tools::LocalizationFacts& facts) {
  // Held from the read to the write, so a change made by another holder of this lock cannot be
  // overwritten with older contents.
  std::lock_guard lock(ext_tools::facts_file_lock());
  // At most one byte over the cap is read: a file grown past it is refused
  // without being read whole.
  auto bytes = json::read_record_bytes(file, tool_facts_cap);
  if (!bytes) return fail(json::record_failure_text(bytes.error()));
  // An empty result without an error means the file is gone; it is not created again.
  if (!*bytes) return ok;
  auto record = json::from_text<ext_tools::FactsFile>(**bytes);
  if (!record) return fail(record.error().display());
  if (record->game != game_key(game)) return ok;
  for (auto& install : record->installs) {
    // Entries without a game folder cannot be matched and are left as they are. The search ends at
    // the first match.
    if (!install.game_dir.value || !same_install(game_key(game), *install.game_dir.value, install_path)) continue;
    // Equal facts leave the file untouched, so written_at moves only when the facts do.
    if (install.localization && *install.localization == facts) return ok;
    install.localization = facts;
    record->written_at = rfc3339_of(services.now_seconds());
    auto text = json::to_json_text(*record, json::Style::pretty);
    if (!text) return fail(text.error().display());
    // Written through a temporary file, so a failed write does not leave the facts file half
    // written.
    auto written = fs::write_file_via_temp(file, *text);
    if (!written) return fail(written.error().display());
    return ok;
  }
  return ok;
}

}  // namespace

std::optional<ext_tools::LocalizationFacts> install_localization_facts(const LanguageServices& services,
                                                                       std::string_view game, std::string_view dir) {
  // The game arrives as text here; any other name gives no facts. Unlike the refresh, an
  // unreadable status stays empty instead of becoming unknown facts.
  if (game != "poe1" && game != "poe2") return std::nullopt;
  return status_facts(services, game == "poe2" ? Game::poe2 : Game::poe1, std::string(dir));
}

void refresh_tool_localization_facts(const LanguageServices& services, Game game, const std::string& install_path) {
  // Callers must have released the game-file lock and their operation guard by now, since the
  // second game's status takes both.
  const auto facts = install_facts(services, game, install_path);
  auto local = services.local_folder();
  if (!local) return;
  // The tools' folders are this program's own: a link among them (or in
  // their place) leads elsewhere, and the file behind it is not rewritten.
  const auto tools = *local / "tools";
  auto tools_status = platform::metadata_no_follow(tools);
  if (!tools_status || !tools_status->is_directory()) return;
  auto entries = platform::list_directory(tools);
  if (!entries) return;
  for (const auto& entry : *entries) {
    auto folder = platform::metadata_no_follow(tools / entry.name);
    if (!folder || !folder->is_directory()) continue;
    const auto file = tools / entry.name / "facts.json";
    // Only an existing regular facts.json is updated; a tool folder without one is passed over.
    auto status = platform::metadata_no_follow(file);
    if (!status || !status->is_regular()) continue;
    auto updated = update_facts_file(services, file, game, install_path, facts);
    if (!updated) log::write_log_line("[POE localization facts] " + updated.error());
  }
}

}  // namespace ridod::poe_language
