/*
 * Reads, checks and unpacks GTA6 save folders, and ties restore journals back to the runtime root
 * they belong to. An archive is vetted entry by entry, extracted below the work folder's "data",
 * and then put through the same full check as any other save set. That check first takes the
 * summary, then walks the versions of each slot, then measures the trees. For journals, the
 * runtime root is worked out from the first target and accepted only when the path classification
 * agrees with all that was recorded. Operating-system errors are kept apart from integrity
 * refusals in the save results.
 */
#include "blocks/saves/local/gta6_save_library.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "content_rules/identifier_rules.hpp"
#include "core/fs/path_safety.hpp"
#include "core/zip/extract.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"

namespace ridod::blocks::saves_local {

namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

bool library_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes outside A to Z stay as they are, UTF-8 sequences included, so the result does not depend
// on a locale.
char library_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name the summary accepts: one plain component that is also a plain
// Windows name (no reserved device stem, no trailing blank or dot).
bool library_plain_entry_name(const stdfs::path& folder, std::string_view name) {
  if (name.find('/') != std::string_view::npos || !fs::is_safe_relative_path(name)) return false;
  return fs::join_checked_relative_path(folder, name).has_value();
}

bool library_skipped_name(std::string_view name) {
  return saves::is_non_save_file_name(name) || saves::is_transient_save_file_name(name);
}

SaveError library_io(const IoError& error, std::string detail) { return SaveError::of_io(error, std::move(detail)); }

// The folder's entries, the folder itself reached through plain folders
// and not a link.
saves::SaveResult<platform::FolderListing> library_list_plain(const stdfs::path& folder) {
  // The chain is checked before the listing, because listing without following links does not by
  // itself vouch for the parent folders.
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete)
    return fail(SaveError::of(E::integrity, "not a plain folder: " + folder.string()));
  auto listing = platform::list_folder_no_follow(folder);
  if (!listing) return fail(library_io(listing.error(), "list " + folder.string()));
  return std::move(*listing);
}

// A name the mode of a stored entry gives as FIFO, device, link or socket.
bool library_special_mode(const zip::ZipEntry& entry) {
  // The mask keeps only the file type bits: a mode of 0120777 becomes 0120000 and is refused,
  // while 0100644 becomes 0100000 and passes. An entry without a Unix mode is judged by its kind
  // alone.
  if (entry.kind() == zip::EntryKind::link || entry.kind() == zip::EntryKind::other) return true;
  const auto mode = entry.unix_mode();
  if (!mode) return false;
  const std::uint32_t type = *mode & 0170000U;
  return type == 0010000U || type == 0020000U || type == 0060000U || type == 0120000U || type == 0140000U;
}

// The closing slash matters: "7952987A/saves" itself and "7952987A/saves2/a" do not match, only
// names below a member do.
bool library_member_prefix(std::string_view name) {
  return name.starts_with("7952987A/saves/") || name.starts_with("7952987A/storage/");
}

}  // namespace

bool is_valid_short_text_id(std::string_view text) { return saves::is_valid_profile_label(text); }

// The split is at the first tilde, so "a~b~" followed by 16 digits is refused: 18 characters
// remain after that tilde.
bool is_gta6_slot_folder_name(std::string_view name) {
  const auto tilde = name.find('~');
  if (tilde == std::string_view::npos) return false;
  const std::string_view digits = name.substr(tilde + 1);
  if (digits.size() != 16) return false;
  for (char c : digits)
    if (!library_hex_digit(c)) return false;
  return true;
}

