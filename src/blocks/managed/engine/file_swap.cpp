#include "blocks/managed/engine/file_swap.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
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

struct CreatedTemp {
  platform::File file;
  platform::FileIdentity identity;
  platform::FileIdentity parent_identity;
  std::filesystem::path parent;
};

// Creates the target's parent folder and a new temporary file in it.
ManagedResult<CreatedTemp> create_temp_beside(const std::filesystem::path& target,
                                              const std::filesystem::path& temp_path) {
  const auto parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(ManagedInstallError::of(Kind::invalid_plan));
  if (auto refused = fs::refuse_link_or_reparse_path(parent); !refused) return fail(from_status(refused.error()));
  if (auto made = platform::make_directories(parent); !made) return fail(from_io(made.error()));
  // Refuses a link on the created chain before it reads the identity.
  auto parent_identity = fs::read_directory_identity(parent);
  if (!parent_identity) return fail(from_status(parent_identity.error()));
  if (auto refused = fs::refuse_link_or_reparse_path(temp_path); !refused) return fail(from_status(refused.error()));
  auto file = platform::File::open(temp_path, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!file) return fail(from_io(file.error()));
  note_own_folder_change(parent);
  auto status = file->metadata();
  if (!status) return fail(from_io(status.error()));
  return CreatedTemp{std::move(*file), status->identity, *parent_identity, parent};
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

// The hashing copy into an already created temporary file, which it closes.
ManagedResult<void> copy_hashing(const std::filesystem::path& source, const FileStamp& expected, platform::File& temp,
                                 CopyDurability durability) {
  if (expected.size > json::max_safe_integer) return fail(ManagedInstallError::of(Kind::invalid_plan));
  // Every caller refused the source's path just before; the open does not
  // follow a link at its name.
  auto input = platform::File::open(source, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!input) return fail(from_io(input.error()));
  auto status = input->metadata();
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
    auto got = input->read(std::span(buffer.data(), want));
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
  if (auto closed = temp.close(); !closed) return fail(from_io(closed.error()));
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
  const fs::GuardedCheck pre_check = [&]() -> fs::GuardedResult {
    auto fail_with = [&](ManagedInstallError error) -> fs::GuardedResult {
      check_error = std::move(error);
      return fail(fs::GuardedFailure(fs::MoveRefusal::stale));
    };
    if (job.before_replace) {
      if (auto ok = job.before_replace(); !ok) return fail_with(ok.error());
    }
    auto parent_now = fs::read_directory_identity(job.parent);
    if (!parent_now || *parent_now != job.parent_identity) return fail_with(external_change());
    auto same = fs::is_same_file_identity(job.temp_path, job.temp_identity);
    if (!same || !*same) return fail_with(external_change());
    auto current = read_regular_file_exact(job.target);
    if (!current) return fail_with(current.error());
    if (!same_content(*current, job.target_content)) return fail_with(external_change());
    if (*current) (void)fs::clear_readonly_attribute(job.target);
    return {};
  };
  auto moved = fs::replace_file_guarded(job.temp_path, job.parent / job.target.filename(), pre_check, job.flush);
  if (!moved) {
    if (check_error) return fail(*check_error);
    return fail(from_guarded(moved.error()));
  }
  note_own_folder_change(job.parent);
  return {};
}

ManagedResult<void> publish_into(const PublishJob& job, CreatedTemp& temp) {
  RIDOD_TRY_VOID(copy_hashing(job.source, job.expected, temp.file, job.durability));
  crash_at(crash_swap_after_temp_flush, job.crash_tag);
  const auto flush =
      job.durability == CopyDurability::flushed ? fs::FolderFlush::after_move : fs::FolderFlush::by_caller;
  RIDOD_TRY_VOID(move_over_target(MoveJob{job.temp_path, job.target, temp.parent, temp.parent_identity, temp.identity,
                                          job.target_content, job.before_replace, flush}));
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

ManagedResult<void> store_blob(const std::filesystem::path& install_dir, const std::filesystem::path& source,
                               const FileStamp& expected, CopyDurability durability) {
  if (!is_lower_hex_sha256(expected.sha256)) return fail(ManagedInstallError::of(Kind::invalid_plan));
  return place_verified_copy(source, blob_path(install_dir, expected.sha256), expected, durability);
}

ManagedResult<void> move_staged_into_blob_store(const std::filesystem::path& install_dir,
                                                const std::filesystem::path& staged, const FileStamp& expected) {
  if (!is_lower_hex_sha256(expected.sha256)) return fail(ManagedInstallError::of(Kind::invalid_plan));
  const auto blob = blob_path(install_dir, expected.sha256);
  if (auto refused = fs::refuse_link_or_reparse_path(staged); !refused) return fail(from_status(refused.error()));
  const auto store = blob.parent_path();
  if (auto refused = fs::refuse_link_or_reparse_path(store); !refused) return fail(from_status(refused.error()));
  if (auto made = platform::make_directories(store); !made) return fail(from_io(made.error()));
  auto moved = platform::rename_no_replace_unflushed(staged, blob);
  if (moved) return {};
  if (moved.error().kind() != IoErrorKind::already_exists) return fail(from_io(moved.error()));
  auto kept = place_verified_copy(staged, blob, expected, CopyDurability::scratch);
  if (kept) (void)platform::remove_file(staged);
  return kept;
}

ManagedResult<void> flush_files_together(const std::vector<std::filesystem::path>& paths) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::optional<ManagedInstallError> failed;
  const auto flush_some = [&] {
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      std::optional<IoError> error;
      auto file = platform::File::open(paths[i], {.mode = platform::OpenMode::read, .no_follow = true});
      if (!file) {
        error = std::move(file).error();
      } else if (auto synced = file->sync(); !synced) {
        error = std::move(synced).error();
      }
      if (!error) continue;
      const std::lock_guard lock(failed_mutex);
      if (!failed) failed = from_io(*error);
      next.store(paths.size());
    }
  };
  const std::size_t helpers = std::min(paths.size() / flushes_per_helper, max_flush_helpers);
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
    return PreparedSwap{std::move(*target), {}, parent, {}, {}};
  }
  const auto source = blob_path(context.install_dir, to->sha256);
  if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
  if (auto refused = fs::refuse_link_or_reparse_path(*target); !refused) return fail(from_status(refused.error()));
  auto temp_path = make_hashed_temp_path(*target, context.operation_id, change.path);
  auto temp = create_temp_beside(*target, temp_path);
  if (!temp) return fail(std::move(temp).error());
  if (auto copied = copy_hashing(source, *to, temp->file, CopyDurability::flushed_by_caller); !copied) {
    remove_own_temp(*temp, temp_path);
    return fail(std::move(copied).error());
  }
  return PreparedSwap{std::move(*target), std::move(temp_path), temp->parent, temp->identity, temp->parent_identity};
}

ManagedResult<void> finish_swap(const SwapContext& context, const Change& change, const PreparedSwap& prepared,
                                const std::optional<FileStamp>& from, const std::optional<FileStamp>& to,
                                std::string_view crash_tag) {
  if (!to) {
    if (!context.guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    if (auto removed = fs::remove_file_checked(prepared.target); !removed) return fail(from_status(removed.error()));
    note_own_folder_change(prepared.parent);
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
    if (auto removed = fs::remove_file_checked(*target); !removed) return fail(from_status(removed.error()));
    note_own_folder_change(target->parent_path());
  }

  auto after = read_regular_file_exact(*target);
  if (!after) return fail(std::move(after).error());
  if (!same_content(*after, to)) return fail(external_change());
  return {};
}

}  // namespace ridod::managed
