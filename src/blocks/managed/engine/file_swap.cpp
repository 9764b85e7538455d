#include "blocks/managed/engine/file_swap.hpp"

#include <cstddef>
#include <vector>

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
  if (auto refused = fs::refuse_link_or_reparse_path(parent); !refused) return fail(from_status(refused.error()));
  auto parent_identity = fs::read_directory_identity(parent);
  if (!parent_identity) return fail(from_status(parent_identity.error()));
  if (auto refused = fs::refuse_link_or_reparse_path(temp_path); !refused) return fail(from_status(refused.error()));
  auto file = platform::File::open(temp_path, {.mode = platform::OpenMode::write_new, .no_follow = true});
  if (!file) return fail(from_io(file.error()));
  auto status = file->metadata();
  if (!status) return fail(from_io(status.error()));
  return CreatedTemp{std::move(*file), status->identity, *parent_identity, parent};
}

// Removes a temporary file this call created, but only while its folder
// and the file itself are still the ones it created.
void remove_own_temp(const CreatedTemp& temp, const std::filesystem::path& temp_path) {
  auto parent_now = fs::read_directory_identity(temp.parent);
  if (!parent_now || *parent_now != temp.parent_identity) return;
  auto same = fs::is_same_file_identity(temp_path, temp.identity);
  if (!same || !*same) return;
  (void)fs::remove_file_checked(temp_path);
}

// The hashing copy into an already created temporary file.
ManagedResult<void> copy_hashing(const std::filesystem::path& source, const FileStamp& expected,
                                 platform::File& temp) {
  if (expected.size > json::max_safe_integer) return fail(ManagedInstallError::of(Kind::invalid_plan));
  if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
  auto input = platform::File::open(source, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!input) return fail(from_io(input.error()));
  auto status = input->metadata();
  if (!status) return fail(from_io(status.error()));
  if (!status->is_regular()) return fail(external_change());
  crypto::Sha256 digest;
  std::vector<std::byte> buffer(hashing_copy_buffer_size);
  const std::uint64_t limit = expected.size + 1;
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
  if (auto synced = temp.sync(); !synced) return fail(from_io(synced.error()));
  if (auto closed = temp.close(); !closed) return fail(from_io(closed.error()));
  return {};
}

ManagedResult<void> publish_into(const PublishJob& job, CreatedTemp& temp) {
  RIDOD_TRY_VOID(copy_hashing(job.source, job.expected, temp.file));
  crash_at(crash_swap_after_temp_flush, job.crash_tag);
  std::optional<ManagedInstallError> check_error;
  const fs::GuardedCheck pre_check = [&]() -> fs::GuardedResult {
    auto fail_with = [&](ManagedInstallError error) -> fs::GuardedResult {
      check_error = std::move(error);
      return fail(fs::GuardedFailure(fs::MoveRefusal::stale));
    };
    if (job.before_replace) {
      if (auto ok = job.before_replace(); !ok) return fail_with(ok.error());
    }
    auto parent_now = fs::read_directory_identity(temp.parent);
    if (!parent_now || *parent_now != temp.parent_identity) return fail_with(external_change());
    auto same = fs::is_same_file_identity(job.temp_path, temp.identity);
    if (!same || !*same) return fail_with(external_change());
    auto current = read_regular_file_exact(job.target);
    if (!current) return fail_with(current.error());
    if (!same_content(*current, job.target_content)) return fail_with(external_change());
    if (*current) (void)fs::clear_readonly_attribute(job.target);
    return {};
  };
  auto moved = fs::replace_file_guarded(job.temp_path, temp.parent / job.target.filename(), pre_check);
  if (!moved) {
    if (check_error) return fail(*check_error);
    return fail(from_guarded(moved.error()));
  }
  crash_at(crash_swap_after_replace, job.crash_tag);
  return {};
}

}  // namespace

ManagedResult<std::optional<FileStamp>> read_regular_file_exact(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) return fail(from_status(refused.error()));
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
                                        const FileStamp& expected) {
  auto current = read_regular_file_exact(target);
  if (!current) return fail(std::move(current).error());
  if (*current) {
    if (!same_content(*current, expected)) return fail(ManagedInstallError::of(Kind::inconsistent_state));
    auto source_now = read_regular_file_exact(source);
    if (!source_now) return fail(std::move(source_now).error());
    if (!same_content(*source_now, expected)) return fail(external_change());
    return {};
  }
  if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
  PublishJob job{source, expected,
                 target.parent_path() / (std::string(temp_prefix) + make_unique_temp_token(expected.sha256) + ".tmp"),
                 target, std::nullopt, {}, {}};
  return publish_verified_copy(job);
}

std::filesystem::path blob_path(const std::filesystem::path& install_dir, std::string_view sha256) {
  return install_dir / "blobs" / std::string(sha256);
}

ManagedResult<void> store_blob(const std::filesystem::path& install_dir, const std::filesystem::path& source,
                               const FileStamp& expected) {
  if (!is_lower_hex_sha256(expected.sha256)) return fail(ManagedInstallError::of(Kind::invalid_plan));
  return place_verified_copy(source, blob_path(install_dir, expected.sha256), expected);
}

ManagedResult<void> swap_managed_file(const SwapContext& context, const Change& change,
                                      const std::optional<FileStamp>& from, const std::optional<FileStamp>& to,
                                      std::string_view crash_tag) {
  if (includes_entry(context.layout, change)) {
    return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path));
  }
  auto target = strip_mods_root(context.layout, change.path);
  if (!target) return fail(std::move(target).error());
  auto current = read_regular_file_exact(*target);
  if (!current) return fail(std::move(current).error());
  if (!same_content(*current, from)) return fail(external_change());

  if (to) {
    const auto source = blob_path(context.install_dir, to->sha256);
    if (auto refused = fs::refuse_link_or_reparse_path(source); !refused) return fail(from_status(refused.error()));
    if (auto refused = fs::refuse_link_or_reparse_path(*target); !refused) return fail(from_status(refused.error()));
    PublishJob job{source,
                   *to,
                   make_hashed_temp_path(*target, context.operation_id, change.path),
                   *target,
                   from,
                   [&]() -> ManagedResult<void> {
                     if (!context.guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
                     auto still = strip_mods_root(context.layout, change.path);
                     if (!still) return fail(std::move(still).error());
                     return {};
                   },
                   std::string(crash_tag)};
    RIDOD_TRY_VOID(publish_verified_copy(job));
  } else {
    if (!context.guards.idle()) return fail(ManagedInstallError::of(Kind::busy));
    if (auto removed = fs::remove_file_checked(*target); !removed) return fail(from_status(removed.error()));
  }

  auto after = read_regular_file_exact(*target);
  if (!after) return fail(std::move(after).error());
  if (!same_content(*after, to)) return fail(external_change());
  return {};
}

}  // namespace ridod::managed
