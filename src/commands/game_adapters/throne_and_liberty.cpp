/*
 * Installs a Throne and Liberty package in one of two ways, chosen from the entry names in the
 * zip. A package whose entries all lie under one known folder is unpacked as a tree, while a lone
 * Game.locres is written out and the Russian pak is emptied. Both ways check everything first,
 * then record the targets in the caller's ledger and save it, and only then change game files.
 * Each changed file has its recorded digest refreshed, and a last save stores those digests.
 */
#include "commands/game_adapters/throne_and_liberty.hpp"

#include <array>
#include <vector>

#include "commands/game_adapters/game_files.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/package_files.hpp"
#include "core/zip/extract.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::game_adapters {

namespace stdfs = std::filesystem;

namespace {

// One file to extract, fixed before anything is written. The digest is optional only to suit the
// ledger calls; install_tree returns before adding an entry whose digest could not be read.
struct PlannedFile {
  std::size_t index = 0;
  stdfs::path target;
  std::optional<ledger::Fp> digest;
};

bool folder_exists(const stdfs::path& path) {
  auto status = platform::metadata_follow(path);
  return status && status->is_directory();
}

// Zip names may use backslashes, and the prefix tests and path checks here look for '/'.
// "Content\Paks\a.pak" becomes "Content/Paks/a.pak".
std::string entry_name_with_slashes(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

// The digest and size of one entry, read through once.
Result<ledger::Fp, std::string> tl_entry_fingerprint(const zip::ZipArchive& archive, std::size_t index) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // A 1 MiB buffer (1 << 20 bytes) is reused for each piece, so memory use does not grow with the
  // size of the entry.
  std::vector<std::byte> buffer(1 << 20);
  auto size = zip::stream_entry(archive, index, buffer, [&](std::span<const std::byte> piece) -> zip::ZipResult<void> {
    hash = ledger::fnv1a64_update(hash, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    return ok;
  });
  if (!size) return fail(std::string(zip_entry_failed_prefix) + size.error().display());
  return ledger::Fp{*size, ledger::fnv1a64_text(hash)};
}

// The folders between the target and its nearest existing ancestor, the
// deepest first.
std::vector<stdfs::path> missing_folders_above(const stdfs::path& target, const stdfs::path& root) {
  // If root/TL/Content exists and the target is root/TL/Content/L/ru/x, the result is ".../L/ru"
  // and then ".../L". The root itself is never listed, and the parent comparison ends the loop at
  // the top of the file system.
  std::vector<stdfs::path> missing;
  stdfs::path folder = target.parent_path();
  while (!folder.empty() && folder != root && folder != folder.parent_path()) {
    if (platform::metadata_no_follow(folder)) break;
    missing.push_back(folder);
    folder = folder.parent_path();
  }
  return missing;
}

Result<void, std::string> check_target(const std::string& root_text, const stdfs::path& target) {
  if (!ledger::check_path_inside_install_root(root_text, ledger::path_text(target))) {
    return fail(std::string(invalid_zip_entry_path_text));
  }
  return ok;
}

// Works in three passes: check every entry, record every target, then extract. One bad entry
// anywhere in the package thus refuses the install while the ledger and the game folder are still
// untouched.
Result<void, std::string> install_tree(const zip::ZipArchive& archive, const stdfs::path& root,
                                       std::string_view base_prefix, ledger::Ledger& ledger,
                                       const stdfs::path& ledger_path) {
  const std::string root_text = ledger::path_text(root);
  std::vector<PlannedFile> plan;
  for (const auto& entry : archive.entries()) {
    if (entry.name_marks_directory()) continue;
    const std::string name = entry_name_with_slashes(entry.name);
    // Checked on the raw name before it is joined to the root, and link entries are refused
    // outright. The resolved target is checked again below, since find_game_path may choose a
    // differently spelled path.
    if (!ledger::is_package_relative_path(name) || entry.kind() == zip::EntryKind::link) {
      return fail(std::string(invalid_zip_entry_path_text));
    }
    const stdfs::path target = find_game_path(root, std::string(base_prefix) + name);
    RIDOD_TRY_VOID(check_target(root_text, target));
    auto digest = tl_entry_fingerprint(archive, entry.index);
    std::optional<ledger::Fp> known;
    if (digest) known = *digest;
    // Runs even when the entry could not be read, with an empty digest, so that a problem with the
    // installed files is reported ahead of a damaged package.
    if (auto untracked = ledger::describe_untracked_install_state(ledger, root_text, target, known)) {
      return fail(std::move(*untracked));
    }
    if (!digest) return fail(std::move(digest).error());
    plan.push_back(PlannedFile{entry.index, target, known});
  }
  for (const auto& planned : plan) {
    // Missing folders must be noted before extraction. Afterwards they exist and could not be told
    // apart from folders that were there before the install.
    for (const auto& folder : missing_folders_above(planned.target, root)) {
      ledger::record_created_empty_dir(ledger, tl_key, root_text, folder);
    }
    RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(ledger.entries, tl_key, root_text, planned.target,
                                                            planned.digest, std::nullopt, ledger::MustExist::no));
  }
  RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, ledger));
  platform::crash_point(crash_tl_after_ledger_saved);
  for (const auto& planned : plan) {
    // A failure here leaves the earlier files replaced, but every target is already in the saved
    // ledger, so a reset can find them all.
    RIDOD_TRY_VOID(ledger::extract_zip_entry_to_file(archive, planned.index, planned.target));
    ledger::refresh_recorded_file_digest(ledger, planned.target);
    platform::crash_point(crash_tl_after_file);
  }
  return ledger::save_install_ledger(ledger_path, ledger);
}