// Walks with an explicit stack instead of recursion. A truncated summary is still a success, so
// callers that need an exact count must look at the flag.
saves::SaveResult<SavesSummary> summarize_gta6_saves_folder(const stdfs::path& saves_folder) {
  SavesSummary summary;
  // One budget for the walk and the slot reads inside it.
  std::uint64_t budget = saves_summary_budget;
  // The number is the level of the entries listed in that folder, 1 for those directly in the
  // saves folder.
  std::vector<std::pair<stdfs::path, int>> stack{{saves_folder, 1}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto listing = RIDOD_TRY(library_list_plain(folder));
    for (const auto& entry : listing.entries) {
      if (budget == 0) {
        summary.truncated = true;
        return summary;
      }
      // Spent before the name is judged, so skipped names and plain files cost budget too.
      --budget;
      // Comes before the skip below, so an unusable name fails the summary even if it would have
      // been skipped.
      if (!library_plain_entry_name(folder, entry.name))
        return fail(SaveError::of(E::integrity, "unusable name in the saves folder: " + entry.name));
      if (library_skipped_name(entry.name)) continue;
      const stdfs::path path = folder / entry.name;
      auto status = platform::metadata_no_follow(path);
      if (!status) return fail(library_io(status.error(), "read " + path.string()));
      // Tested before the directory test, so a link fails the summary whatever it points to.
      if (status->is_link_or_reparse()) return fail(SaveError::of(E::integrity, "link in the saves folder"));
      if (!status->is_directory()) continue;
      // The slot reader draws on the same budget through the pointer, so a large slot leaves less
      // for the rest of the walk.
      auto scan = saves::scan_save_folder_entries(path, &budget, std::numeric_limits<std::uint64_t>::max());
      if (!scan) {
        if (scan.error().io) return fail(library_io(*scan.error().io, scan.error().detail + ": " + path.string()));
        // The budget ran out inside, or the slot cannot be read as one:
        // the count may be low, and this folder is not in it.
        summary.truncated = true;
        continue;
      }
      if (const auto* slot = std::get_if<saves::SlotFolderRecord>(&*scan)) {
        ++summary.slot_count;
        // The manifest time is taken as nanoseconds since the clock's epoch and cut to the clock's
        // own tick. With a tick of 100 ns, 1500000050 ns becomes 15000000 ticks.
        const std::chrono::system_clock::time_point saved{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(slot->manifest_time))};
        if (!summary.latest || saved > *summary.latest) summary.latest = saved;
      } else if (depth <= 5) {
        stack.emplace_back(path, depth + 1);
      } else {
        summary.truncated = true;
      }
    }
  }
  return summary;
}

saves::SaveSet gta6_save_set_of_data_folder(const stdfs::path& data_folder) {
  saves::SaveSet set;
  set.game_key = "gta6";
  set.targets = {saves::SaveTarget{"saves", data_folder / "saves"}, saves::SaveTarget{"storage", data_folder / "storage"}};
  set.pair = true;
  return set;
}

Result<saves::SaveSet, payload::TaskError> classify_gta6_save_path(const stdfs::path& runtime_root,
                                                                   const std::vector<stdfs::path>& folders,
                                                                   const std::vector<std::string>& ids) {
  using payload::TaskError;
  // The root is judged before the records, so a bad root answers unavailable even when the folders
  // or ids are wrong as well.
  if (!runtime_root.is_absolute()) return fail(TaskError::unavailable);
  for (const auto& part : runtime_root)
    if (part == "..") return fail(TaskError::unavailable);
  if (fs::check_path_chain_plain_dirs(runtime_root) != fs::PathChainState::complete)
    return fail(TaskError::unavailable);
  const stdfs::path data = runtime_root / "data" / std::string(gta6_data_folder_name);
  // Element by element: separators and a trailing one do not count, but
  // every element must be the same text.
  auto same_elements = [](const stdfs::path& a, const stdfs::path& b) {
    // "/r/data/" and "/r/data" both give "r", "data". The root element is dropped here, which is
    // why is_absolute is compared separately: otherwise "/r" and "r" would be equal.
    auto elements = [](const stdfs::path& p) {
      std::vector<std::string> out;
      for (const auto& part : p)
        if (!part.empty() && part != "/") out.push_back(part.string());
      return out;
    };
    return a.is_absolute() == b.is_absolute() && elements(a) == elements(b);
  };
  if (folders.size() != 2) return fail(TaskError::invalid_params);
  // Both members must be found among exactly two folders, so each folder is one of them; the same
  // folder recorded twice leaves the other member unmatched and fails.
  for (const stdfs::path& member : {data / "saves", data / "storage"}) {
    if (!same_elements(member, folders[0]) && !same_elements(member, folders[1])) return fail(TaskError::invalid_params);
  }
  if (ids.size() != 2) return fail(TaskError::invalid_params);
  std::string lowered[2];
  for (std::size_t i = 0; i < 2; ++i) {
    if (ids[i].find('/') != std::string::npos || !content_rules::is_portable_relative_path(ids[i]))
      return fail(TaskError::invalid_params);
    for (char c : ids[i]) lowered[i].push_back(library_ascii_lower(c));
  }
  // Ids such as "Saves" and "saves" count as one here, since they would collide on a file system
  // that ignores case.
  if (lowered[0] == lowered[1]) return fail(TaskError::invalid_params);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  saves::SaveSet set;
  set.game_key = "gta6";
  set.pair = true;
  for (std::size_t i = 0; i < 2; ++i) set.targets.push_back(saves::SaveTarget{sorted[i], folders[i]});
  return set;
}

