#include "saves/snapshot/snapshot_writer.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/ordered_steps.hpp"
#include "core/crypto/random_id.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "saves/snapshot/snapshot_order.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/tool/save_tool_answers.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;
using E = SaveErrorKind;

SaveError writer_integrity(std::string detail) { return SaveError::of(E::integrity, std::move(detail)); }
SaveError writer_changed(std::string detail) { return SaveError::of(E::source_changed, std::move(detail)); }

SaveError from_tree(TreeError error) {
  if (error.kind == TreeErrorKind::changed) return writer_changed(error.detail);
  return SaveError::of_tree(std::move(error));
}

// A folder the writer made, removed with everything in it when the guard
// goes while armed (and the way to it is still plain folders).
class FolderGuard {
public:
  explicit FolderGuard(stdfs::path path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (armed_ && fs::check_path_chain_plain_dirs(path_) == fs::PathChainState::complete)
      (void)platform::remove_tree(path_);
  }
  void disarm() { armed_ = false; }
  const stdfs::path& path() const { return path_; }

private:
  stdfs::path path_;
  bool armed_ = true;
};

SaveResult<void> run_guard(const CurrencyCheck& guard) {
  if (!guard) return ok;
  return guard();
}

SaveResult<RootTreeMap> scan_members(const SnapshotRequest& request) {
  RootTreeMap trees;
  for (const auto& member : request.members) {
    auto tree = collect_save_tree_entries(member.folder, walk_mode_of_target(request.game_key, member.folder));
    if (!tree) return fail(from_tree(std::move(tree).error()));
    trees[member.id] = std::move(*tree);
  }
  return trees;
}

SaveResult<std::optional<SteamTimes>> collect_request_steam_times(const SnapshotRequest& request) {
  if (request.steam_times == SteamTimesPolicy::none) return std::optional<SteamTimes>();
  std::vector<SaveTarget> targets;
  for (const auto& member : request.members) targets.push_back(SaveTarget{member.id, member.folder});
  auto times = collect_steam_times(targets);
  if (!times) return fail(from_tree(std::move(times).error()));
  return std::optional<SteamTimes>(std::move(*times));
}

SaveResult<std::unique_ptr<FolderGuard>> make_work_folder(const stdfs::path& parent, std::string_view prefix) {
  auto id = crypto::random_hex_id();
  if (!id) return fail(SaveError::of(E::unavailable, "no random bytes for a work folder"));
  const stdfs::path path = parent / (std::string(prefix) + "-" + *id);
  if (auto made = platform::make_directory(path); !made) return fail(SaveError::of_io(made.error(), "create work folder"));
  return std::make_unique<FolderGuard>(path);
}

using FileFacts = std::pair<std::uint64_t, std::string>;  // [bytes, "digest"]

// Whether a copy is read back from its file while it is written.
enum class CopyReadBack : std::uint8_t { none, beside };

// What has landed in a copy so far, for the reader that follows it: the
// writer tells each new end (and that it is done, also when it fails), the
// reader waits for bytes it has not read yet.
class CopyProgress {
public:
  void note_written(std::uint64_t end) {
    {
      const std::lock_guard lock(mutex_);
      written_ = end;
    }
    changed_.notify_one();
  }
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
  }
  // The end of what may be read past `read`; equal to `read` once the
  // writer is done and nothing more comes.
  std::uint64_t wait_past(std::uint64_t read) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ > read || done_; });
    return written_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  bool done_ = false;
};

// Reads the copy at `path` from its start through SHA-256 as far as the
// writer has written it, until the writer is done.
SaveResult<FileFacts> read_back_copy(const stdfs::path& path, CopyProgress& progress) {
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) return fail(SaveError::of_io(file.error(), "open " + path.string()));
  crypto::Sha256 digest;
  std::uint64_t count = 0;
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    const std::uint64_t end = progress.wait_past(count);
    if (end <= count) break;
    while (count < end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - count));
      auto got = file->read(std::span<std::byte>(buffer.data(), want));
      if (!got) return fail(SaveError::of_io(got.error(), "read " + path.string()));
      if (*got == 0) return fail(writer_integrity("archive copy shorter than written: " + path.string()));
      digest.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
      count += *got;
    }
  }
  std::array<std::byte, 1> more{};
  auto got = file->read(more);
  if (!got) return fail(SaveError::of_io(got.error(), "read " + path.string()));
  if (*got != 0) return fail(writer_integrity("archive copy longer than written: " + path.string()));
  return FileFacts{count, digest.finish_hex()};
}

