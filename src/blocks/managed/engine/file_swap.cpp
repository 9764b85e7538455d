#include "blocks/managed/engine/file_swap.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "core/base/ordered_steps.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/guarded_move.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

namespace {

using Kind = ManagedInstallError::Kind;

// Threads that flush a batch's files beside the calling one: enough for
// the journal to gather many flushes into each commit; a batch of a few
// files is flushed on the calling thread alone.
constexpr std::size_t max_flush_helpers = 31;
constexpr std::size_t flushes_per_helper = 4;
// Threads that remove files beside the calling one: past a few the disk's
// queue, not the waits, sets the pace.
constexpr std::size_t max_removal_helpers = 7;
constexpr std::size_t removals_per_helper = 16;

ManagedInstallError external_change() { return ManagedInstallError::conflict_of(ManagedConflictKind::external_change); }

void crash_at(std::string_view point, std::string_view tag) {
  std::string name(point);
  if (!tag.empty()) {
    name += ".";
    name += tag;
  }
  platform::crash_point(name);
}

ManagedInstallError from_guarded(const fs::GuardedFailure& failure) {
  if (const auto* refusal = std::get_if<fs::MoveRefusal>(&failure)) {
    if (*refusal == fs::MoveRefusal::invalid_path) return ManagedInstallError::of(Kind::invalid_plan);
    return external_change();
  }
  if (const auto* status = std::get_if<RuntimeStatus>(&failure)) return from_status(*status);
  return from_io(std::get<IoError>(failure));
}

// A plain folder held open, and its identity as it was opened.
struct HeldFolder {
  platform::Dir folder;
  platform::FileIdentity identity;
};

// Holds the plain folder at `path`: its way refused, the folder opened
// without following a link at its name. A name below it is then opened
// through the held folder, never by walking the way again. Where the fast
// path does not answer plainly, the full identity check answers, with the
// refusal or error it always gave.
ManagedResult<HeldFolder> hold_plain_folder(const std::filesystem::path& path) {
  std::optional<IoError> failure;
  if (auto refused = fs::refuse_link_or_reparse_path(path); refused) {
    auto folder = platform::Dir::open(path);
    if (folder) {
      auto status = platform::metadata_of(*folder);
      if (status && status->is_directory()) {
        return HeldFolder{std::move(*folder), status->identity};
      }
      if (!status) failure = std::move(status).error();
    } else {
      failure = std::move(folder).error();
    }
  }
  auto identity = fs::read_directory_identity(path);
  if (!identity) return fail(from_status(identity.error()));
  if (failure) return fail(from_io(*failure));
  return fail(external_change());
}

struct CreatedTemp {
  platform::File file;
  platform::FileIdentity identity;
  platform::FileIdentity parent_identity;
  std::filesystem::path parent;
};

// The target's parent folder, made where it is missing, refused and held.
ManagedResult<HeldFolder> hold_parent_folder(const std::filesystem::path& parent) {
  if (auto refused = fs::refuse_link_or_reparse_path(parent); !refused) return fail(from_status(refused.error()));
  if (auto made = platform::make_directories(parent); !made) return fail(from_io(made.error()));
  // Refuses a link on the created chain before it holds the folder.
  return hold_plain_folder(parent);
}

// Creates the target's parent folder and a new temporary file in it, made
// by its name below the held folder, so the way is not walked again for it.
// The folder is let go once the file is made: a batch prepares thousands of
// files, and a handle kept for each would run out of them.
ManagedResult<CreatedTemp> create_temp_beside(const std::filesystem::path& target,
                                              const std::filesystem::path& temp_path) {
  const auto parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(ManagedInstallError::of(Kind::invalid_plan));
  if (temp_path.parent_path() != parent || !temp_path.has_filename()) {
    return fail(ManagedInstallError::of(Kind::invalid_plan));
  }
  auto held = hold_parent_folder(parent);
  if (!held) return fail(std::move(held).error());
  auto file = [&] {
    const OwnFolderChange change(parent);
    return platform::File::open_at(held->folder, temp_path.filename().native(),
                                   {.mode = platform::OpenMode::write_new, .no_follow = true});
  }();
  if (!file) {
    // A link planted at the temporary file's name is refused as a link, not
    // reported as a name in the way.
    if (auto refused = fs::refuse_link_or_reparse_path(temp_path); !refused) return fail(from_status(refused.error()));
    return fail(from_io(file.error()));
  }
  auto status = file->metadata();
  if (!status) return fail(from_io(status.error()));
  return CreatedTemp{std::move(*file), status->identity, held->identity, parent};
}

// Whether the folder at `path` is still the one a temporary file was made
// in: reached in one resolution that follows no link on the way, its facts
// read from the folder itself. Anything but the plain answer is asked of
// the full check, which gives the same answer and error it always gave.
ManagedResult<bool> is_same_folder(const std::filesystem::path& path, const platform::FileIdentity& expected) {
  if (auto status = platform::folder_status_without_links(path)) return status->identity == expected;
  auto now = fs::read_directory_identity(path);
  if (!now) return fail(from_status(now.error()));
  return *now == expected;
}

// Whether the temporary file is still the one this run made, asked just
// after its folder's way was refused and the folder found to be the one it
// was made in: the name itself is looked at without following a link, with
// no second walk. A link or a missing name is asked of the full check, for
// the answer and error it always gave.
ManagedResult<bool> is_same_temp(const std::filesystem::path& temp_path, const platform::FileIdentity& expected) {
  auto status = platform::metadata_no_follow(temp_path);
  if (status && status->is_regular()) return status->identity == expected;
  auto same = fs::is_same_file_identity(temp_path, expected);
  if (!same) return fail(from_status(same.error()));
  return *same;
}

// Removes a temporary file this call created, but only while its folder
// and the file itself are still the ones it created.
void remove_own_temp(const std::filesystem::path& parent, const platform::FileIdentity& parent_identity,
                     const std::filesystem::path& temp_path, const platform::FileIdentity& identity) {
  auto parent_now = fs::read_directory_identity(parent);
  if (!parent_now || *parent_now != parent_identity) return;
  auto same = fs::is_same_file_identity(temp_path, identity);
  if (!same || !*same) return;
  (void)fs::remove_file_checked(temp_path);
}
void remove_own_temp(const CreatedTemp& temp, const std::filesystem::path& temp_path) {
  remove_own_temp(temp.parent, temp.parent_identity, temp_path, temp.identity);
}

// The hashing copy into an already created temporary file. The file stays
// open until it is moved: a drive that numbers its files as it meets them
// (exFAT through FUSE) keeps a file's number only while a handle holds it,
// so the identity recorded when it was made is its identity at the move
// only while it was never closed.
ManagedResult<void> copy_hashing_from(platform::File& input, const FileStamp& expected, platform::File& temp,
                                      CopyDurability durability);

ManagedResult<void> copy_hashing(const std::filesystem::path& source, const FileStamp& expected, platform::File& temp,
                                 CopyDurability durability) {
  // Every caller refused the source's path just before; the open does not
  // follow a link at its name.
  auto input = platform::File::open(source, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!input) return fail(from_io(input.error()));
  return copy_hashing_from(*input, expected, temp, durability);
}

// The blob of `digest` opened by its name below the held store: no way is
// walked, and a link at the name is refused as a link.
ManagedResult<platform::File> open_held_blob(const platform::Dir& store, std::string_view digest) {
  auto input = platform::File::open_at(store, digest, {.mode = platform::OpenMode::read, .no_follow = true});
  if (input) return std::move(*input);
  if (auto status = platform::metadata_at(store, digest); status && status->is_link_or_reparse()) {
    return fail(from_status(classify_failure_text(fs::link_refused_text)));
  }
  return fail(from_io(input.error()));
}

ManagedResult<void> copy_hashing_from(platform::File& input, const FileStamp& expected, platform::File& temp,
                                      CopyDurability durability) {
  if (expected.size > json::max_safe_integer) return fail(ManagedInstallError::of(Kind::invalid_plan));
  auto status = input.metadata();
  if (!status) return fail(from_io(status.error()));
  if (!status->is_regular()) return fail(external_change());
  crypto::Sha256 digest;
  const std::uint64_t limit = expected.size + 1;
  // No larger than the file: a zero-filled megabyte for each of many small
  // files costs more than copying them.
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(hashing_copy_buffer_size, limit)));
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    auto got = input.read(std::span(buffer.data(), want));
    if (!got) return fail(from_io(got.error()));
    if (*got == 0) break;
    const auto chunk = std::span<const std::byte>(buffer.data(), *got);
    if (auto wrote = temp.write_all(chunk); !wrote) return fail(from_io(wrote.error()));
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    total += *got;
  }
  if (total != expected.size || digest.finish_hex() != expected.sha256) return fail(external_change());
  switch (durability) {
    case CopyDurability::flushed:
      if (auto synced = temp.sync(); !synced) return fail(from_io(synced.error()));
      break;
    case CopyDurability::flushed_by_caller:
      // The disk works on this file while the batch's next ones are copied.
      temp.start_write_back();
      break;
    case CopyDurability::scratch:
      break;
  }
  return {};
}