std::optional<saves::SaveSet> classify_abandoned_restore_path(const stdfs::path& runtime_root,
                                                              const saves::Journal& journal) {
  std::vector<stdfs::path> folders;
  for (const auto& target : journal.targets) folders.emplace_back(target);
  std::vector<std::string> ids;
  for (const auto& [key, tree] : journal.before) ids.push_back(key);
  if (folders.empty() && ids.empty()) return std::nullopt;
  // The kind of failure is dropped: an unusable root and records that do not fit both end as none.
  auto set = classify_gta6_save_path(runtime_root, folders, ids);
  if (!set) return std::nullopt;
  return std::move(*set);
}

saves::SaveResult<std::optional<stdfs::path>> find_gta6_profile_of_save_journal(const stdfs::path& journal_path) {
  const auto integrity = [](std::string detail) { return SaveError::of(E::integrity, std::move(detail)); };
  if (!journal_path.has_parent_path()) return fail(integrity("a journal path without a folder"));
  switch (fs::check_path_chain_plain_dirs(journal_path.parent_path())) {
    case fs::PathChainState::unsafe: return fail(integrity("the journal's folder is not a plain folder"));
    case fs::PathChainState::incomplete: return std::optional<stdfs::path>();
    case fs::PathChainState::complete: break;
  }
  auto journal = RIDOD_TRY(saves::read_save_journal(journal_path));
  if (!journal) return std::optional<stdfs::path>();
  if (journal->targets.empty()) return fail(integrity("a journal without targets"));
  // ".../<root>/data/7952987A/saves": three levels up.
  stdfs::path root = stdfs::path(journal->targets.front());
  for (int level = 0; level < 3; ++level) {
    // Refuses a target that runs out of parents. "/a/b" steps to "/a" and then "/", where the
    // third step finds no relative part left.
    if (!root.has_relative_path() || !root.has_parent_path() || root.parent_path() == root)
      return fail(integrity("a target without its runtime root"));
    root = root.parent_path();
  }
  // Only the first target led to this root, so the classification is what proves that the second
  // target and the ids belong to it as well.
  if (!classify_abandoned_restore_path(root, *journal))
    return fail(integrity("the journal's targets are no runtime root's save set"));
  return std::optional<stdfs::path>(std::move(root));
}

// The checks run from cheap to costly, and the trees are returned only after all of them pass.
saves::SaveResult<saves::RootTreeMap> verify_gta6_save_set(const stdfs::path& runtime_root) {
  const stdfs::path data = runtime_root / "data" / std::string(gta6_data_folder_name);
  const saves::SaveSet set = gta6_save_set_of_data_folder(data);
  for (const auto& target : set.targets) {
    if (fs::check_path_chain_plain_dirs(target.folder) != fs::PathChainState::complete)
      return fail(SaveError::of(E::integrity, "member missing: " + target.key));
  }
  const stdfs::path saves_folder = data / "saves";
  const SavesSummary summary = RIDOD_TRY(summarize_gta6_saves_folder(saves_folder));
  // A truncated summary is refused even with slots counted, because part of the folder was not
  // examined.
  if (summary.slot_count == 0 || summary.truncated)
    return fail(SaveError::of(E::integrity, "the saves folder holds no slot"));
  // Every sub-folder of a slot is a version that reads as one of its
  // generations; links are not followed.
  std::uint64_t budget = save_set_check_budget;
  std::vector<stdfs::path> stack{saves_folder};
  while (!stack.empty()) {
    const stdfs::path folder = std::move(stack.back());
    stack.pop_back();
    // A slot is told by its folder name here, not by the slot reader as in the summary. A damaged
    // slot that the summary walked like a plain folder is therefore still held to the version
    // rules.
    const bool slot = folder != saves_folder && is_gta6_slot_folder_name(folder.filename().string());
    auto listing = RIDOD_TRY(library_list_plain(folder));
    for (const auto& entry : listing.entries) {
      if (budget == 0) return fail(SaveError::of(E::integrity, "the saves folder is too large"));
      --budget;
      // Files and links only cost budget; they are neither opened nor pushed.
      if (entry.type != platform::FileType::directory) continue;
      if (!slot) {
        stack.push_back(folder / entry.name);
        continue;
      }
      const auto number = saves::parse_v_number_name(entry.name);
      if (!number) return fail(SaveError::of(E::integrity, "not a slot version: " + entry.name));
      auto version = saves::load_save_snapshot_entries_bounded(folder, *number, 0, budget);
      // An error with an operating-system cause is passed on with the path, and one without is
      // reported as the size limit. A success without a value means the folder does not read as
      // that version.
      if (!version) {
        if (version.error().io)
          return fail(library_io(*version.error().io, version.error().detail + ": " + (folder / entry.name).string()));
        return fail(SaveError::of(E::integrity, "the saves folder is too large"));
      }
      if (!*version) return fail(SaveError::of(E::integrity, "not a slot version: " + (folder / entry.name).string()));
    }
  }
  // Measured twice in a row so that a write landing between the two shows up as differing trees.
  auto first = RIDOD_TRY(saves::measure_save_set_trees(set));
  auto second = RIDOD_TRY(saves::measure_save_set_trees(set));
  if (first != second) return fail(SaveError::of(E::integrity, "the save set changed while it was measured"));
  return first;
}