// One archive file read link-free through SHA-256, and with `copy_to` (a
// new file) every block read also written there, so the bytes copied are
// exactly the bytes digested. With `read_back` the copy is read back from
// its file on a thread beside, behind the writer, and its facts answered
// too: the same proof as reading it once it is closed, in one pass's time.
struct FileDigests {
  FileFacts source;
  std::optional<FileFacts> copy;
};
SaveResult<FileDigests> digest_file(const stdfs::path& path, const std::optional<stdfs::path>& copy_to = std::nullopt,
                                    CopyReadBack read_back = CopyReadBack::none) {
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
  if (!file) return fail(SaveError::of_io(file.error(), "open " + path.string()));
  auto status = file->metadata();
  if (!status || !status->is_regular()) return fail(writer_integrity("not a file: " + path.string()));
  std::optional<platform::File> out;
  if (copy_to) {
    auto made = platform::File::open(*copy_to, platform::OpenOptions{platform::OpenMode::write_new, true});
    if (!made) return fail(SaveError::of_io(made.error(), "create " + copy_to->string()));
    out = std::move(*made);
  }
  CopyProgress progress;
  std::optional<std::future<SaveResult<FileFacts>>> reader;
  if (out && read_back == CopyReadBack::beside)
    reader = start_beside([&progress, copied = *copy_to] { return read_back_copy(copied, progress); });
  // The reader ends on every way out, and is waited for before `progress` goes.
  struct ReaderEnd {
    CopyProgress& progress;
    std::optional<std::future<SaveResult<FileFacts>>>& reader;
    ~ReaderEnd() {
      progress.finish();
      if (reader && reader->valid()) reader->wait();
    }
  } reader_end{progress, reader};
  crypto::Sha256 digest;
  std::uint64_t count = 0;
  // Two blocks in turn: while one block is written to the copy on a
  // thread beside, the calling thread digests that same block and reads
  // the next into the other one. A block is only read into again once its
  // write has ended, so the bytes digested are still the bytes copied.
  std::array<std::vector<std::byte>, 2> blocks{std::vector<std::byte>(1 << 20),
                                               std::vector<std::byte>(out ? 1 << 20 : 0)};
  std::optional<std::future<platform::IoResult<void>>> writing;
  std::uint64_t written = 0;
  // The write in flight ends on every way out, before the blocks go.
  struct WriteEnd {
    std::optional<std::future<platform::IoResult<void>>>& writing;
    ~WriteEnd() {
      if (writing && writing->valid()) writing->wait();
    }
  } write_end{writing};
  const auto finish_write = [&]() -> SaveResult<void> {
    if (!writing) return ok;
    auto done = writing->get();
    writing.reset();
    if (!done) return fail(SaveError::of_io(done.error(), "write " + copy_to->string()));
    progress.note_written(written);
    return ok;
  };
  for (std::size_t turn = 0;; turn ^= std::size_t{out ? 1u : 0u}) {
    std::vector<std::byte>& buffer = blocks[turn];
    auto got = file->read(buffer);
    if (!got) return fail(SaveError::of_io(got.error(), "read " + path.string()));
    if (*got == 0) break;
    const std::span<const std::byte> block(buffer.data(), *got);
    count += *got;
    if (out) {
      RIDOD_TRY_VOID(finish_write());
      written = count;
      writing = start_beside([&target = *out, block] { return target.write_all(block); });
    }
    digest.update(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
  }
  RIDOD_TRY_VOID(finish_write());
  if (out) {
    if (auto closed = out->close(); !closed) return fail(SaveError::of_io(closed.error(), "close " + copy_to->string()));
  }
  FileDigests digests{FileFacts{count, digest.finish_hex()}, std::nullopt};
  if (reader) {
    progress.finish();
    digests.copy = RIDOD_TRY(reader->get());
  }
  return digests;
}

// The two files of an archive folder, each [bytes, "digest"].
struct ArchiveFileDigests {
  FileFacts mapping;
  FileFacts backup;
};

// An archive and its copy, each file's facts as read from its own file.
struct ArchiveCopyDigests {
  ArchiveFileDigests archive;
  ArchiveFileDigests copy;
};

// The archive's files: "archive" holds exactly the game's folder, which
// holds exactly "mapping.yaml" and the backup. With `copy_to` (an existing
// folder) the two files are copied there as they are digested.
SaveResult<ArchiveCopyDigests> digest_archive_files(const stdfs::path& archive, std::string_view game_key,
                                                    const std::string& backup_id,
                                                    const std::optional<stdfs::path>& copy_to,
                                                    CopyReadBack read_back = CopyReadBack::none) {
  const std::string folder_name = save_tool_game_folder(game_key);
  auto top = platform::list_directory(archive);
  if (!top) return fail(SaveError::of_io(top.error(), "list archive"));
  if (top->size() != 1 || top->front().name != folder_name) return fail(writer_integrity("archive layout"));
  const stdfs::path folder = archive / folder_name;
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete)
    return fail(writer_integrity("archive folder unsafe"));
  auto inner = platform::list_directory(folder);
  if (!inner) return fail(SaveError::of_io(inner.error(), "list archive folder"));
  if (inner->size() != 2) return fail(writer_integrity("archive folder holds other entries"));
  std::optional<stdfs::path> mapping_copy;
  std::optional<stdfs::path> backup_copy;
  if (copy_to) {
    if (auto made = platform::make_directory(*copy_to / folder_name); !made)
      return fail(SaveError::of_io(made.error(), "create the archive copy"));
    mapping_copy = *copy_to / folder_name / "mapping.yaml";
    backup_copy = *copy_to / folder_name / backup_id;
  }
  const FileDigests mapping = RIDOD_TRY(digest_file(folder / "mapping.yaml", mapping_copy, read_back));
  const FileDigests backup = RIDOD_TRY(digest_file(folder / backup_id, backup_copy, read_back));
  ArchiveCopyDigests digests;
  digests.archive = ArchiveFileDigests{mapping.source, backup.source};
  if (mapping.copy && backup.copy) digests.copy = ArchiveFileDigests{*mapping.copy, *backup.copy};
  return digests;
}