// What the move over the target checks before every try, and the move.
struct MoveJob {
  const std::filesystem::path& temp_path;
  const std::filesystem::path& target;
  const std::filesystem::path& parent;
  const platform::FileIdentity& parent_identity;
  const platform::FileIdentity& temp_identity;
  const ExpectedTarget& target_content;
  const std::function<ManagedResult<void>()>& before_replace;
  fs::FolderFlush flush;
};

ManagedResult<void> move_over_target(const MoveJob& job) {
  std::optional<ManagedInstallError> check_error;
  // The folder is held for its own change from the end of the checks to
  // the end of the move; the checks' own lookups stay outside it.
  std::optional<OwnFolderChange> change;
  const fs::GuardedCheck pre_check = [&]() -> fs::GuardedResult {
    change.reset();
    auto fail_with = [&](ManagedInstallError error) -> fs::GuardedResult {
      check_error = std::move(error);
      return fail(fs::GuardedFailure(fs::MoveRefusal::stale));
    };
    if (job.before_replace) {
      if (auto ok = job.before_replace(); !ok) return fail_with(ok.error());
    }
    // Once the folder's path is found to lead to the folder the temporary
    // file was made in, the file's own name is looked at without a second
    // walk of the way.
    auto parent_now = is_same_folder(job.parent, job.parent_identity);
    if (!parent_now || !*parent_now) return fail_with(external_change());
    auto same = is_same_temp(job.temp_path, job.temp_identity);
    if (!same || !*same) return fail_with(external_change());
    auto current = read_regular_file_exact(job.target);
    if (!current) return fail_with(current.error());
    if (!same_content(*current, job.target_content)) return fail_with(external_change());
    if (*current) (void)fs::clear_readonly_attribute(job.target);
    change.emplace(job.parent);
    return {};
  };
  auto moved = fs::replace_file_guarded(job.temp_path, job.parent / job.target.filename(), pre_check, job.flush);
  change.reset();
  if (!moved) {
    if (check_error) return fail(*check_error);
    return fail(from_guarded(moved.error()));
  }
  return {};
}

