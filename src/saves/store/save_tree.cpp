#include "saves/store/save_tree.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "content_rules/identifier_rules.hpp"
#include "core/base/ordered_steps.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/file_times.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/open_file_times.hpp"
#include "platform/sparse_files.hpp"
#include "platform/system.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;
using K = TreeErrorKind;

TreeError tree_integrity(std::string detail) { return TreeError{K::integrity, std::nullopt, std::move(detail)}; }
TreeError tree_changed(std::string detail) { return TreeError{K::changed, std::nullopt, std::move(detail)}; }
TreeError tree_io_failure(IoError error, std::string detail) { return TreeError{K::io, std::move(error), std::move(detail)}; }

TreeError tree_from_slot_failure(const SlotScanFailure& failure) {
  if (failure.kind == SlotScanFailureKind::io) return TreeError{K::io, failure.io, failure.detail};
  return tree_integrity(failure.detail);
}

bool tree_skips_transient(SaveWalkMode mode) { return mode != SaveWalkMode::all; }
bool tree_skips_non_save(SaveWalkMode mode) { return static_cast<std::uint8_t>(mode) >= 3; }
bool tree_has_budget(SaveWalkMode mode) { return static_cast<std::uint8_t>(mode) >= 3; }
bool tree_recognises_slots(SaveWalkMode mode) { return mode == SaveWalkMode::gta6_slots || mode == SaveWalkMode::gta6_saves; }

// A numbered blob directly inside a slot's generation folder: blob sets
// share these between generations by hard links.
bool tree_is_slot_blob(const std::string& relative) {
  const auto last = relative.rfind('/');
  if (last == std::string::npos) return false;
  const std::string_view name = std::string_view(relative).substr(last + 1);
  const std::string_view parent_path = std::string_view(relative).substr(0, last);
  const auto parent_start = parent_path.rfind('/');
  const std::string_view generation =
      parent_start == std::string_view::npos ? parent_path : parent_path.substr(parent_start + 1);
  const std::string_view slot_path = parent_start == std::string_view::npos ? std::string_view() : parent_path.substr(0, parent_start);
  const auto slot_start = slot_path.rfind('/');
  const std::string_view slot = slot_start == std::string_view::npos ? slot_path : slot_path.substr(slot_start + 1);
  return is_all_digits_name(name) && parse_v_number_name(generation) && is_slot_folder_name(slot);
}

}  // namespace

const json::RecordForm<FileDigest>& json_record(json::Tag<FileDigest>) {
  static const auto declared = json::RecordForm<FileDigest>("FileDigest", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("bytes", &FileDigest::bytes)
                                   .field("sha256", &FileDigest::sha256);
  return declared;
}

const json::RecordForm<Tree>& json_record(json::Tag<Tree>) {
  static const auto declared = json::RecordForm<Tree>("Tree", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("directories", &Tree::directories)
                                   .field("files", &Tree::files);
  return declared;
}

Result<std::string, json::Error> write_tree_text(const Tree& tree) { return json::to_json_text(tree, json::Style::compact); }

TreeResult<FileDigest> hash_save_file(const stdfs::path& root, const std::string& relative, SaveWalkMode mode,
                                      SaveFileSink* copy_to) {
  const stdfs::path path = root / relative;
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) {
    if (file.error().os_code() == 1921 || file.error().os_code() == 3) return fail(tree_integrity("link at " + relative));
    return fail(tree_io_failure(file.error(), "open " + relative));
  }
  auto before = file->metadata();
  if (!before) return fail(tree_io_failure(before.error(), "metadata of " + relative));
  if (!before->is_regular()) return fail(tree_integrity("not a file: " + relative));
  if (before->link_count > 1 && !(tree_recognises_slots(mode) && tree_is_slot_blob(relative)))
    return fail(tree_integrity("hard-linked file: " + relative));
  if (copy_to != nullptr) {
    if (auto begun = copy_to->begin(*file, before->size); !begun)
      return fail(tree_io_failure(begun.error(), "copy " + relative));
  }
  crypto::Sha256 digest;
  std::uint64_t count = 0;
  std::array<std::byte, 65536> buffer{};
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail(tree_io_failure(got.error(), "read " + relative));
    if (*got == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *got);
    digest.update(chunk);
    count += *got;
    if (copy_to != nullptr) {
      if (auto written = copy_to->write(chunk); !written) return fail(tree_io_failure(written.error(), "copy " + relative));
    }
  }
  auto after = file->metadata();
  if (!after) return fail(tree_io_failure(after.error(), "metadata of " + relative));
  if (after->size != before->size || after->modified != before->modified || count != before->size)
    return fail(tree_changed("file changed while read: " + relative));
  if (copy_to != nullptr) {
    if (auto finished = copy_to->finish(before->modified); !finished)
      return fail(tree_io_failure(finished.error(), "copy " + relative));
  }
  return FileDigest{count, digest.finish_hex()};
}