// The archive digest: the SHA-256 of [[bytes,"digest"],[bytes,"digest"]]
// of "mapping.yaml" and the backup.
std::string archive_digest_of(const ArchiveFileDigests& digests) {
  const auto& [mapping, backup] = digests;
  const std::string text = "[[" + std::to_string(mapping.first) + ",\"" + mapping.second + "\"],[" +
                           std::to_string(backup.first) + ",\"" + backup.second + "\"]]";
  return crypto::sha256_hex(text);
}

SaveResult<std::string> archive_digest(const stdfs::path& archive, std::string_view game_key,
                                       const std::string& backup_id) {
  return archive_digest_of(RIDOD_TRY(digest_archive_files(archive, game_key, backup_id, std::nullopt)).archive);
}

// The kept archive's files, each opened link-free and flushed.
SaveResult<void> flush_archive_files(const std::array<stdfs::path, 2>& files) {
  for (const stdfs::path& path : files) {
    auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true});
    if (!file) return fail(SaveError::of_io(file.error(), "open " + path.string()));
    if (auto synced = file->sync(); !synced) return fail(SaveError::of_io(synced.error(), "flush " + path.string()));
  }
  return ok;
}

std::array<stdfs::path, 2> kept_archive_files(const stdfs::path& snapshot, std::string_view game_key,
                                              const std::string& backup_id) {
  const stdfs::path folder = snapshot / "archive" / save_tool_game_folder(game_key);
  return {folder / "mapping.yaml", folder / backup_id};
}