ManagedResult<void> publish_into(const PublishJob& job, CreatedTemp& temp) {
  RIDOD_TRY_VOID(copy_hashing(job.source, job.expected, temp.file, job.durability));
  crash_at(crash_swap_after_temp_flush, job.crash_tag);
  const auto flush =
      job.durability == CopyDurability::flushed ? fs::FolderFlush::after_move : fs::FolderFlush::by_caller;
  RIDOD_TRY_VOID(move_over_target(MoveJob{job.temp_path, job.target, temp.parent, temp.parent_identity, temp.identity,
                                          job.target_content, job.before_replace, flush}));
  // Held until moved (see `copy_hashing_from`).
  if (auto closed = temp.file.close(); !closed) return fail(from_io(closed.error()));
  crash_at(crash_swap_after_replace, job.crash_tag);
  return {};
}

// The replacement check of a swap: the game idle, the path still resolving,
// and for a plug-in's own write no second copy of its mod that appeared
// since planning (the runtime would load both).
std::function<ManagedResult<void>()> swap_still_allowed(const SwapContext& context, const Change& change) {
  return [&context, &change]() -> ManagedResult<void> {
    if (!context.guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    auto still = strip_mods_root(context.layout, change.path);
    if (!still) return fail(std::move(still).error());
    if (change.is_gta6_mod() && context.copies == ModCopies::refused) {
      RIDOD_TRY_VOID(find_vantle_mod_locations(context.layout, context.local_app_data, change.path));
    }
    return {};
  };
}

// Admission, resolution and the `from` check every swap starts with.
ManagedResult<std::filesystem::path> check_swap_start(const SwapContext& context, const Change& change,
                                                      const std::optional<FileStamp>& from) {
  if (refuses_journal_change(context.rules, context.layout, change)) {
    return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  }
  auto target = strip_mods_root(context.layout, change.path);
  if (!target) return fail(std::move(target).error());
  auto current = read_regular_file_exact(*target);
  if (!current) return fail(std::move(current).error());
  if (!same_content(*current, from)) return fail(external_change());
  return std::move(*target);
}

}  // namespace

