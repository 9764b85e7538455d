/*
 * Measures the disk space that the parts of a vantle installation take and writes it as JSON. Each
 * walked part gathers in a FolderTally, filled by measure_folder_tree and walk, and part() turns
 * its flags into complete, partial or unknown. A FileIdentities set shared by the parts counts a
 * file once, under the part that reaches it first, so the order of the calls decides where it is
 * counted. build_storage_view runs build_locked_storage_parts and then adds the backups with the
 * same set. A folder that cannot be opened lowers the state of its part instead of failing the
 * call.
 */
#include "blocks/managed/frame/storage_view.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "blocks/managed/engine/disk_facts.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::managed {

namespace {

constexpr int max_depth = 48;
constexpr std::uint64_t max_entries = 262144;

// Only the text is lowered, so the suffix must be given in lower case; an upper-case letter in it
// would never match.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char wanted, char seen) { return std::tolower(static_cast<unsigned char>(seen)) == wanted; });
}

bool skipped_in_saves(std::string_view name) {
  static constexpr std::string_view names[] = {"menu_style.ini", "settings.ini"};
  for (auto skipped : names) {
    // Equal length turns the suffix test into a whole-name test: "Settings.INI" is skipped,
    // "my_settings.ini" is not.
    if (name.size() == skipped.size() && ends_with_ascii_nocase(name, skipped)) return true;
  }
  static constexpr std::string_view suffixes[] = {".new", ".dll", ".exe", ".asi", ".sys", ".bat", ".cmd", ".ps1"};
  return std::any_of(std::begin(suffixes), std::end(suffixes),
                     [&](std::string_view suffix) { return ends_with_ascii_nocase(name, suffix); });
}

// The total stops at the cap and turns partial, so a capped figure is not taken for an exact one.
// The second test catches a sum that wraps around: adding a huge size could give a small number
// that passes the first.
void add_bytes(FolderTally& tally, std::uint64_t size) {
  if (tally.bytes + size >= storage_byte_cap || tally.bytes + size < tally.bytes) {
    tally.bytes = storage_byte_cap;
    tally.partial = true;
    return;
  }
  tally.bytes += size;
}

// Adds the regular files below a folder to the tally. Limits, a cancelled go_on and unreadable
// entries mark the tally partial and keep the bytes counted so far. Links are not followed, so the
// walk stays inside the tree.
void walk(FolderTally& tally, const std::filesystem::path& folder, TallyMode mode, int depth,
          const std::function<bool()>& go_on) {
  if (depth > max_depth) {
    tally.partial = true;
    return;
  }
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) {
    tally.partial = true;
    return;
  }
  // Set only once the folder has opened. A tally that is partial without it has read nothing and
  // is reported as unknown instead of as a partial zero.
  tally.seen = true;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      tally.partial = true;
      return;
    }
    // The count belongs to the tally, not the folder, so it runs on across subfolders and across
    // the folders of one part. Entry 262144 is still taken and the next one stops the walk; the
    // callers up the recursion then stop at their own next entry, because the count stays above
    // the limit.
    if ((go_on && !go_on()) || ++tally.entries > max_entries) {
      tally.partial = true;
      return;
    }
    const auto& path = it->path();
    const auto name = path.filename().string();
    if (!text::is_valid_utf8(name)) continue;
    auto st = platform::metadata_no_follow(path);
    if (!st) {
      tally.partial = true;
      continue;
    }
    if (st->is_link_or_reparse()) {
      tally.partial = true;
      continue;
    }
    if (st->is_directory()) {
      walk(tally, path, mode, depth + 1, go_on);
      continue;
    }
    if (!st->is_regular()) continue;
    // Comes before the identity is recorded. A skipped file is therefore not marked as seen, and
    // the later runtime walk can still count it.
    if (mode == TallyMode::saves && skipped_in_saves(name)) continue;
    const std::pair<std::uint64_t, std::uint64_t> identity{st->identity.device, st->identity.inode};
    // A file with several hard links has one device and inode pair, so its size is added at the
    // first name met and not again. Without a set, each name counts.
    if (tally.identities != nullptr && !tally.identities->insert(identity).second) continue;
    add_bytes(tally, st->size);
  }
}

const char* state_word(StorageState state) {
  switch (state) {
    case StorageState::complete: return "complete";
    case StorageState::partial: return "partial";
    case StorageState::unknown: break;
  }
  return "unknown";
}

json::Value part_value(const StoragePart& part) {
  json::Object out;
  out.insert_or_assign("bytes", part.bytes ? json::Value(*part.bytes) : json::Value());
  out.insert_or_assign("state", json::Value(state_word(part.state)));
  return json::Value(std::move(out));
}

StoragePart unknown_part() { return StoragePart{std::nullopt, StorageState::unknown}; }

StoragePart tally_folders(FileIdentities& identities, const std::filesystem::path& base,
                          std::initializer_list<std::string_view> folders, TallyMode mode,
                          const std::function<bool()>& go_on) {
  FolderTally tally;
  tally.identities = &identities;
  // One tally serves all the folders, so trouble in one makes the whole part partial.
  for (auto folder : folders) measure_folder_tree(tally, base / std::string(folder), mode, go_on);
  return tally.part();
}

}  // namespace

// The flags are read in this order: without partial the bytes are exact, with partial and seen
// they are what was reached, and with partial alone there is no figure at all.
StoragePart FolderTally::part() const {
  if (!partial) return StoragePart{bytes, StorageState::complete};
  if (seen) return StoragePart{bytes, StorageState::partial};
  return unknown_part();
}