// The kept archive's files are flushed as soon as the tool has listed
// them, on a thread beside while the read-back runs. Flushed then, the
// gigabyte goes to the disk before the read-back's scratch copies fill
// the memory; left to the end, the flush before the receipt waited for
// a disk busy writing the scratch copies too (0.3 to 1.2 s here), and
// only starting its write-back early left that wait in place. The
// outcome is taken before the receipt: a failed flush fails the snapshot
// (after it, the system would not report the lost write to a later flush
// of the same file). The future waits for the flush on every way out.
std::future<SaveResult<void>> start_kept_archive_flush(const stdfs::path& snapshot, std::string_view game_key,
                                                       const std::string& backup_id) {
  return start_beside([files = kept_archive_files(snapshot, game_key, backup_id)] { return flush_archive_files(files); });
}

// The tool writes the archive without flushing it. The receipt written
// after it must never name an archive a power cut could still tear, so the
// kept archive's files (`start_kept_archive_flush`) and then its folders
// are flushed before the receipt is.
SaveResult<void> flush_kept_archive_folders(const stdfs::path& snapshot, std::string_view game_key) {
  const stdfs::path archive = snapshot / "archive";
  const stdfs::path folder = archive / save_tool_game_folder(game_key);
  for (const stdfs::path& path : {folder, archive, snapshot}) {
    if (auto synced = platform::sync_directory(path); !synced)
      return fail(SaveError::of_io(synced.error(), "flush " + path.string()));
  }
  return ok;
}

struct ToolContext {
  const SnapshotRequest& request;
  const SaveToolHandle& tool;
  stdfs::path snapshot;
};

SaveResult<std::string> run_tool(const ToolContext& context, SaveToolMode mode, const std::string& config,
                                 const stdfs::path& path, const std::string& backup_id) {
  auto work = RIDOD_TRY(make_work_folder(context.snapshot, "cli"));
  if (auto written = fs::write_scratch_file(work->path() / "config.yaml", config); !written)
    return fail(save_error_of_write(written.error(), "write config.yaml"));
  if (fs::check_path_chain_plain_dirs(path) != fs::PathChainState::complete)
    return fail(writer_integrity("tool path unsafe"));
  SaveToolRun run;
  run.mode = mode;
  run.config_folder = work->path();
  run.path = path;
  run.game_name = save_tool_game_name(context.request.game_key);
  run.backup_id = backup_id;
  run.host = context.request.tool_host;
  run.environment = context.request.tool_environment;
  run.time_limit = context.request.tool_time_limit;
  auto output = run_save_tool_process(context.tool, run);
  if (!output) return fail(save_error_of_tool_run(output.error(), context.snapshot));
  return std::move(*output);
}

// The staged files as the tool names them, with their sizes; with
// `readback` the paths the restore writes and their original paths.
SaveResult<ExpectedToolFiles> staged_mapping(const RootTreeMap& tree, const stdfs::path& source,
                                             const std::optional<stdfs::path>& readback, const SaveToolHost& host) {
  ExpectedToolFiles mapping;
  for (const auto& [id, member] : tree) {
    if (!member) continue;
    for (const auto& [relative, digest] : member->files) {
      auto staged = to_save_tool_path(source / id / relative, host);
      if (!staged) return fail(writer_integrity("staged path without a tool form"));
      if (!readback) {
        mapping[*staged] = ExpectedToolFile{digest.bytes, std::nullopt};
        continue;
      }
      auto target = to_save_tool_path(*readback / id / relative, host);
      if (!target) return fail(writer_integrity("read-back path without a tool form"));
      mapping[*target] = ExpectedToolFile{digest.bytes, *staged};
    }
  }
  return mapping;
}

std::vector<std::string> present_members(const RootTreeMap& tree) {
  std::vector<std::string> ids;
  for (const auto& [id, member] : tree) {
    if (member) ids.push_back(id);
  }
  return ids;
}