namespace {

// The listing half of a walk: folders into `tree`, files to hash into
// `files` in the order met. A failure ends the listing; the files met
// before it are still in `files`.
TreeResult<void> tree_list_entries(const stdfs::path& folder, SaveWalkMode mode, Tree& tree,
                                   std::vector<std::string>& files) {
  std::set<std::string> lowered;
  std::uint64_t budget = save_walk_budget;
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    const stdfs::path dir_path = relative.empty() ? folder : folder / relative;
    switch (fs::check_path_chain_plain_dirs(dir_path)) {
      case fs::PathChainState::unsafe: return fail(tree_integrity("unsafe chain: " + relative));
      case fs::PathChainState::incomplete: return fail(tree_changed("folder gone: " + relative));
      case fs::PathChainState::complete: break;
    }
    std::optional<std::string> only;
    if (tree_recognises_slots(mode)) {
      auto scan = scan_save_folder_entries(dir_path, tree_has_budget(mode) ? &budget : nullptr, UINT64_MAX);
      if (!scan) return fail(tree_from_slot_failure(scan.error()));
      if (std::holds_alternative<NoUsableGeneration>(*scan)) {
        tree.directories.insert(relative);
        continue;
      }
      if (const auto* record = std::get_if<SlotFolderRecord>(&*scan)) only = "v" + std::to_string(record->generation);
    }
    auto dir = platform::Dir::open(dir_path);
    if (!dir) return fail(tree_io_failure(dir.error(), "open " + relative));
    auto stream = platform::DirStream::open(*dir);
    if (!stream) return fail(tree_io_failure(stream.error(), "list " + relative));
    for (;;) {
      auto entry = stream->next();
      if (!entry) return fail(tree_io_failure(entry.error(), "list " + relative));
      if (!*entry) break;
      if (tree_has_budget(mode)) {
        if (budget == 0) return fail(tree_integrity("save tree has more than 16384 entries"));
        --budget;
      }
      const std::string& name = (*entry)->name;
      if (!text::is_valid_utf8(name) || name.find('/') != std::string::npos ||
          !content_rules::is_portable_relative_path(name))
        return fail(tree_integrity("unportable name in " + relative));
      if ((tree_skips_transient(mode) && is_transient_save_file_name(name)) ||
          (tree_skips_non_save(mode) && is_non_save_file_name(name)) || (only && name != *only))
        continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (!content_rules::is_portable_relative_path(path)) return fail(tree_integrity("unportable path " + path));
      if (!lowered.insert(text::to_lower(path)).second) return fail(tree_integrity("case twins at " + path));
      auto status = platform::metadata_at(*dir, name);
      if (!status) return fail(tree_io_failure(status.error(), "metadata of " + path));
      if (status->is_link_or_reparse()) return fail(tree_integrity("link at " + path));
      if (status->is_directory()) {
        tree.directories.insert(path);
        stack.push_back(path);
        continue;
      }
      if (!status->is_regular()) return fail(tree_integrity("not a file: " + path));
      files.push_back(path);
    }
  }
  return ok;
}

}  // namespace

TreeResult<std::optional<Tree>> collect_save_tree_entries(const stdfs::path& folder, SaveWalkMode mode) {
  switch (fs::check_path_chain_plain_dirs(folder)) {
    case fs::PathChainState::unsafe: return fail(tree_integrity("unsafe chain: " + folder.string()));
    case fs::PathChainState::incomplete: return std::optional<Tree>();
    case fs::PathChainState::complete: break;
  }
  Tree tree;
  std::vector<std::string> files;
  const auto listed = tree_list_entries(folder, mode, tree, files);
  // The files are hashed on a few threads; a file met before a listing
  // failure is hashed first and its failure wins, as in a serial walk.
  std::vector<std::optional<TreeResult<FileDigest>>> digests(files.size());
  run_ordered_steps(
      files.size(),
      [&](std::size_t i) {
        digests[i] = hash_save_file(folder, files[i], mode);
        return digests[i]->has_value();
      },
      StepHelpers::more);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!digests[i]) return fail(tree_integrity("file not hashed: " + files[i]));
    if (!*digests[i]) return fail(digests[i]->error());
    tree.files.emplace(files[i], std::move(**digests[i]));
  }
  if (!listed) return fail(listed.error());
  return std::optional<Tree>(std::move(tree));
}