Result<void, std::string> install_single_locres(const zip::ZipArchive& archive, const stdfs::path& root,
                                                ledger::Ledger& ledger, const stdfs::path& ledger_path) {
  const std::string root_text = ledger::path_text(root);
  const stdfs::path pak = find_game_path(root, tl_russian_pak);
  // The pak has to be there although MustExist::no is used for it below; without it the install
  // stops before anything is recorded.
  if (!platform::metadata_follow(pak)) return fail(std::string(russian_pak_missing_text));
  const stdfs::path locres = find_game_path(root, tl_russian_locres);
  RIDOD_TRY_VOID(check_target(root_text, pak));
  RIDOD_TRY_VOID(check_target(root_text, locres));
  // The caller has made sure that the archive holds exactly one entry, so index 0 is the locres.
  const std::size_t index = 0;
  std::optional<ledger::Fp> digest;
  auto read = tl_entry_fingerprint(archive, index);
  if (read) digest = *read;
  // Describes the pak as it will be after this install: zero bytes long. The pak is compared with
  // this state and recorded with it, while the locres uses the digest of the zip entry.
  const ledger::Fp empty{0, std::string(empty_file_digest)};
  if (auto untracked = ledger::describe_untracked_install_state(ledger, root_text, pak, empty)) {
    return fail(std::move(*untracked));
  }
  if (auto untracked = ledger::describe_untracked_install_state(ledger, root_text, locres, digest)) {
    return fail(std::move(*untracked));
  }
  // An entry that does not read through whole is refused before the pak
  // is emptied or anything is recorded.
  if (!read) return fail(std::move(read).error());
  RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(ledger.entries, tl_key, root_text, pak, empty,
                                                          std::nullopt, ledger::MustExist::no));
  for (const auto& folder : missing_folders_above(locres, root)) {
    ledger::record_created_empty_dir(ledger, tl_key, root_text, folder);
  }
  RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(ledger.entries, tl_key, root_text, locres, digest,
                                                          std::nullopt, ledger::MustExist::no));
  RIDOD_TRY_VOID(ledger::save_install_ledger(ledger_path, ledger));
  platform::crash_point(crash_tl_after_ledger_saved);
  (void)ledger::clear_readonly_attribute(pak);
  auto emptied = platform::File::open(pak, platform::OpenOptions{platform::OpenMode::write_truncate, true, false});
  if (!emptied) return fail(ledger::path_failure(pak_empty_failed_prefix, pak, emptied.error()));
  // Flushes the emptied pak before the locres is written, so a failure to store it stops the
  // install with the locres still untouched.
  if (auto synced = emptied->sync(); !synced) {
    return fail(ledger::path_failure(pak_empty_failed_prefix, pak, synced.error()));
  }
  ledger::refresh_recorded_file_digest(ledger, pak);
  platform::crash_point(crash_tl_after_file);
  RIDOD_TRY_VOID(ledger::extract_zip_entry_to_file(archive, index, locres));
  ledger::refresh_recorded_file_digest(ledger, locres);
  return ledger::save_install_ledger(ledger_path, ledger);
}

}  // namespace