ManagedResult<std::optional<FileStamp>> read_regular_file_exact(const std::filesystem::path& path) {
  // The file layer's exact hash refuses a link on the path first.
  auto digest = fs::hash_regular_file_exact(path);
  if (!digest) return fail(from_file_error(digest.error()));
  if (!*digest) return std::optional<FileStamp>{};
  return std::optional<FileStamp>(FileStamp{(*digest)->size, (*digest)->sha256_hex});
}

ManagedResult<void> publish_verified_copy(const PublishJob& job) {
  auto temp = create_temp_beside(job.target, job.temp_path);
  if (!temp) return fail(std::move(temp).error());
  auto published = publish_into(job, *temp);
  if (!published) remove_own_temp(*temp, job.temp_path);
  return published;
}

ManagedResult<void> place_verified_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                        const FileStamp& expected, CopyDurability durability) {
  auto current = read_regular_file_exact(target);
  if (!current) return fail(std::move(current).error());
  if (*current) {
    if (!same_content(*current, expected)) return fail(ManagedInstallError::of(Kind::inconsistent_state));
    auto source_now = read_regular_file_exact(source);
    if (!source_now) return fail(std::move(source_now).error());
    if (!same_content(*source_now, expected)) return fail(external_change());
    if (durability == CopyDurability::flushed) {
      // It may be a scratch copy of this run, never flushed.
      auto file = platform::File::open(target, {.mode = platform::OpenMode::read, .no_follow = true});
      if (!file) return fail(from_io(file.error()));
      if (auto synced = file->sync(); !synced) return fail(from_io(synced.error()));
      if (auto synced = platform::sync_directory(target.parent_path()); !synced) return fail(from_io(synced.error()));
    }
    return {};
  }
  if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
  PublishJob job{source, expected,
                 target.parent_path() / (std::string(temp_prefix) + make_unique_temp_token(expected.sha256) + ".tmp"),
                 target, std::nullopt, {}, {}, durability};
  return publish_verified_copy(job);
}

std::filesystem::path blob_path(const std::filesystem::path& install_dir, std::string_view sha256) {
  return install_dir / "blobs" / std::string(sha256);
}

ManagedResult<platform::Dir> hold_blob_store(const std::filesystem::path& install_dir) {
  auto held = hold_plain_folder(install_dir / "blobs");
  if (!held) return fail(std::move(held).error());
  return std::move(held->folder);
}

ManagedResult<void> store_blob(const std::filesystem::path& install_dir, const std::filesystem::path& source,
                               const FileStamp& expected, CopyDurability durability) {
  if (!is_lower_hex_sha256(expected.sha256)) return fail(ManagedInstallError::of(Kind::invalid_plan));
  return place_verified_copy(source, blob_path(install_dir, expected.sha256), expected, durability);
}

namespace {

// One staged file into the held store, by its name below its held staging
// folder: neither way is walked again, and a link at the staged name is
// refused rather than moved into the store as a blob.
ManagedResult<void> move_one_staged_file(const std::filesystem::path& install_dir, const HeldFolder& store,
                                         const HeldFolder& staging, const StagedFile& file) {
  const auto name = file.staged.filename().native();
  auto status = platform::metadata_at(staging.folder, name);
  if (!status) return fail(from_io(status.error()));
  if (status->is_link_or_reparse()) return fail(from_status(classify_failure_text(fs::link_refused_text)));
  auto moved = platform::rename_no_replace_at(staging.folder, name, store.folder, file.expected.sha256);
  if (moved) return {};
  if (moved.error().kind() != IoErrorKind::already_exists) return fail(from_io(moved.error()));
  const auto blob = blob_path(install_dir, file.expected.sha256);
  auto kept = place_verified_copy(file.staged, blob, file.expected, CopyDurability::scratch);
  if (kept) (void)platform::remove_file_at(staging.folder, name);
  return kept;
}

}  // namespace