SaveResult<void> make_tree_folders(const RootTreeMap& tree, const stdfs::path& root) {
  for (const auto& [id, member] : tree) {
    if (!member) continue;
    if (auto made = platform::make_directories(root / id); !made) return fail(SaveError::of_io(made.error(), "create"));
    for (const auto& folder : member->directories) {
      if (auto made = platform::make_directories(root / id / folder); !made)
        return fail(SaveError::of_io(made.error(), "create"));
    }
  }
  return ok;
}

SaveResult<RootTreeMap> scan_staged(const stdfs::path& root, const RootTreeMap& expected) {
  auto entries = platform::list_directory(root);
  if (!entries) return fail(SaveError::of_io(entries.error(), "list " + root.string()));
  for (const auto& entry : *entries) {
    if (!expected.contains(entry.name)) return fail(writer_integrity("unexpected entry " + entry.name));
  }
  RootTreeMap trees;
  for (const auto& [id, member] : expected) {
    auto tree = collect_save_tree_entries(root / id, SaveWalkMode::all);
    if (!tree) return fail(from_tree(std::move(tree).error()));
    trees[id] = std::move(*tree);
  }
  return trees;
}

// The read-back, restored by the tool into its scratch folder, proved:
// its walk gives the tree, and with Steam times it takes the recorded
// times as a restore gives them and must then show exactly those. Once
// proved it is removed; a read-back that fails its proof is left to the
// snapshot's guards.
struct ReadbackEnd {
  SaveResult<void> proof;
  platform::IoResult<std::uint64_t> removal{std::uint64_t{0}};
};

SaveResult<void> prove_readback(const stdfs::path& readback, const RootTreeMap& tree,
                                const std::optional<SteamTimes>& steam_times, const SnapshotRequest& request) {
  if (RIDOD_TRY(scan_staged(readback, tree)) != tree) return fail(writer_integrity("read-back differs"));
  if (!steam_times) return ok;
  const std::string& id = request.members.front().id;
  if (auto applied = apply_steam_times(readback / id, *steam_times); !applied)
    return fail(SaveError::of_tree(std::move(applied).error()));
  auto restored = collect_steam_times({SaveTarget{id, readback / id}});
  if (!restored) return fail(SaveError::of_tree(std::move(restored).error()));
  if (*restored != *steam_times) return fail(writer_integrity("read-back Steam times differ"));
  return ok;
}

ReadbackEnd prove_and_remove_readback(const stdfs::path& readback, const RootTreeMap& tree,
                                      const std::optional<SteamTimes>& steam_times, const SnapshotRequest& request) {
  ReadbackEnd end{prove_readback(readback, tree, steam_times, request)};
  if (end.proof) end.removal = platform::remove_tree(readback);
  return end;
}

// The saves measured once more, after the guard: a save or a Steam time
// changed while the snapshot was made fails it. A frozen copy does not
// change, and its record is the tree.
SaveResult<void> check_live_saves_unchanged(const SnapshotRequest& request, const RootTreeMap& tree,
                                            const std::optional<SteamTimes>& steam_times, bool frozen) {
  RIDOD_TRY_VOID(run_guard(request.guard));
  if (frozen) return ok;
  if (RIDOD_TRY(scan_members(request)) != tree) return fail(writer_changed("saves changed during the snapshot"));
  if (RIDOD_TRY(collect_request_steam_times(request)) != steam_times)
    return fail(writer_changed("Steam times changed during the snapshot"));
  return ok;
}

}  // namespace

SaveError save_error_of_write(const RuntimeStatus& status, std::string what) {
  const std::string text = status.detail.message.value_or(status.display());
  if (status.detail.os_code) return SaveError::of_io(IoError::from_os(*status.detail.os_code, text), std::move(what));
  return SaveError::of_text(text);
}

SaveResult<std::string> snapshot_archive_digest(const stdfs::path& archive, std::string_view game_key,
                                                const std::string& backup_id) {
  return archive_digest(archive, game_key, backup_id);
}

