// The GTA6 data folder as a save set, and the save library's archives.
//
// Under a runtime root R the vantle runtime keeps its saves in
// R/data/7952987A: the members "saves" (slot folders, possibly nested in
// plain folders) and "storage". The same layout is found in other
// launchers' folders and unpacked from the save library's ZIP archives.
//
// What the unit promises:
// - A summary of a saves folder counts the slots up to five levels below
//   it: each folder is read through the slot reader, so a folder counts
//   only when one of its generations reads whole (a manifest naming this
//   very folder, its blobs present); the newest manifest time is the
//   summary's latest. A folder with no such generation is walked like any
//   other. At most 4000 entries are spent, the slot reads' included; a
//   budget that runs out, a slot that cannot be read for want of an
//   operating-system error, or a folder deeper than that, marks it
//   truncated. A name that is not a plain Windows name, a link among the
//   entries, an unreadable folder or an operating-system error inside a
//   slot fails it. Names that are not save data are skipped.
// - The full check of a save set needs both members, at least one slot and
//   an untruncated summary, every slot's sub-folders to be versions
//   ("v" + digits without a leading zero) that each read as a generation
//   of that slot, within 16384 entries, and the member trees to measure
//   the same twice; it answers those trees.
// - A library archive is unpacked only when every entry passes first:
//   folder entries "7952987A", "7952987A/saves", "7952987A/storage" or
//   below the two members, files only below them (names compared byte for
//   byte), no two names equal ignoring ASCII case, no link or special
//   file, at most 16384 entries and 536870912 declared bytes. Each entry
//   lands below <work>/data through the guarded extraction (no "..", no
//   link, files created new and flushed, sizes as declared). Any refusal is
//   `integrity`; the half-written work folder belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"
#include "platform/fs.hpp"
#include "saves/store/save_error.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_replacement.hpp"

namespace ridod::blocks::saves_local {

inline constexpr std::string_view gta6_data_folder_name = "7952987A";
inline constexpr std::uint64_t save_library_size_limit = 536870912;
inline constexpr std::size_t save_library_entry_limit = 16384;
inline constexpr std::size_t saves_summary_budget = 4000;
inline constexpr std::size_t save_set_check_budget = 16384;
inline constexpr std::string_view save_library_preview_prefix = "save-library-preview-";

// Not empty, no white space at either end, at most 128 UTF-16 code units,
// no control character (below U+0020, U+007F to U+009F); valid UTF-8.
bool is_valid_short_text_id(std::string_view text);

// "<name>~" followed by exactly 16 hexadecimal digits of either case.
bool is_gta6_slot_folder_name(std::string_view name);

struct SavesSummary {
  std::uint64_t slot_count = 0;
  std::optional<std::chrono::system_clock::time_point> latest;
  bool truncated = false;
};
saves::SaveResult<SavesSummary> summarize_gta6_saves_folder(const std::filesystem::path& saves_folder);

// The fixed GTA6 save set of a data folder (".../7952987A").
saves::SaveSet gta6_save_set_of_data_folder(const std::filesystem::path& data_folder);

// The GTA6 save set rebuilt from what a restore journal recorded under
// runtime root R: R must be an absolute plain folder chain without ".."
// that exists (else `unavailable`); exactly two recorded folders, which
// are R/data/7952987A/saves and .../storage element by element in either
// order, and exactly two ids that differ ignoring ASCII case, each one
// portable segment (else `invalid_params`). The ids, in ascending byte
// order, are paired with the folders in their recorded order.
Result<saves::SaveSet, payload::TaskError> classify_gta6_save_path(const std::filesystem::path& runtime_root,
                                                                   const std::vector<std::filesystem::path>& folders,
                                                                   const std::vector<std::string>& ids);

// The save set of an unfinished (or set aside) restore journal of the
// GTA6 saves under runtime root R: the recorded folders (the journal's
// targets) and ids (the keys of its "before") classified as above; none
// when they do not classify, a journal without them included, so that
// nobody undoes a journal into folders it does not own.
std::optional<saves::SaveSet> classify_abandoned_restore_path(const std::filesystem::path& runtime_root,
                                                              const saves::Journal& journal);

// The runtime root (the managed runtime folder or a save profile's
// folder) whose GTA6 saves the restore journal at `journal_path`
// replaces: its first target three levels up, which must classify with
// the journal's targets and "before" keys as above. None when the
// journal's folder or the journal is missing; `integrity` when the folder
// is reached through a link, the journal does not read, names no target
// or names folders of no runtime root's save set. A restart finds the
// restores it must settle by it, also for a profile no binding names.
saves::SaveResult<std::optional<std::filesystem::path>> find_gta6_profile_of_save_journal(
    const std::filesystem::path& journal_path);

// The full check of the save set under runtime root R (R/data/7952987A).
saves::SaveResult<saves::RootTreeMap> verify_gta6_save_set(const std::filesystem::path& runtime_root);

// The archive unpacked into `work_folder`/data and checked as above; from
// an open file (the verified download) or a path.
saves::SaveResult<saves::RootTreeMap> extract_gta6_save_archive(platform::File archive_file,
                                                                const std::filesystem::path& work_folder);
saves::SaveResult<saves::RootTreeMap> extract_gta6_save_archive(const std::filesystem::path& archive_file,
                                                                const std::filesystem::path& work_folder);

}  // namespace ridod::blocks::saves_local