ManagedResult<void> move_staged_files_into_blob_store(const std::filesystem::path& install_dir,
                                                      const std::vector<StagedFile>& files,
                                                      const std::function<void()>& on_moved) {
  for (const auto& file : files) {
    if (!is_lower_hex_sha256(file.expected.sha256)) return fail(ManagedInstallError::of(Kind::invalid_plan));
    if (!file.staged.has_filename()) return fail(ManagedInstallError::of(Kind::invalid_plan));
  }
  if (files.empty()) return {};
  const auto store_path = blob_path(install_dir, files.front().expected.sha256).parent_path();
  auto store = hold_parent_folder(store_path);
  if (!store) return fail(std::move(store).error());
  // Each staging folder is held once for all its files.
  std::map<std::filesystem::path, HeldFolder> staging;
  std::vector<const HeldFolder*> staged_in(files.size());
  for (std::size_t n = 0; n < files.size(); ++n) {
    const auto parent = files[n].staged.parent_path();
    auto held = staging.find(parent);
    if (held == staging.end()) {
      auto folder = hold_plain_folder(parent);
      if (!folder) return fail(std::move(folder).error());
      held = staging.emplace(parent, std::move(*folder)).first;
    }
    staged_in[n] = &held->second;
  }
  // A move from one folder into another waits for the volume's one lock on
  // such moves: moves side by side take no less time than one after
  // another, only the processor time of their spinning on that lock. A
  // staged file whose digest the store holds already (another file of the
  // same bytes, moved before it) is checked against the stored one.
  for (std::size_t n = 0; n < files.size(); ++n) {
    RIDOD_TRY_VOID(move_one_staged_file(install_dir, *store, *staged_in[n], files[n]));
    if (on_moved) on_moved();
  }
  return {};
}

ManagedResult<void> move_staged_into_blob_store(const std::filesystem::path& install_dir,
                                                const std::filesystem::path& staged, const FileStamp& expected) {
  return move_staged_files_into_blob_store(install_dir, {StagedFile{staged, expected}});
}

namespace {

// Runs `flush_one` over every index below `count` on the calling thread
// and its helpers, every flush waiting beside the others; the first failure
// is the answer, and no flush starts after it.
template <class FlushOne>
ManagedResult<void> flush_each_together(std::size_t count, const FlushOne& flush_one) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::optional<ManagedInstallError> failed;
  const auto flush_some = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      std::optional<IoError> error = flush_one(i);
      if (!error) continue;
      const std::lock_guard lock(failed_mutex);
      if (!failed) failed = from_io(*error);
      next.store(count);
    }
  };
  const std::size_t helpers = std::min(count / flushes_per_helper, max_flush_helpers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t n = 0; n < helpers; ++n) {
      try {
        threads.emplace_back(flush_some);
      } catch (const std::system_error&) {
        // No more threads to be had: the ones started and this one share
        // the files that are left.
        break;
      }
    }
    flush_some();
  }
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace

ManagedResult<void> flush_files_together(const std::vector<std::filesystem::path>& paths) {
  return flush_each_together(paths.size(), [&](std::size_t i) -> std::optional<IoError> {
    auto file = platform::File::open(paths[i], {.mode = platform::OpenMode::read, .no_follow = true});
    if (!file) return std::move(file).error();
    if (auto synced = file->sync(); !synced) return std::move(synced).error();
    return std::nullopt;
  });
}

ManagedResult<void> flush_prepared_together(std::vector<PreparedSwap>& prepared) {
  return flush_each_together(prepared.size(), [&](std::size_t i) -> std::optional<IoError> {
    auto& file = prepared[i].temp_file;
    if (!file.is_open()) return std::nullopt;
    if (auto synced = file.sync(); !synced) return std::move(synced).error();
    return std::nullopt;
  });
}

ManagedResult<void> flush_folders_together(const std::vector<std::filesystem::path>& folders) {
  return flush_each_together(folders.size(), [&](std::size_t i) -> std::optional<IoError> {
    if (auto synced = platform::sync_directory(folders[i]); !synced) return std::move(synced).error();
    return std::nullopt;
  });
}

void remove_files_together(const std::vector<std::filesystem::path>& paths) {
  std::atomic<std::size_t> next{0};
  const auto remove_some = [&] {
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      (void)platform::remove_file(paths[i]);
    }
  };
  const std::size_t helpers = std::min(paths.size() / removals_per_helper, max_removal_helpers);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t n = 0; n < helpers; ++n) {
    try {
      threads.emplace_back(remove_some);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one share the
      // files that are left.
      break;
    }
  }
  remove_some();
}

