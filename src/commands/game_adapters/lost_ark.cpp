/*
 * Finds the one font file of a Lost Ark install and swaps it for a downloaded package. The chosen
 * path is first turned into a root, the finders turn the root into a target file, and the install
 * step records and replaces that target. The caller passes in a loaded ledger, which is changed in
 * memory and saved both before and after the file is replaced.
 */
#include "commands/game_adapters/lost_ark.hpp"

#include "commands/game_adapters/game_files.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::game_adapters {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view font_name = "font.lpk";
constexpr std::string_view game_data_folder = "EFGame";

// Follows links, so a link to a regular file counts. A path whose metadata cannot be read counts
// as absent.
bool holds_regular_file(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  return status && status->is_regular();
}

bool holds_folder(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  return status && status->is_directory();
}

// Entries are visited in listing order and a subfolder is searched to its end at once, so a font
// inside an earlier subfolder wins over one listed later in the folder itself.
std::optional<stdfs::path> walk_for_name(const stdfs::path& folder, std::string_view name) {
  auto listing = platform::list_folder_no_follow(folder);
  if (!listing) return std::nullopt;
  for (const auto& entry : listing->entries) {
    const stdfs::path child = folder / entry.name;
    if (entry.type == platform::FileType::directory) {
      if (auto found = walk_for_name(child, name)) return found;
    } else if (entry.name == name && entry.type == platform::FileType::regular) {
      return child;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string font_not_found_text(std::string_view install_path) {
  return "在 " + std::string(install_path) + " 下未找到 font.lpk";
}

stdfs::path lost_ark_root_from_path(std::string_view install_path) {
  stdfs::path chosen = normal_install_path(install_path);
  // With "D:/Games/Lost Ark/efgame" the root is "D:/Games/Lost Ark". The last comparison guards
  // against a path that is its own parent, as a drive root is.
  if (equal_ascii_nocase(chosen.filename().string(), game_data_folder) && chosen.has_parent_path() &&
      chosen.parent_path() != chosen) {
    return chosen.parent_path();
  }
  return chosen;
}

std::optional<stdfs::path> find_file_named_recursive(const stdfs::path& root, std::string_view name) {
  return walk_for_name(root, name);
}

std::optional<stdfs::path> find_lost_ark_font(const stdfs::path& root) {
  for (std::string_view place : {std::string_view("EFGame/font.lpk"), font_name}) {
    const auto candidate = find_game_path(root, place);
    if (holds_regular_file(candidate)) return candidate;
  }
  return find_file_named_recursive(root, font_name);
}

std::optional<stdfs::path> lost_ark_reset_target(const stdfs::path& root) {
  if (auto font = find_lost_ark_font(root)) return font;
  for (std::string_view place : {std::string_view("EFGame/font.lpk"), font_name}) {
    // Reached only when no font was found anywhere. A kept ".bak" shows where the font used to be,
    // and the path returned is the font's, not the copy's.
    const auto candidate = find_game_path(root, place);
    if (platform::metadata_no_follow(ledger::bak_sibling_path(candidate))) return candidate;
  }
  const auto data = find_game_path(root, game_data_folder);
  if (holds_folder(data)) return data / std::string(font_name);
  return std::nullopt;
}

Result<void, std::string> install_lost_ark_font(const stdfs::path& package, const stdfs::path& root,
                                                const stdfs::path& target, ledger::Ledger& ledger,
                                                const stdfs::path& ledger_path, const ProgressNote& note) {
  const std::string root_text = ledger::path_text(root);
  const std::string target_text = ledger::path_text(target);
  RIDOD_TRY_VOID(ledger::check_path_inside_install_root(root_text, target_text));
  const std::optional<ledger::Fp> digest = ledger::fingerprint_file(package);
  // Must come before the ledger is changed: it compares the state on disk with what the ledger
  // knows, and a new entry for this target would alter that.
  if (auto untracked = ledger::describe_untracked_install_state(ledger, root_text, target, digest)) {
    return fail(std::move(*untracked));
  }
  // The target must exist here, unlike in the TL install, because this install replaces a font and
  // never adds one.
  RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(ledger.entries, lost_ark_key, root_text, target, digest,
                                                          std::nullopt, ledger::MustExist::yes));
  RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, ledger));
  platform::crash_point(crash_lost_ark_after_ledger_saved);
  if (note) note("installing", 90, "安装汉化补丁...");
  if (auto replaced = ledger::replace_file_via_tmp_sibling(package, target); !replaced) {
    return fail(std::string(patch_failed_prefix) + replaced.error().display());
  }
  // The target now holds new content, so its recorded digest is brought up to date. The save below
  // is what makes that last.
  ledger::refresh_recorded_file_digest(ledger, target);
  return ledger::save_install_ledger(ledger_path, ledger);
}

}  // namespace ridod::game_adapters