bool has_tl_paks_dir(const stdfs::path& folder) { return folder_exists(find_game_path(folder, "TL/Content/Paks")); }

std::optional<stdfs::path> find_tl_game_root(std::string_view chosen) {
  const stdfs::path folder = normal_install_path(chosen);
  if (has_tl_paks_dir(folder)) return folder;
  // Accepts the "TL" folder itself in any letter case: for "C:/Games/TL" the root is "C:/Games",
  // provided that folder holds TL/Content/Paks. The chosen folder is tried first, so it wins if
  // both would fit.
  if (equal_ascii_nocase(folder.filename().string(), "TL") && folder.has_parent_path() &&
      folder.parent_path() != folder && has_tl_paks_dir(folder.parent_path())) {
    return folder.parent_path();
  }
  return std::nullopt;
}

Result<void, std::string> install_tl_localization_package(const stdfs::path& package, const stdfs::path& root,
                                                          ledger::Ledger& ledger, const stdfs::path& ledger_path) {
  // Opened once only to tell a file that cannot be opened from one that is not a readable zip; the
  // two get different messages.
  if (auto opened = platform::File::open(package, platform::OpenOptions{}); !opened) {
    return fail(std::string(zip_open_failed_prefix) + opened.error().display());
  }
  auto archive = zip::ZipArchive::open_file(package);
  if (!archive) return fail(std::string(zip_read_failed_prefix) + archive.error().display());

  // Starting from size() > 0 keeps an empty archive out of both tree layouts. Otherwise the loop
  // would leave the flags true and an install of nothing would succeed.
  bool all_content = archive->size() > 0;
  bool all_tl_content = archive->size() > 0;
  for (const auto& entry : archive->entries()) {
    const std::string name = entry_name_with_slashes(entry.name);
    // One entry outside the folder clears the flag for good: "Content/a.pak" together with
    // "readme.txt" fits neither layout and ends as an unknown package.
    all_content = all_content && starts_with_nocase(name, "content/");
    all_tl_content = all_tl_content && starts_with_nocase(name, "tl/content/");
  }
  // Such names lack the game's top folder, so it is put in front: "Content/Paks/a.pak" goes to
  // "TL/Content/Paks/a.pak". Names in the other layout already carry it.
  if (all_content) return install_tree(*archive, root, "TL/", ledger, ledger_path);
  if (all_tl_content) return install_tree(*archive, root, "", ledger, ledger_path);
  if (archive->size() == 1) {
    const std::string name = entry_name_with_slashes(archive->entry(0).name);
    const std::size_t slash = name.rfind('/');
    // Takes the part after the last slash: in "ru/Game.locres" the slash is at 2, so the name
    // starts at 3. Without a slash the whole name is used.
    const std::string_view file = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (equal_ascii_nocase(file, "Game.locres")) return install_single_locres(*archive, root, ledger, ledger_path);
  }
  return fail(std::string(unknown_package_text));
}

}  // namespace ridod::game_adapters