TreeResult<std::vector<SaveSetFile>> list_save_set_files(const std::vector<SaveTarget>& targets) {
  std::vector<SaveSetFile> files;
  for (const auto& target : targets) {
    switch (fs::check_path_chain_plain_dirs(target.folder)) {
      case fs::PathChainState::unsafe: return fail(tree_integrity("unsafe chain: " + target.folder.string()));
      case fs::PathChainState::incomplete: continue;
      case fs::PathChainState::complete: break;
    }
    std::vector<std::string> stack{std::string()};
    while (!stack.empty()) {
      const std::string relative = std::move(stack.back());
      stack.pop_back();
      const stdfs::path dir_path = relative.empty() ? target.folder : target.folder / relative;
      auto listing = platform::list_folder_no_follow(dir_path);
      if (!listing) {
        if (listing.error().os_code() == 2) return fail(tree_changed("folder gone: " + relative));
        return fail(tree_io_failure(listing.error(), "list " + relative));
      }
      for (const auto& entry : listing->entries) {
        const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
        auto status = platform::metadata_no_follow(dir_path / entry.name);
        if (!status) return fail(tree_io_failure(status.error(), "metadata of " + path));
        if (status->is_directory()) {
          stack.push_back(path);
        } else if (status->is_regular()) {
          files.push_back(SaveSetFile{target.key, path, status->modified});
        }
      }
    }
  }
  return files;
}

TreeResult<SteamTimes> collect_steam_times(const std::vector<SaveTarget>& targets) {
  if (targets.size() != 1) return fail(tree_integrity("Steam times need exactly one member"));
  auto files = list_save_set_files(targets);
  if (!files) return fail(std::move(files).error());
  SteamTimes times;
  for (const auto& file : *files) {
    if (!text::is_valid_utf8(file.relative)) return fail(tree_integrity("Steam time path is not Unicode"));
    std::string relative = file.relative;
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(file.modified.time_since_epoch()).count();
    const std::uint64_t value = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    if (!times.emplace(text::to_lower(relative), value).second)
      return fail(tree_integrity("two files share the Steam time path " + relative));
  }
  return times;
}

TreeResult<void> apply_steam_times(const stdfs::path& folder, const SteamTimes& times) {
  auto files = list_save_set_files({SaveTarget{"", folder}});
  if (!files) return fail(std::move(files).error());
  for (const auto& file : *files) {
    if (!text::is_valid_utf8(file.relative)) return fail(tree_integrity("restored path is not Unicode"));
    std::string relative = file.relative;
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    const auto found = times.find(text::to_lower(relative));
    if (found == times.end()) continue;
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(found->second));
    if (auto set = platform::set_modified_time(folder / file.relative, when); !set)
      return fail(tree_io_failure(set.error(), "set the time of " + file.relative));
  }
  return ok;
}

TreeResult<RootTreeMap> collect_save_root_trees(const std::vector<SaveTarget>& targets) {
  RootTreeMap trees;
  for (const auto& target : targets) {
    const SaveWalkMode mode = target.folder.filename() == "saves" ? SaveWalkMode::gta6_saves : SaveWalkMode::bounded;
    auto tree = collect_save_tree_entries(target.folder, mode);
    if (!tree) return fail(tree.error());
    trees[target.key] = std::move(*tree);
  }
  return trees;
}

namespace {

bool tree_is_one_portable_segment(const std::string& key) {
  return key.find('/') == std::string::npos && content_rules::is_portable_relative_path(key);
}

// Whether a copy's files take the time of their copying or keep their
// sources' last-write times (a copy standing in for a move).
enum class CopiedFileTimes : std::uint8_t { fresh, kept };

bool is_all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Writes what it is handed into the copy; where the copy's volume keeps
// holes, the zeros the source keeps as a hole are skipped instead of
// written, and the length is set once the last byte is in. Bytes are
// skipped only where the source has a hole and they are zeros, so a hole
// map gone stale while the file is read never loses a byte.
class TreeFileSink final : public SaveFileSink {
public:
  TreeFileSink(platform::File& file, CopiedFileTimes times, platform::HoleKeeping holes)
      : file_(file), times_(times), holes_(holes) {}