void measure_folder_tree(FolderTally& tally, const std::filesystem::path& folder, TallyMode mode,
                         const std::function<bool()>& go_on) {
  auto st = platform::metadata_no_follow(folder);
  if (!st) {
    // Missing below an existing root: read, and empty.
    if (st.error().os_code() == win_error::file_not_found && platform::metadata_follow(folder.root_path())) {
      tally.seen = true;
      return;
    }
    tally.partial = true;
    return;
  }
  if (!st->is_directory()) {
    tally.partial = true;  // a link or a file where a folder belongs
    return;
  }
  walk(tally, folder, mode, 0, go_on);
}

// Climbs from the wanted folder to its nearest existing parent. It stops at a path that is its own
// parent, as a root is, since the loop would otherwise never end on a missing drive.
TargetVolume describe_target_volume(const std::optional<std::filesystem::path>& folder) {
  TargetVolume out;
  if (!folder) return out;
  auto probe = *folder;
  std::error_code error;
  while (!probe.empty() && !std::filesystem::exists(probe, error)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  // The nearest folder that exists stands for the volume a folder not yet
  // made will be on.
  auto facts = read_disk_facts(probe);
  out.label = std::move(facts.label);
  out.free_bytes = facts.free_bytes;
  return out;
}

StoragePart measure_backup_folders(const std::optional<std::vector<std::filesystem::path>>& folders,
                                   FileIdentities& identities, const std::function<bool()>& go_on) {
  // No list means the folders are not known, which gives unknown; an empty list has nothing to
  // walk and is not the same.
  if (!folders) return unknown_part();
  FolderTally tally;
  tally.identities = &identities;
  for (const auto& folder : *folders) measure_folder_tree(tally, folder, TallyMode::plain, go_on);
  return tally.part();
}

ManagedStorageView unscoped_storage_view(const std::optional<std::vector<std::filesystem::path>>& backup_folders,
                                         const std::function<bool()>& go_on) {
  ManagedStorageView view;
  // Without an installation only the backups are walked; the target volume keeps its default.
  view.runtime = view.previous_runtime = view.graphics_cache = view.local_saves = unknown_part();
  FileIdentities identities;
  view.local_backups = measure_backup_folders(backup_folders, identities, go_on);
  return view;
}

// The same identity set goes through both calls, so a backup that is a hard link to a file already
// counted adds nothing here.
ManagedStorageView build_storage_view(const StorageInputs& inputs) {
  FileIdentities identities;
  auto view = build_locked_storage_parts(inputs, identities);
  view.local_backups = measure_backup_folders(inputs.backup_folders, identities, inputs.go_on);
  return view;
}

// Leaves the backups unknown for the caller to fill in. The identities it collects must be passed
// on to that later measurement, or shared files would count twice.
ManagedStorageView build_locked_storage_parts(const StorageInputs& inputs, FileIdentities& identities) {
  ManagedStorageView view;
  view.local_backups = unknown_part();
  if (inputs.slot_folder) {
    const auto vantle = *inputs.slot_folder / "Vantle";
    FolderTally runtime;
    runtime.identities = &identities;
    // The runtime without what the other parts measure: those are walked
    // first so that their files count there.
    view.graphics_cache = tally_folders(identities, vantle, {"cache/shaders", "cache/pipelines"}, TallyMode::plain,
                                        inputs.go_on);
    view.local_saves = tally_folders(identities, vantle, {"data/7952987A/saves", "data/7952987A/storage"},
                                     TallyMode::saves, inputs.go_on);
    // The runtime is not walked while a transaction is unfinished, but the cache and the saves
    // still are.
    if (inputs.transaction_unfinished) {
      view.runtime = unknown_part();
    } else {
      measure_folder_tree(runtime, vantle, TallyMode::plain, inputs.go_on);
      view.runtime = runtime.part();
    }
  } else {
    // No slot folder means nothing is installed, which is a known zero and not an unknown size.
    view.runtime = StoragePart{0, StorageState::complete};
    view.graphics_cache = StoragePart{0, StorageState::complete};
    view.local_saves = StoragePart{0, StorageState::complete};
  }
  if (inputs.previous_undecided || inputs.previous_in_use) {
    view.previous_runtime = unknown_part();
  } else if (inputs.previous_slot_folder) {
    // Walked after the runtime, so a file hard-linked between both slots counts for the current
    // one and this part shows only what the previous slot adds.
    view.previous_runtime =
        tally_folders(identities, *inputs.previous_slot_folder, {"Vantle"}, TallyMode::plain, inputs.go_on);
  } else {
    view.previous_runtime = StoragePart{0, StorageState::complete};
  }
  view.target_volume = describe_target_volume(inputs.slot_folder);
  return view;
}

json::Value write_storage_view(const ManagedStorageView& view) {
  json::Object out;
  out.insert_or_assign("runtime", part_value(view.runtime));
  out.insert_or_assign("previousRuntime", part_value(view.previous_runtime));
  out.insert_or_assign("graphicsCache", part_value(view.graphics_cache));
  out.insert_or_assign("localSaves", part_value(view.local_saves));
  out.insert_or_assign("localBackups", part_value(view.local_backups));
  json::Object volume;
  volume.insert_or_assign("label", json::Value(view.target_volume.label));
  volume.insert_or_assign("freeBytes",
                          view.target_volume.free_bytes ? json::Value(*view.target_volume.free_bytes) : json::Value());
  out.insert_or_assign("targetVolume", json::Value(std::move(volume)));
  return json::Value(std::move(out));
}

}  // namespace ridod::managed