SaveResult<std::string> copy_snapshot_archive(const stdfs::path& archive, std::string_view game_key,
                                              const std::string& backup_id, const stdfs::path& copy_to) {
  const ArchiveFileDigests copied = RIDOD_TRY(digest_archive_files(archive, game_key, backup_id, copy_to)).archive;
  // The backup's bytes were digested as they were written; the mapping the
  // tool reads first is read back from the copy and must say the same.
  if (RIDOD_TRY(digest_file(copy_to / save_tool_game_folder(game_key) / "mapping.yaml")).source != copied.mapping)
    return fail(writer_integrity("archive copy differs"));
  return archive_digest_of(copied);
}

SaveResult<SnapshotOutcome> write_save_snapshot(const SnapshotRequest& request, const SaveToolHandle& tool) {
  // Where the saves come from: the frozen copy's record, read before
  // anything else, or the live folders, measured after the guard (or as
  // the caller measured them).
  if (request.frozen_folder && request.measured) return fail(writer_integrity("a measured tree beside a frozen source"));
  std::optional<FrozenSource> frozen;
  if (request.frozen_folder) frozen = RIDOD_TRY(read_backup_source_file(*request.frozen_folder));
  RIDOD_TRY_VOID(run_guard(request.guard));
  const RootTreeMap tree = frozen    ? frozen->tree
                           : request.measured ? *request.measured
                                              : RIDOD_TRY(scan_members(request));
  // Members are matched as a set: a declaration may list them in any order.
  std::set<std::string> ids;
  for (const auto& member : request.members) ids.insert(member.id);
  if (ids.size() != request.members.size()) return fail(writer_integrity("member ids repeat"));
  std::set<std::string> keys;
  for (const auto& [id, member] : tree) keys.insert(id);
  if (keys != ids) return fail(writer_integrity(frozen ? "the frozen tree names other members" : "member ids repeat"));

  const std::size_t present = present_members(tree).size();
  const bool automatic = is_automatic_reason(request.reason);
  if (request.reason != Reason::pre_restore) {
    if (present == 0) {
      if (automatic) return SnapshotOutcome{SnapshotSkipped{}};
      return fail(SaveError::of(E::not_created, "no member present"));
    }
    if (request.require_all_members && present != tree.size())
      return fail(SaveError::of(E::missing_pair, "a member is missing"));
  }
  const std::string content = RIDOD_TRY(content_digest_of(tree));
  std::optional<SteamTimes> steam_times;
  if (frozen) {
    steam_times = frozen->steam_times;
    if (steam_times && request.members.size() != 1)
      return fail(writer_integrity("Steam times for more than one member"));
  } else {
    steam_times = RIDOD_TRY(collect_request_steam_times(request));
  }
  // What a receipt would say: a live automatic snapshot holds a file; a
  // frozen one has a member and a copy taken from live automatic saves.
  const bool live_automatic =
      automatic && (frozen ? present > 0 && frozen->live_automatic : file_count_of(tree) > 0);
  if (automatic && request.previous_content_sha256 && *request.previous_content_sha256 == content) {
    RIDOD_TRY_VOID(run_guard(request.guard));
    return SnapshotOutcome{SnapshotUnchanged{live_automatic}};
  }
  if (!is_lower_hex_32(request.snapshot_id) || !request.snapshots_folder.is_absolute() ||
      fs::check_path_chain_plain_dirs(request.snapshots_folder) != fs::PathChainState::complete)
    return fail(writer_integrity("snapshot id or folder"));
  if (frozen && fs::check_path_chain_plain_dirs(*request.frozen_folder / "source") == fs::PathChainState::unsafe)
    return fail(writer_integrity("frozen folder unsafe"));

  const stdfs::path snapshot = request.snapshots_folder / request.snapshot_id;
  if (auto made = platform::make_directory(snapshot); !made)
    return fail(SaveError::of_io(made.error(), "create the snapshot folder"));
  FolderGuard snapshot_guard(snapshot);

  // Staging: each file is digested as it is copied and must be the tree's
  // (a save changed before its copy fails here, one changed after it
  // fails the measurement at the end), and the copy is proved against the
  // tree by walking it back. The staged copy is
  // scratch: it is removed before the receipt is written, and a snapshot
  // cut off before its receipt is no snapshot, so it is never flushed.
  if (frozen) {
    // A frozen copy does not change: one that differs from its record is
    // damaged.
    if (auto staged = materialize_save_root_trees(tree, *request.frozen_folder / "source", snapshot / "source",
                                                      CopyDurability::scratch);
        !staged) {
      if (staged.error().kind == TreeErrorKind::changed) return fail(writer_integrity(staged.error().detail));
      return fail(from_tree(std::move(staged).error()));
    }
  } else {
    std::map<std::string, stdfs::path> sources;
    for (const auto& member : request.members) sources[member.id] = member.folder;
    if (auto staged = materialize_save_root_trees(tree, sources, snapshot / "source", CopyDurability::scratch);
        !staged)
      return fail(from_tree(std::move(staged).error()));
  }

  if (auto made = platform::make_directory(snapshot / "archive"); !made)
    return fail(SaveError::of_io(made.error(), "create archive"));
  const std::string created_at =
      format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                     UtcSuffix::plus_zero);

  const ToolContext context{request, tool, snapshot};
  std::optional<std::string> backup_id;
  std::optional<std::string> archive_sha256;
  const bool has_files = file_count_of(tree) > 0;
  const std::vector<std::string> members = present_members(tree);
  std::future<SaveResult<void>> archive_flushed;
  if (has_files) {
    auto config = build_ludusavi_config(ToolConfigInput{request.game_key, members, snapshot / "source", std::nullopt, 1, 0, request.tool_host});
    if (!config) return fail(writer_integrity("tool configuration"));
    const std::string report = RIDOD_TRY(run_tool(context, SaveToolMode::backup, *config, snapshot / "archive", ""));
    const ExpectedToolFiles staged = RIDOD_TRY(staged_mapping(tree, snapshot / "source", std::nullopt, request.tool_host));
    if (auto judged = check_save_tool_backup_report(report, save_tool_game_name(request.game_key), staged); !judged)
      return fail(save_error_of_tool(judged.error()));
    const std::string listing = RIDOD_TRY(run_tool(context, SaveToolMode::backups, *config, snapshot / "archive", ""));
    auto names = read_save_tool_backup_listing(listing, save_tool_game_name(request.game_key));
    if (!names) return fail(save_error_of_tool(names.error()));
    auto single = single_full_backup(*names);
    if (!single) return fail(save_error_of_tool(single.error()));
    backup_id = *single;
    archive_flushed = start_kept_archive_flush(snapshot, request.game_key, *backup_id);
  }
  // The staged copy has done its one job once the archive is made: nothing
  // after reads it (the read-back restores from the archive's copy into
  // "readback", the end measures the live saves). Removed now, on a thread
  // beside while the archive is copied, the most of it the disk has not
  // written yet is never written; kept to the end, as much as 1 GiB of it
  // went to the disk while the read-back ran, and its removal then waited
  // for the disk (up to a second per GiB here). Its outcome is taken
  // before the receipt; on any earlier way out the future waits for it
  // before the snapshot's guard removes the rest.
  auto source_removed = start_beside([&snapshot] { return platform::remove_tree(snapshot / "source"); });

  // Read-back into a scratch folder.
  const stdfs::path readback = snapshot / "readback";
  if (auto made = platform::make_directory(readback); !made) return fail(SaveError::of_io(made.error(), "create readback"));
  FolderGuard readback_guard(readback);
  // The tool restores files only: the members' folders, empty ones
  // included, are made first, as the restore of a snapshot makes them.
  RIDOD_TRY_VOID(make_tree_folders(tree, readback));
  if (has_files) {
    auto config = build_ludusavi_config(
        ToolConfigInput{request.game_key, members, snapshot / "source", readback, 1, 0, request.tool_host});
    if (!config) return fail(writer_integrity("tool configuration"));
    auto work = RIDOD_TRY(make_work_folder(snapshot, "read"));
    // The archive's digest is taken as it is copied (one read: the bytes
    // copied are the bytes digested, and nothing but this writer touched
    // the archive since the tool listed it), and the copy is read back from
    // its own files, behind the writing, and must give the same digest.
    const ArchiveCopyDigests copied = RIDOD_TRY(
        digest_archive_files(snapshot / "archive", request.game_key, *backup_id, work->path(), CopyReadBack::beside));
    archive_sha256 = archive_digest_of(copied.archive);
    if (archive_digest_of(copied.copy) != *archive_sha256) return fail(writer_integrity("archive copy differs"));
    const std::string listing = RIDOD_TRY(run_tool(context, SaveToolMode::backups, *config, work->path(), ""));
    auto names = read_save_tool_backup_listing(listing, save_tool_game_name(request.game_key));
    if (!names) return fail(save_error_of_tool(names.error()));
    if (std::find(names->begin(), names->end(), *backup_id) == names->end())
      return fail(writer_integrity("backup not listed in the copy"));
    const ExpectedToolFiles redirected = RIDOD_TRY(staged_mapping(tree, snapshot / "source", readback, request.tool_host));
    for (const SaveToolMode mode : {SaveToolMode::restore_preview, SaveToolMode::restore}) {
      const std::string report = RIDOD_TRY(run_tool(context, mode, *config, work->path(), *backup_id));
      if (auto judged = check_save_tool_backup_report(report, save_tool_game_name(request.game_key), redirected); !judged)
        return fail(save_error_of_tool(judged.error()));
    }
  }
  // The read-back is proved and removed on a thread beside while this one
  // measures the live saves again: both walks hash what the memory holds,
  // and run apart they took 0.13 s each here, with the removal (up to 0.4 s
  // when the disk had begun writing the read-back) after them. The
  // outcomes are taken in the order the steps ran one after another: the
  // proof, the live saves, then the removals. The future is declared after
  // the read-back's guard, so every way out waits for it first.
  auto readback_end = start_beside([&] { return prove_and_remove_readback(readback, tree, steam_times, request); });
  SaveResult<void> live = check_live_saves_unchanged(request, tree, steam_times, frozen.has_value());
  ReadbackEnd readback_done = readback_end.get();
  RIDOD_TRY_VOID(std::move(readback_done.proof));
  RIDOD_TRY_VOID(std::move(live));
  if (auto removed = source_removed.get(); !removed)
    return fail(SaveError::of_io(removed.error(), "remove source"));
  // The read-back went before the kept archive's flush is waited for: what
  // of it the disk had not yet written is then never written, and the
  // disk's remaining work is the archive's, whose flush began when it was
  // listed.
  if (!readback_done.removal) return fail(SaveError::of_io(readback_done.removal.error(), "remove readback"));
  readback_guard.disarm();
  if (backup_id) {
    RIDOD_TRY_VOID(archive_flushed.get());
    RIDOD_TRY_VOID(flush_kept_archive_folders(snapshot, request.game_key));
  }
  RIDOD_TRY_VOID(run_guard(request.guard));

  Receipt receipt;
  receipt.reason = request.reason;
  receipt.created_at = created_at;
  receipt.backup_id = backup_id;
  receipt.archive_sha256 = archive_sha256;
  receipt.content_sha256 = content;
  receipt.live_automatic = live_automatic;
  receipt.steam_times = steam_times;
  receipt.tree = tree;
  // Its place in the order of making goes first: a receipt without it
  // would rank below every snapshot made before it.
  RIDOD_TRY_VOID(note_snapshot_made(request.snapshots_folder, request.snapshot_id));
  RIDOD_TRY_VOID(write_local_save_snapshot_record(snapshot, receipt));
  snapshot_guard.disarm();
  return SnapshotOutcome{std::move(receipt)};
}

}  // namespace ridod::saves