ManagedResult<PreparedSwap> prepare_swap(const SwapContext& context, const Change& change,
                                         const std::optional<FileStamp>& from, const std::optional<FileStamp>& to) {
  auto target = check_swap_start(context, change, from);
  if (!target) return fail(std::move(target).error());
  if (!to) {
    const auto parent = target->parent_path();
    return PreparedSwap{std::move(*target), {}, parent, {}, {}, {}};
  }
  // The target's way was refused as its content was read, just above; the
  // blob's is refused here, or not walked at all below the held store.
  std::optional<platform::File> input;
  if (context.blob_store != nullptr) {
    auto opened = open_held_blob(*context.blob_store, to->sha256);
    if (!opened) return fail(std::move(opened).error());
    input = std::move(*opened);
  } else {
    const auto source = blob_path(context.install_dir, to->sha256);
    if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
    auto opened = platform::File::open(source, {.mode = platform::OpenMode::read, .no_follow = true});
    if (!opened) return fail(from_io(opened.error()));
    input = std::move(*opened);
  }
  auto temp_path = make_hashed_temp_path(*target, context.operation_id, change.path);
  auto temp = create_temp_beside(*target, temp_path);
  if (!temp) return fail(std::move(temp).error());
  if (auto copied = copy_hashing_from(*input, *to, temp->file, CopyDurability::flushed_by_caller); !copied) {
    remove_own_temp(*temp, temp_path);
    return fail(std::move(copied).error());
  }
  return PreparedSwap{std::move(*target),     std::move(temp_path),  temp->parent, temp->identity,
                      temp->parent_identity, std::move(temp->file)};
}

ManagedResult<void> finish_swap(const SwapContext& context, const Change& change, PreparedSwap& prepared,
                                const std::optional<FileStamp>& from, const std::optional<FileStamp>& to,
                                std::string_view crash_tag) {
  if (!to) {
    if (!context.guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    const OwnFolderChange change(prepared.parent);
    if (auto removed = fs::remove_file_checked(prepared.target); !removed) return fail(from_status(removed.error()));
    return {};
  }
  crash_at(crash_swap_after_temp_flush, crash_tag);
  const auto allowed = swap_still_allowed(context, change);
  auto moved = move_over_target(MoveJob{prepared.temp_path, prepared.target, prepared.parent, prepared.parent_identity,
                                        prepared.temp_identity, from, allowed, fs::FolderFlush::by_caller});
  if (!moved) {
    remove_own_temp(prepared.parent, prepared.parent_identity, prepared.temp_path, prepared.temp_identity);
    return moved;
  }
  // Held until moved (see `copy_hashing_from`).
  if (auto closed = prepared.temp_file.close(); !closed) return fail(from_io(closed.error()));
  crash_at(crash_swap_after_replace, crash_tag);
  return {};
}

ManagedResult<void> check_swapped(const PreparedSwap& prepared, const std::optional<FileStamp>& to) {
  auto after = read_regular_file_exact(prepared.target);
  if (!after) return fail(std::move(after).error());
  if (!same_content(*after, to)) return fail(external_change());
  return {};
}

ManagedResult<void> swap_managed_file(const SwapContext& context, const Change& change,
                                      const std::optional<FileStamp>& from, const std::optional<FileStamp>& to,
                                      std::string_view crash_tag) {
  auto target = check_swap_start(context, change, from);
  if (!target) return fail(std::move(target).error());

  if (to) {
    const auto source = blob_path(context.install_dir, to->sha256);
    if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
    if (auto refused = fs::refuse_link_or_reparse_path(*target); !refused) return fail(from_status(refused.error()));
    PublishJob job{source,
                   *to,
                   make_hashed_temp_path(*target, context.operation_id, change.path),
                   *target,
                   from,
                   swap_still_allowed(context, change),
                   std::string(crash_tag)};
    RIDOD_TRY_VOID(publish_verified_copy(job));
  } else {
    if (!context.guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    const OwnFolderChange change(target->parent_path());
    if (auto removed = fs::remove_file_checked(*target); !removed) return fail(from_status(removed.error()));
  }

  auto after = read_regular_file_exact(*target);
  if (!after) return fail(std::move(after).error());
  if (!same_content(*after, to)) return fail(external_change());
  return {};
}

}  // namespace ridod::managed