  Result<void, IoError> begin(const platform::File& source, std::uint64_t size) override {
    size_ = size;
    if (holes_ == platform::HoleKeeping::not_kept) return ok;
    data_ = RIDOD_TRY(platform::list_data_ranges(source, size));
    return ok;
  }

  Result<void, IoError> write(std::string_view bytes) override {
    if (holes_ == platform::HoleKeeping::not_kept) return file_.write_all(bytes);
    while (!bytes.empty()) {
      const auto [in_hole, left] = part_at(offset_);
      const std::string_view part = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size())));
      if (!(in_hole && is_all_zero(part))) {
        if (position_ != offset_) RIDOD_TRY(file_.seek(offset_));
        RIDOD_TRY(file_.write_all(part));
        position_ = offset_ + part.size();
      }
      offset_ += part.size();
      bytes.remove_prefix(part.size());
    }
    return ok;
  }

  // After the last byte: a later write would move the time again.
  Result<void, IoError> finish(std::chrono::system_clock::time_point source_modified) override {
    if (position_ != offset_) RIDOD_TRY(platform::set_file_length(file_, offset_));
    if (times_ == CopiedFileTimes::fresh) return ok;
    return platform::set_open_file_modified_time(file_, source_modified);
  }

private:
  // Whether `at` lies in a hole of the source, and how many bytes from
  // there the same holds. Past the size measured, all is data.
  std::pair<bool, std::uint64_t> part_at(std::uint64_t at) {
    if (at >= size_) return {false, UINT64_MAX};
    while (next_ < data_.size() && data_[next_].offset + data_[next_].length <= at) ++next_;
    if (next_ == data_.size()) return {true, size_ - at};
    const platform::ByteRange& range = data_[next_];
    if (at < range.offset) return {true, range.offset - at};
    return {false, range.offset + range.length - at};
  }

  platform::File& file_;
  CopiedFileTimes times_;
  platform::HoleKeeping holes_;
  std::vector<platform::ByteRange> data_;
  std::size_t next_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;    // bytes handed so far
  std::uint64_t position_ = 0;  // where the copy's next write lands
};

// The bytes a copy needs counted against its volume's room before it
// starts: none where holes are kept (a sparse file takes what its data
// takes, and a full disk fails the write that meets it), else the whole
// size of every file, holes written out as zeros.
std::optional<std::uint64_t> bytes_counted_before_copy(std::span<const std::uint64_t> sizes,
                                                       platform::HoleKeeping holes) {
  if (holes == platform::HoleKeeping::kept) return std::nullopt;
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes) total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  return total;
}

// Whether a folder missing on the way is made or fails the open.

// The folder `relative` (names joined by "/") below the open folder
// `root`, never through a link: a folder swapped for a link on the way is
// refused (as an unsafe chain) instead of followed.
TreeResult<platform::Dir> tree_open_below(const platform::Dir& root, std::string_view relative,
                                          platform::MissingFolders missing) {
  if (relative.empty()) return fail(tree_integrity("no folder to open"));
  auto opened = platform::open_folders_below(root, relative, missing);
  if (opened) return std::move(*opened);
  auto& failure = opened.error();
  if (failure.step == platform::FolderWalkFailure::Step::create)
    return fail(tree_io_failure(failure.error, "create " + failure.shown.string()));
  const auto code = failure.error.os_code();
  if (code == 1921 || code == win_error::path_not_found)
    return fail(tree_integrity("unsafe chain: " + failure.shown.string()));
  return fail(tree_io_failure(failure.error, "open " + failure.shown.string()));
}

TreeResult<void> tree_copy_root_trees(const RootTreeMap& expected, const std::map<std::string, stdfs::path>& sources,
                                      const platform::Dir& parent, const stdfs::path& destination,
                                      CopyDurability durability, CopiedFileTimes times);

// The parent folder of `path` held open from the top down, links refused
// on the way: a failure is the unsafe or missing chain the check saw.
TreeResult<platform::HeldFolderChain> tree_hold_parent(const stdfs::path& path, const char* what) {
  std::error_code error;
  const stdfs::path parent = stdfs::absolute(path.parent_path(), error);
  if (error) return fail(tree_integrity(std::string(what) + " unsafe or missing"));
  auto held = platform::HeldFolderChain::open(parent);
  if (!held) return fail(tree_integrity(std::string(what) + " unsafe or missing"));
  return std::move(*held);
}

