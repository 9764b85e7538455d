/*
 * Answers what the voice pack commands must know about the game folder before they touch it,
 * without changing anything there. A path given by the user becomes a canonical root, game files
 * are found below it name by name, and the ledger together with what lies on disk decides whose
 * voice pak is present and where the game's own copy is. The ledger helpers compare that root as
 * text, so callers should pass the root resolved here. Space and volume questions are answered for
 * paths that need not exist yet.
 */
#include "commands/aion2_voice/voice_files.hpp"

#include <algorithm>
#include <vector>

#include "commands/aion2_voice/voice_rules.hpp"
#include "commands/launch/process_rules.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "core/crypto/sha256.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"

namespace ridod::aion2_voice {

namespace {

bool equal_nocase(std::string_view a, std::string_view b) { return launch::equal_ascii_nocase(a, b); }

// The entry of `folder` named `name`: the exact name when it is there,
// else the only entry equal to it ignoring ASCII case, else `name`.
std::string find_entry_name(const stdfs::path& folder, const std::string& name) {
  // The link itself is looked at, so even a dangling link counts as the exact name, and an exact
  // name wins over a sibling in another case.
  if (platform::metadata_no_follow(folder / name)) return name;
  auto listing = platform::list_directory(folder);
  // A folder that is missing or unreadable leaves the name as given, which lets a path continue
  // below folders that do not exist yet.
  if (!listing) return name;
  std::optional<std::string> match;
  for (const auto& entry : *listing) {
    if (!equal_nocase(entry.name, name)) continue;
    if (match) return name;  // ambiguous
    match = entry.name;
  }
  return match ? *match : name;
}

bool exe_below(const stdfs::path& folder) {
  auto status = platform::metadata_follow(voice_game_path(folder, exe_relative));
  return status && status->is_regular();
}

void log_root_failure(std::string_view command, const stdfs::path& folder, std::string_view reason) {
  log::write_log_line("[" + std::string(command) + "] expected=" +
                      ledger::path_text(voice_game_path(folder, exe_relative)) + " reason=" + std::string(reason));
}

// The nearest folder at or above the absolute form of `path` that exists
// as a folder (not a link to one).
std::optional<stdfs::path> nearest_existing_folder(const stdfs::path& path) {
  stdfs::path current = path;
  // The walk upwards needs a root to end at, so a relative path is first placed below the current
  // directory.
  if (!current.is_absolute()) {
    auto here = platform::current_directory();
    if (!here) return std::nullopt;
    current = *here / current;
  }
  // Removes "." and ".." by text, so that each `parent_path` below really goes one level up.
  current = current.lexically_normal();
  for (;;) {
    // A link is not accepted here, and the walk goes on with its parent. With only "/games"
    // present, "/games/new/sub" ends at "/games".
    auto status = platform::metadata_no_follow(current);
    if (status && status->is_directory()) {
      // Resolves links that lie higher up in the path that was found.
      auto canonical = platform::canonicalize(current);
      if (!canonical) return std::nullopt;
      return *canonical;
    }
    if (!current.has_relative_path()) return std::nullopt;
    auto parent = current.parent_path();
    if (parent == current) return std::nullopt;
    current = parent;
  }
}

}  // namespace

std::string_view voice_pak_class_text(VoicePakClass c) {
  switch (c) {
    case VoicePakClass::none: return "";
    case VoicePakClass::script: return "script";
    case VoicePakClass::unknown: return "unknown";
  }
  return "";
}

stdfs::path voice_game_path(const stdfs::path& root, std::string_view relative) {
  stdfs::path current = root / find_entry_name(root, std::string(game_folder_name));
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto end = relative.find('/', start);
    const auto part = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Each part is looked up in the folder found so far, so a different case higher up carries
    // down: with "aion2/content" on disk, "Content/Paks" becomes "aion2/content/Paks" when "Paks"
    // does not exist. Empty parts are skipped, so "a//b" equals "a/b".
    if (!part.empty()) current /= find_entry_name(current, std::string(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return current;
}

stdfs::path voice_target_path(const stdfs::path& root, std::string_view manifest_path) {
  const std::string lead = std::string(game_folder_name) + "/";
  // Without the cut the game folder would appear twice, since `voice_game_path` adds it itself.
  // The comparison is exact; a path without this lead is taken as relative to the game folder.
  if (manifest_path.starts_with(lead)) manifest_path.remove_prefix(lead.size());
  return voice_game_path(root, manifest_path);
}

stdfs::path companion_path(const stdfs::path& pak, std::string_view extension) {
  stdfs::path out = pak;
  out.replace_extension(std::string(".") + std::string(extension));
  return out;
}

Result<stdfs::path, std::string> resolve_voice_install_root(std::string_view given, std::string_view command) {
  const stdfs::path chosen{std::string(given)};
  std::optional<stdfs::path> folder;
  // The folder as given is tried first. Its parent is tried only when the given folder is itself
  // called "aion2" in any case, so picking ".../Game/Aion2" answers ".../Game".
  if (exe_below(chosen)) {
    folder = chosen;
  } else if (equal_nocase(chosen.filename().string(), "aion2") && exe_below(chosen.parent_path())) {
    folder = chosen.parent_path();
  }
  if (!folder) {
    log_root_failure(command, chosen, root_failure_reason);
    return fail(std::string(no_game_files_text));
  }
  // One folder reached by different spellings must give one root, because ledger records are
  // matched by the root's text.
  auto canonical = platform::canonicalize(*folder);
  if (!canonical) {
    log_root_failure(command, *folder, canonical.error().display());
    return fail(with_details(no_game_files_text, canonical.error().display()));
  }
  return *canonical;
}

bool is_proper_pak_file(const stdfs::path& path) {
  auto own = platform::metadata_no_follow(path);
  if (!own || own->is_link_or_reparse()) return false;
  // The limit itself still counts as a stub: 64 bytes is refused, 65 is accepted.
  return !own->is_directory() && own->size > max_stub_bytes;
}

// The first entry that matches both install and path decides. An entry without a `written` digest
// answers false, whatever the file holds.
bool ledger_file_still_written(const ledger::Ledger& ledger, const stdfs::path& root, const stdfs::path& file) {
  const auto root_text = ledger::path_text(root);
  const auto file_text = ledger::path_text(file);
  for (const auto& e : ledger.entries) {
    if (!ledger::entry_of_install(e, ledger_key, root_text)) continue;
    if (!text::paths_equal_normalized(e.path, file_text)) continue;
    return e.written && ledger::file_matches_any_digest(file, {*e.written});
  }
  return false;
}

VoicePakClass classify_present_voice_pak(const ledger::Ledger& ledger, const stdfs::path& root, const stdfs::path& pak,
                                         const stdfs::path& loose) {
  // An install of our own is asked about first, because its stub and loose folder would otherwise
  // look like somebody else's work below.
  if (ledger::ledger_has_install(ledger, ledger_key, ledger::path_text(root))) return VoicePakClass::none;
  auto pak_status = platform::metadata_follow(pak);
  const bool stub = pak_status && pak_status->size <= max_stub_bytes;
  // Tested before the stub: a stub with a full-size script backup beside it can be undone and is
  // `script`, while the same stub alone is `unknown`.
  if (is_proper_pak_file(ledger::with_suffix(pak, script_backup_suffix))) return VoicePakClass::script;
  if (stub) return VoicePakClass::unknown;
  // Loose audio without a ledger record or a script backup has no known owner, even when the pak
  // looks whole.
  if (platform::metadata_no_follow(loose)) return VoicePakClass::unknown;
  return VoicePakClass::none;
}

std::optional<stdfs::path> locate_stock_voice_pak(const ledger::Ledger& ledger, const stdfs::path& root,
                                                  const stdfs::path& pak, VoicePakClass c) {
  std::optional<stdfs::path> candidate;
  const auto root_text = ledger::path_text(root);
  if (c == VoicePakClass::script) {
    candidate = ledger::with_suffix(pak, script_backup_suffix);
  } else if (ledger::ledger_has_install(ledger, ledger_key, root_text)) {
    // With an install recorded, a full-size pak that differs from what was written is taken as the
    // game's own, as after a game update. Otherwise the ledger's backup is the place to look.
    if (is_proper_pak_file(pak) && !ledger_file_still_written(ledger, root, pak)) {
      candidate = pak;
    } else {
      candidate = ledger::find_ledger_backup_path(ledger, ledger_key, root_text, pak);
    }
  } else {
    candidate = pak;
  }
  // Applied to all three sources, so neither a stub nor a link is handed on as the stock pak.
  if (!candidate || !is_proper_pak_file(*candidate)) return std::nullopt;
  return candidate;
}

Result<std::string, std::string> voice_file_sha256_hex(const stdfs::path& path) {
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  if (!file) return fail(file.error().display());
  crypto::Sha256 sha;
  std::vector<std::byte> buffer(1048576);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail(got.error().display());
    if (*got == 0) break;
    // Only the bytes just read are hashed; the rest of the buffer may still hold the previous
    // block.
    sha.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
  }
  return sha.finish_hex();
}

std::optional<std::uint64_t> free_bytes_for_path(const stdfs::path& path) {
  auto folder = nearest_existing_folder(path);
  if (!folder) return std::nullopt;
  auto free = platform::available_space(*folder);
  if (!free) return std::nullopt;
  return *free;
}

bool same_volume(const stdfs::path& a, const stdfs::path& b) {
  auto fa = nearest_existing_folder(a);
  auto fb = nearest_existing_folder(b);
  if (!fa || !fb) return false;
  // Both folders are canonical already, so reading them without following links describes the real
  // folders.
  auto sa = platform::metadata_no_follow(*fa);
  auto sb = platform::metadata_no_follow(*fb);
  return sa && sb && sa->identity.device == sb->identity.device;
}

Result<void, std::string> check_voice_game_not_running(const stdfs::path& root) {
  auto snapshot = platform::snapshot_running_processes();
  if (!snapshot) return fail(std::string(game_running_text));
  if (launch::game_process_running_in(game_key, ledger::path_text(root), *snapshot)) {
    return fail(std::string(game_running_text));
  }
  return ok;
}

}  // namespace ridod::aion2_voice