saves::SaveResult<saves::RootTreeMap> extract_gta6_save_archive(const stdfs::path& archive_file,
                                                                const stdfs::path& work_folder) {
  auto file = platform::File::open(archive_file, {});
  if (!file) return fail(library_io(file.error(), "open the library archive"));
  return extract_gta6_save_archive(std::move(*file), work_folder);
}

// All entries are vetted before anything is created, so an archive refused in that loop leaves the
// work folder untouched. A failure after that can leave files behind.
saves::SaveResult<saves::RootTreeMap> extract_gta6_save_archive(platform::File archive_file,
                                                                const stdfs::path& work_folder) {
  zip::ZipReadOptions options;
  options.max_entries = save_library_entry_limit;
  auto source = zip::file_source(std::move(archive_file));
  if (!source) return fail(SaveError::of(E::integrity, "library archive: " + source.error().message()));
  auto archive = zip::ZipArchive::open(std::move(*source), options);
  if (!archive) {
    if (archive.error().kind() == zip::ZipErrorKind::io && archive.error().io())
      return fail(library_io(*archive.error().io(), "open the library archive"));
    return fail(SaveError::of(E::integrity, "library archive: " + archive.error().message()));
  }
  if (archive->size() > save_library_entry_limit)
    return fail(SaveError::of(E::integrity, "library archive: too many entries"));
  std::uint64_t budget = save_library_size_limit;
  std::set<std::string> seen;
  for (const auto& entry : archive->entries()) {
    std::string name = entry.name;
    const bool folder = entry.name_marks_directory() || entry.kind() == zip::EntryKind::directory;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (library_special_mode(entry)) return fail(SaveError::of(E::integrity, "library archive: special entry " + name));
    // The member names themselves are allowed only as folders: a file called "7952987A/saves" is
    // refused, as is "7952987A/readme.txt".
    const bool allowed = folder ? (name == "7952987A" || name == "7952987A/saves" || name == "7952987A/storage" ||
                                   library_member_prefix(name))
                                : library_member_prefix(name);
    if (!allowed) return fail(SaveError::of(E::integrity, "library archive: entry not allowed: " + name));
    std::string lowered = name;
    for (char& c : lowered) c = library_ascii_lower(c);
    // Two names that differ only in case would land on one file where the file system ignores
    // case, the later one colliding with the earlier.
    if (!seen.insert(lowered).second) return fail(SaveError::of(E::integrity, "library archive: case twin " + name));
    // Only tests that the name can be joined; the resulting path is not kept.
    if (!fs::join_checked_relative_path(work_folder / "data", name))
      return fail(SaveError::of(E::integrity, "library archive: unsafe name " + name));
    if (!folder) {
      // Comparing with what is left, not adding up a total, cannot overflow, and the subtraction
      // cannot wrap. From 100, a size of 60 leaves 40, and a following 50 is refused.
      if (entry.uncompressed_size > budget) return fail(SaveError::of(E::integrity, "library archive: too large"));
      budget -= entry.uncompressed_size;
    }
  }
  if (auto made = platform::make_directories(work_folder / "data"); !made)
    return fail(library_io(made.error(), "create the library work folder"));
  // The loop above saw only declared sizes, so the same limits are handed to the extraction.
  zip::ExtractOptions extract;
  extract.max_entries = save_library_entry_limit;
  extract.max_total_size = save_library_size_limit;
  extract.sync_files = true;
  auto written = zip::extract_all(*archive, work_folder / "data", extract);
  if (!written) {
    // Keeps the system's error, so the caller can tell a full disk from a bad archive.
    if (written.error().kind() == zip::ZipErrorKind::io && written.error().io())
      return fail(library_io(*written.error().io(), "unpack the library archive"));
    return fail(SaveError::of(E::integrity, "library archive: " + written.error().message()));
  }
  // Takes the work folder and not its "data", because the check appends "data" and the data
  // folder's name itself.
  return verify_gta6_save_set(work_folder);
}

}  // namespace ridod::blocks::saves_local