// The held folder as the file layer's open folder, for a copy made below
// it: asked for while the way is still the one that was checked.
TreeResult<platform::Dir> tree_open_held(const platform::HeldFolderChain& held, const char* what) {
  auto dir = held.open_dir();
  if (!dir) return fail(tree_integrity(std::string(what) + " unsafe or missing"));
  return std::move(*dir);
}

}  // namespace

TreeResult<void> materialize_save_root_trees(const RootTreeMap& expected, const stdfs::path& source_base,
                                             const stdfs::path& destination, CopyDurability durability) {
  std::map<std::string, stdfs::path> sources;
  for (const auto& [key, tree] : expected) sources[key] = source_base / key;
  return materialize_save_root_trees(expected, sources, destination, durability);
}

TreeResult<void> adopt_save_root_trees(const RootTreeMap& expected, const stdfs::path& source,
                                       const stdfs::path& destination) {
  if (!destination.has_parent_path() || destination.parent_path() == destination)
    return fail(tree_integrity("destination without a parent"));
  if (!source.has_parent_path() || source.parent_path() == source) return fail(tree_integrity("source without a parent"));
  if (fs::check_path_chain_plain_dirs(destination.parent_path()) != fs::PathChainState::complete)
    return fail(tree_integrity("destination parent unsafe or missing"));
  if (fs::check_path_chain_plain_dirs(source) != fs::PathChainState::complete)
    return fail(tree_integrity("source unsafe or missing"));
  for (const auto& [key, tree] : expected) {
    if (!tree_is_one_portable_segment(key)) return fail(tree_integrity("unportable key " + key));
  }
  // The move goes by the folders the check looked at, held open: a folder
  // on either way swapped for a link from now on redirects nothing.
  const auto into = RIDOD_TRY(tree_hold_parent(destination, "destination parent"));
  const auto into_dir = RIDOD_TRY(tree_open_held(into, "destination parent"));
  const auto from = RIDOD_TRY(tree_hold_parent(source, "source"));
  const std::string source_name = source.filename().string();
  auto source_facts = from.facts_of(source_name);
  if (!source_facts || source_facts->type != platform::FileType::directory)
    return fail(tree_integrity("source unsafe or missing"));
  platform::crash_point(crash_adopt_held);
  auto moved = from.move_no_replace_into(source_name, into, destination.filename().string());
  if (!moved) {
    // Another volume: the folder is copied instead (code 17: not the same
    // device), keeping each file's time as the move would have.
    if (moved.error().os_code() == 17) {
      std::map<std::string, stdfs::path> sources;
      for (const auto& [key, tree] : expected) sources[key] = source / key;
      return tree_copy_root_trees(expected, sources, into_dir, destination, CopyDurability::flushed,
                                  CopiedFileTimes::kept);
    }
    return fail(tree_io_failure(moved.error(), "move " + source.string()));
  }
  // The files were written without flushing: they reach the disk before
  // the folder is proved and handed on.
  std::vector<stdfs::path> files;
  for (const auto& [key, tree] : expected) {
    if (!tree) continue;
    for (const auto& [relative, digest] : tree->files) {
      if (!content_rules::is_portable_relative_path(relative)) return fail(tree_integrity("unportable file " + relative));
      files.push_back(destination / key / relative);
    }
  }
  std::vector<std::optional<TreeResult<void>>> flushes(files.size());
  run_ordered_steps(files.size(), [&](std::size_t i) {
    flushes[i] = [&]() -> TreeResult<void> {
      if (fs::check_path_chain_plain_dirs(files[i].parent_path()) != fs::PathChainState::complete)
        return fail(tree_integrity("unsafe chain: " + files[i].string()));
      auto file = platform::File::open(files[i], platform::OpenOptions{platform::OpenMode::read, true});
      if (!file) return fail(tree_io_failure(file.error(), "open " + files[i].string()));
      if (auto synced = file->sync(); !synced) return fail(tree_io_failure(synced.error(), "flush " + files[i].string()));
      return ok;
    }();
    return flushes[i]->has_value();
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!flushes[i]) return fail(tree_integrity("file not flushed: " + files[i].string()));
    if (!*flushes[i]) return fail(flushes[i]->error());
  }
  auto listing = platform::list_directory(destination);
  if (!listing) return fail(tree_io_failure(listing.error(), "list " + destination.string()));
  for (const auto& entry : *listing) {
    if (!text::is_valid_utf8(entry.name) || !expected.contains(entry.name))
      return fail(tree_integrity("unexpected " + entry.name));
  }
  RootTreeMap walked;
  for (const auto& [key, tree] : expected) {
    auto found = collect_save_tree_entries(destination / key, SaveWalkMode::all);
    if (!found) return fail(found.error());
    walked[key] = std::move(*found);
  }
  if (walked != expected) return fail(tree_changed("moved folder differs from the measured trees"));
  return ok;
}

