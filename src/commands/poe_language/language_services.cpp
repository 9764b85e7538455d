/*
 * Supplies the machine's side of the language commands: per-game folders, the clock, available
 * memory, the running-game check and the second game's preflight. Some functions read the system
 * directly and are meant to fill a LanguageServices record; the others take such a record and go
 * through its callbacks, so their answers depend on what it was filled with. Parsing of memory
 * figures is kept apart from reading them, so it works on plain text. Failures travel as result
 * values holding the text to show, and each check stops at its first refusal.
 */
#include "commands/poe_language/language_services.hpp"

#include <chrono>
#include <charconv>

#include "commands/launch/process_rules.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/poe2_install.hpp"
#include "core/base/utc_time.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "discovery/file_texts.hpp"
#include "discovery/finders.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"

namespace ridod::poe_language {

namespace stdfs = std::filesystem;
using poe_localization::LocalizationErrorKind;
using poe_localization::kind_message_text;

std::string_view game_key(Game game) { return game == Game::poe2 ? "poe2" : "poe1"; }

std::string rfc3339_of(std::uint64_t seconds) {
  return format_rfc3339(UtcTime{static_cast<std::int64_t>(seconds), 0}, UtcSuffix::z);
}

namespace {

std::string_view folder_name(Game game) { return game == Game::poe2 ? "poe2-localization" : "poe-localization"; }

// Builds the path of one game's subfolder without creating that subfolder. The reparse-point check
// runs on the complete path, so a link at any level it covers refuses the folder before a caller
// gets to use it.
LocResult<stdfs::path> game_folder(const LanguageServices& services, Game game, std::string_view child) {
  auto local = services.local_folder();
  if (!local) return fail(std::move(local).error());
  auto folder = *local / std::string(folder_name(game)) / std::string(child);
  RIDOD_TRY(poe_localization::reject_reparse_points_in_path(folder));
  return folder;
}

// The first value of a /proc/meminfo line ("Name:   123 kB"), in bytes.
std::optional<std::int64_t> meminfo_value(std::string_view text, std::string_view name) {
  // Walks the text line by line; a last line without a newline ends at the text's size, and the
  // step past it ends the loop.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find('\n', at), text.size());
    auto line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the name directly, so a name that is only the beginning of a longer
    // one does not match: "Mem" skips "MemTotal:".
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // A matching line that cannot be parsed ends the search with no value; later lines are not
    // tried.
    if (ec != std::errc() || value < 0) return std::nullopt;
    const std::string_view unit(ptr, static_cast<std::size_t>(line.data() + line.size() - ptr));
    // The rest of the line must be exactly " kB" or nothing: "MemAvailable:   2048 kB" gives
    // 2097152 bytes, a bare 2048 stays 2048, and any other ending counts as unreadable.
    if (unit == " kB") return value * 1024;
    if (unit.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t, std::string> read_available_memory() {
  auto meminfo = platform::read_file("/proc/meminfo");
  if (!meminfo) return fail(std::string(memory_unreadable_detail));
  // Stays empty when the setting cannot be read or parsed, and available_memory_from then uses
  // MemAvailable alone. The newline after the digit does no harm, because from_chars stops at it.
  std::optional<int> mode;
  if (auto setting = platform::read_file("/proc/sys/vm/overcommit_memory")) {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(setting->data(), setting->data() + setting->size(), value);
    if (ec == std::errc()) mode = value;
  }
  auto available = available_memory_from(*meminfo, mode);
  if (!available) return fail(std::string(memory_unreadable_detail));
  return *available;
}

LocResult<void> check_game_not_running_from(Game game, const stdfs::path& root) {
  auto snapshot = platform::snapshot_running_processes();
  if (!snapshot) return fail(poe_localization::error_text(snapshot.error()));
  // The process check is given the install folder as normalized Windows path text, not as the
  // native path.
  const auto folder = text::normalize_windows_path_text(text::lossy_utf8(root.native()));
  if (launch::game_process_running_in(game_key(game), folder, *snapshot)) return fail(std::string(game_running_text));
  return ok;
}

poe_localization::Poe2InstallLookups game_library_poe2_lookups() {
  poe_localization::Poe2InstallLookups lookups;
  lookups.steam_app_manifest = [](const stdfs::path& folder) {
    return discovery::read_steam_app_manifest_for_install("poe2", text::lossy_utf8(folder.native()));
  };
  lookups.install_candidates = [] {
    std::vector<poe_localization::Poe2InstallCandidate> out;
    for (auto& install : discovery::find_game_install_candidates("poe2")) {
      std::optional<std::string> hint;
      if (install.region_hint) hint = install.region_hint->key;
      out.push_back({std::move(install.path), std::move(hint)});
    }
    return out;
  };
  return lookups;
}

std::uint64_t wall_clock_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch()).count();
  // Clamped before the cast, since a negative count would wrap to a huge unsigned number and make
  // every later time comparison wrong.
  return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
}

LocResult<stdfs::path> packages_folder(const LanguageServices& services, Game game) {
  return game_folder(services, game, "packages");
}

LocResult<stdfs::path> plans_folder(const LanguageServices& services, Game game) {
  return game_folder(services, game, "plans");
}

std::optional<std::uint64_t> available_memory_from(std::string_view meminfo, std::optional<int> overcommit_mode) {
  const auto available = meminfo_value(meminfo, "MemAvailable");
  if (!available) return std::nullopt;
  std::int64_t result = *available;
  // Only mode 2 applies the commit limit. With MemAvailable 8000 kB, CommitLimit 10000 kB and
  // Committed_AS 7000 kB the answer is 3000 kB, or 3072000 bytes; with Committed_AS 12000 kB the
  // difference is negative and the answer is 0. In this mode a missing figure gives no answer
  // instead of falling back to MemAvailable.
  if (overcommit_mode == 2) {
    const auto limit = meminfo_value(meminfo, "CommitLimit");
    const auto committed = meminfo_value(meminfo, "Committed_AS");
    if (!limit || !committed) return std::nullopt;
    result = std::min(result, std::max<std::int64_t>(0, *limit - *committed));
  }
  return static_cast<std::uint64_t>(result);
}

// An unreadable figure is refused as insufficient memory, so the operation does not go on with an
// unknown amount.
LocResult<void> check_poe2_memory(const LanguageServices& services) {
  auto available = services.available_memory();
  if (!available) return fail(kind_message_text(LocalizationErrorKind::insufficient_memory, available.error()));
  return poe_localization::check_available_memory(*available);
}

LocResult<std::string> check_poe2_install_ready(const LanguageServices& services, const stdfs::path& root) {
  using poe_localization::Poe2ClientKind;
  using K = LocalizationErrorKind;
  const auto facts = RIDOD_TRY(poe_localization::find_poe2_install_for_check(root, services.poe2_lookups));
  // Clients other than Steam are refused before the manifest and marker checks, each with its own
  // detail, so the checks below deal with a Steam install only.
  switch (facts.kind) {
    case Poe2ClientKind::epic: return fail(kind_message_text(K::official_client_confirmation, "epicReadOnly"));
    case Poe2ClientKind::official: return fail(kind_message_text(K::official_client_confirmation, "ggpkUnsupported"));
    case Poe2ClientKind::unrecognised:
      return fail(kind_message_text(K::official_client_confirmation, "unrecognizedClient"));
    case Poe2ClientKind::steam: break;
  }
  // The manifest is looked up here separately from the install facts, and a lookup that was not
  // provided counts as no manifest.
  const auto manifest =
      services.poe2_lookups.steam_app_manifest ? services.poe2_lookups.steam_app_manifest(root) : std::nullopt;
  if (!manifest) return fail(kind_message_text(K::plan_expired, "Steam manifest disappeared"));
  const auto build = poe_localization::poe2_steam_build_id(*manifest);
  // Both build ids must be present and equal. A difference means the build moved between the two
  // lookups, and the caller is told that its plan has expired.
  if (!build || !facts.steam_build_id || *build != *facts.steam_build_id) {
    return fail(kind_message_text(K::plan_expired, "Steam build changed"));
  }
  const auto flags = discovery::find_app_manifest_value(*manifest, "StateFlags");
  // Compared as whole strings, not as bits: a value such as "1026" is refused, and so is a
  // manifest in which the key is missing or appears twice.
  if (flags.size() != 1 || (flags[0] != "4" && flags[0] != "6")) {
    return fail(kind_message_text(K::operation_in_progress, "请先结束 Steam 更新或文件校验"));
  }
  // A marker refuses the install by existing, whatever its content, and since links are not
  // followed a dangling one counts too. Only a not-found error lets the check go on; any other
  // error stops it, because the marker's absence is then not established.
  for (std::string_view marker : {".ridod-poe2-l10n.lock", "Bundles2/.ridod-poe2-l10n.lock"}) {
    auto status = platform::metadata_no_follow(root / std::string(marker));
    if (status) return fail(kind_message_text(K::restore_required, "steamVerifyRequired"));
    if (!status.error().is_not_found()) return fail(poe_localization::error_text(status.error()));
  }
  // Holds a value here, as the build comparison above has already refused an empty id.
  return *facts.steam_build_id;
}

}  // namespace ridod::poe_language
