/*
 * Checks an export's target twice, once for the dialog and once just before the move, and compares
 * the two stamps. The bytes go to a randomly named file in the target's own folder first, so a
 * failure on the way leaves the target untouched. TempFile cleans up on each early return until
 * moved() releases it.
 */
#include "blocks/logs/export_target.hpp"

#include <array>

#include "core/crypto/hex.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::logs {
namespace {

// A link on the chain is refused as not permitted; a chain that cannot be
// examined is a failure.
TaskError code_of_refusal(const RuntimeStatus& status) {
  // Links are told apart from other refusals by message text alone, so this relies on the path
  // check reporting exactly that constant.
  if (status.detail.message && *status.detail.message == fs::link_refused_text) return TaskError::not_permitted;
  return TaskError::failed;
}

ExportTargetStamp stamp_of(const platform::FileStatus& status, platform::KeptEntry kept) {
  return ExportTargetStamp{
      status.size,
      std::chrono::duration_cast<std::chrono::nanoseconds>(status.modified.time_since_epoch()).count(),
      status.identity.device, status.identity.inode, std::move(kept)};
}

// The temporary file, removed on every way out unless it was moved.
class TempFile {
public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)platform::remove_file(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void moved() { path_.clear(); }

private:
  std::filesystem::path path_;
};

}  // namespace

Result<ExportTarget, TaskError> check_export_target(const std::filesystem::path& target) {
  if (auto refused = fs::refuse_link_or_reparse_path(target); !refused) return fail(code_of_refusal(refused.error()));
  // Taken before the metadata is read, so the numbers belong to a file already held. A failed hold
  // is not an error: the stamp then carries an empty entry.
  auto kept = platform::KeptEntry::hold(target);
  auto status = platform::metadata_no_follow(target);
  if (!status) {
    if (status.error().is_not_found()) return ExportTarget{};
    return fail(TaskError::failed);
  }
  if (status->is_directory() || status->is_link_or_reparse()) return fail(TaskError::invalid_params);
  return ExportTarget(stamp_of(*status, kept ? std::move(*kept) : platform::KeptEntry()));
}

Result<void, TaskError> write_log_file_atomically(const std::filesystem::path& target, const ExportTarget& at_dialog,
                                                  std::string_view bytes, const ExportWriteHooks& hooks) {
  const auto parent = target.parent_path();
  // A bare "a.log" has no parent, "/logs/" has no file name and "/" is its own parent; none names
  // a file in a known folder.
  if (parent.empty() || !target.has_filename() || parent == target) return fail(TaskError::invalid_params);
  if (auto refused = fs::refuse_link_or_reparse_path(parent); !refused) return fail(code_of_refusal(refused.error()));

  std::array<std::uint8_t, 16> random{};
  auto drawn = hooks.random_bytes ? hooks.random_bytes(random) : platform::fill_random(random);
  if (!drawn) return fail(TaskError::failed);
  const std::string name =
      std::string(export_temp_prefix) + crypto::hex_lower(std::span<const std::uint8_t>(random)) +
      std::string(export_temp_suffix);

  auto created = platform::File::open(parent / name, {.mode = platform::OpenMode::write_new, .no_follow = true});
  // Nothing of ours is at that name when the open fails: leave it alone.
  if (!created) return fail(TaskError::failed);
  // Guarded only from here on, since the destructor deletes whatever lies at this path.
  TempFile temp(parent / name);
  if (!created->write_all(bytes) || !created->sync() || !created->close()) return fail(TaskError::failed);

  // A missing hook refuses the export instead of skipping the caller's check.
  if (!hooks.still_current) return fail(TaskError::unavailable);
  RIDOD_TRY_VOID(hooks.still_current());

  auto now = check_export_target(target);
  if (!now) return fail(now.error());
  // Absent both times moves without replacing, so a file appearing after the second look makes the
  // move fail instead of being overwritten. Equal stamps replace; a target that appeared, vanished
  // or changed since the dialog falls through to unavailable.
  if (!at_dialog && !*now) {
    if (!platform::rename_no_replace(temp.path(), target)) return fail(TaskError::failed);
  } else if (at_dialog && *now && *at_dialog == **now) {
    if (!fs::move_file_replace_checked(temp.path(), target)) return fail(TaskError::failed);
  } else {
    return fail(TaskError::unavailable);
  }
  // Only after a successful move: clearing the path earlier would leave the temporary file behind
  // on failure.
  temp.moved();
  return ok;
}

}  // namespace ridod::blocks::logs