TreeResult<void> materialize_save_root_trees(const RootTreeMap& expected,
                                             const std::map<std::string, stdfs::path>& sources,
                                             const stdfs::path& destination, CopyDurability durability) {
  if (!destination.has_parent_path() || destination.parent_path() == destination)
    return fail(tree_integrity("destination without a parent"));
  if (fs::check_path_chain_plain_dirs(destination.parent_path()) != fs::PathChainState::complete)
    return fail(tree_integrity("destination parent unsafe or missing"));
  const auto into = RIDOD_TRY(tree_hold_parent(destination, "destination parent"));
  const auto into_dir = RIDOD_TRY(tree_open_held(into, "destination parent"));
  return tree_copy_root_trees(expected, sources, into_dir, destination, durability, CopiedFileTimes::fresh);
}

namespace {

// The copy goes by the held parent of `destination` (the caller checked
// its way and held it): the new folder, each folder in it and each file
// are made one name at a time below the folder already open, a file only
// where nothing is and never through a link, so a folder on the way
// swapped for a link meanwhile redirects nothing. The read-back that
// proves the copy goes by `destination` and fails on such a link.
TreeResult<void> tree_copy_root_trees(const RootTreeMap& expected, const std::map<std::string, stdfs::path>& sources,
                                      const platform::Dir& parent, const stdfs::path& destination,
                                      CopyDurability durability, CopiedFileTimes times) {
  const std::string destination_name = destination.filename().string();
  if (auto made = platform::make_directory_at(parent, destination_name); !made)
    return fail(tree_io_failure(made.error(), "create " + destination.string()));
  auto opened_root = platform::open_dir_at(parent, destination_name);
  if (!opened_root) return fail(tree_io_failure(opened_root.error(), "open " + destination.string()));
  const platform::Dir root = std::move(*opened_root);
  const platform::HoleKeeping holes = platform::probe_hole_keeping(root);
  // Each copy's write-back is started when it is written and waited for
  // once all are written, so the disk writes of one file overlap the copy
  // of the next and the file system commits its journal a few times
  // instead of once per file. Only the copy's own files are flushed (a
  // flush of the whole volume would wait for every other writer on it).
  for (const auto& [key, tree] : expected) {
    if (!tree) continue;
    if (!tree_is_one_portable_segment(key)) return fail(tree_integrity("unportable key " + key));
    for (const auto& folder : tree->directories) {
      if (!content_rules::is_portable_relative_path(folder)) return fail(tree_integrity("unportable folder " + folder));
    }
    if (auto made = tree_open_below(root, key, platform::MissingFolders::make); !made) return fail(std::move(made).error());
    for (const auto& folder : tree->directories) {
      if (auto made = tree_open_below(root, key + "/" + folder, platform::MissingFolders::make); !made)
        return fail(std::move(made).error());
    }
  }
  struct TreeCopyStep {
    const std::string* relative;
    const FileDigest* digest;
    const stdfs::path* source;
    std::string folder;  // the file's folder below the new folder, names joined by "/"
    std::string leaf;    // the file's own name
  };
  std::vector<TreeCopyStep> steps;
  std::optional<TreeError> refused;
  for (const auto& [key, tree] : expected) {
    if (!tree || refused) continue;
    for (const auto& [relative, digest] : tree->files) {
      if (!content_rules::is_portable_relative_path(relative) || !tree_is_one_portable_segment(key)) {
        refused = tree_integrity("unportable file " + relative);
        break;
      }
      const auto source = sources.find(key);
      if (source == sources.end()) {
        refused = tree_integrity("no source for " + key);
        break;
      }
      const auto slash = relative.rfind('/');
      std::string folder = slash == std::string::npos ? key : key + "/" + relative.substr(0, slash);
      std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
      steps.push_back(TreeCopyStep{&relative, &digest, &source->second, std::move(folder), std::move(leaf)});
    }
  }
  // Where the volume writes holes out, a copy that cannot fit fails before
  // its first file, not once the disk is full.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(steps.size());
  for (const TreeCopyStep& step : steps) sizes.push_back(step.digest->bytes);
  if (const auto counted = bytes_counted_before_copy(sizes, holes)) {
    const auto room = platform::available_space(destination);
    if (room && *counted > *room)
      return fail(tree_io_failure(IoError::from_os(win_error::disk_full, "no space left on the volume"),
                                  "no room for " + std::to_string(*counted) + " bytes in " + destination.string()));
  }
  // The files are copied on a few threads; the first failure in the
  // trees' order is the one returned, as a serial copy would meet it.
  const bool flushed = durability == CopyDurability::flushed;
  const auto copy_one = [&root, flushed, times, holes](const TreeCopyStep& step) -> TreeResult<void> {
    const std::string& relative = *step.relative;
    const auto folder = RIDOD_TRY(tree_open_below(root, step.folder, platform::MissingFolders::fail));
    platform::crash_point(crash_copy_file);
    auto out = platform::File::open_at(folder, step.leaf, platform::OpenOptions{platform::OpenMode::write_new, true});
    if (!out) return fail(tree_io_failure(out.error(), "create " + relative));
    TreeFileSink sink(*out, times, holes);
    auto copied = hash_save_file(*step.source, relative, SaveWalkMode::all, &sink);
    if (!copied) return fail(copied.error());
    if (!(*copied == *step.digest)) return fail(tree_changed("copied file differs: " + relative));
    if (flushed) out->start_write_back();
    if (auto closed = out->close(); !closed) return fail(tree_io_failure(closed.error(), "close " + relative));
    return ok;
  };
  std::vector<std::optional<TreeResult<void>>> copies(steps.size());
  run_ordered_steps(
      steps.size(),
      [&](std::size_t i) {
        copies[i] = copy_one(steps[i]);
        return copies[i]->has_value();
      },
      StepHelpers::more);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!copies[i]) return fail(tree_integrity("file not copied: " + *steps[i].relative));
    if (!*copies[i]) return fail(copies[i]->error());
  }
  if (refused) return fail(std::move(*refused));
  const auto flush_one = [&root, &destination](const TreeCopyStep& step) -> TreeResult<void> {
    const auto shown = (destination / step.folder / step.leaf).string();
    const auto folder = RIDOD_TRY(tree_open_below(root, step.folder, platform::MissingFolders::fail));
    auto file = platform::File::open_at(folder, step.leaf, platform::OpenOptions{platform::OpenMode::read, true});
    if (!file) return fail(tree_io_failure(file.error(), "open " + shown));
    if (auto synced = file->sync(); !synced) return fail(tree_io_failure(synced.error(), "flush " + shown));
    return ok;
  };
  const std::size_t to_flush = flushed ? steps.size() : 0;
  std::vector<std::optional<TreeResult<void>>> flushes(to_flush);
  run_ordered_steps(to_flush, [&](std::size_t i) {
    flushes[i] = flush_one(steps[i]);
    return flushes[i]->has_value();
  });
  for (std::size_t i = 0; i < to_flush; ++i) {
    if (!flushes[i]) return fail(tree_integrity("file not flushed: " + (destination / steps[i].folder / steps[i].leaf).string()));
    if (!*flushes[i]) return fail(flushes[i]->error());
  }

  auto status = platform::metadata_no_follow(destination);
  if (!status || !status->is_directory()) return fail(tree_integrity("destination is not a plain folder"));
  auto listing = platform::list_directory(destination);
  if (!listing) return fail(tree_io_failure(listing.error(), "list " + destination.string()));
  for (const auto& entry : *listing) {
    const auto it = expected.find(entry.name);
    if (!text::is_valid_utf8(entry.name) || it == expected.end()) return fail(tree_integrity("unexpected " + entry.name));
  }
  RootTreeMap read_back;
  for (const auto& [key, tree] : expected) {
    auto walked = collect_save_tree_entries(destination / key, SaveWalkMode::all);
    if (!walked) return fail(walked.error());
    read_back[key] = std::move(*walked);
  }
  if (read_back != expected) return fail(tree_changed("copy differs from the measured trees"));
  return ok;
}

}  // namespace

}  // namespace ridod::saves
