/*
 * Puts bytes into files, either in place or through a temporary sibling renamed over the target,
 * and deletes or retires files. write_whole_file is the shared byte writer and moved_or_failed the
 * shared reading of a rename's outcome; the public functions differ in which link checks, flushes
 * and error type they put around these two. The rename writers keep one order: refuse links,
 * finish the temporary, then rename, so the target's name never points at half-written bytes.
 * Crash points stand between those steps, where a cut leaves a state the next run has to cope
 * with.
 */
#include "core/fs/durable_write.hpp"

#include <cstdint>
#include <optional>

#include "core/fs/path_parts.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace ridod::fs {
namespace {

// Gives platform errors the same type the link refusal returns, so a function that does both has
// one error type to hand back.
RuntimeStatus io_failure(IoError error) { return classify_failure_io_error(std::move(error)); }

// A move whose folder flush failed has still taken place: the new file is
// at its name and every reader sees it, so the write counts as done (what a
// caller keeps in memory must match the disk). Only its survival across a
// power cut is in doubt, which is worth a line in the log.
Result<void, IoError> moved_or_failed(const Result<platform::MoveDurability, IoError>& moved,
                                      const std::filesystem::path& to) {
  if (!moved) return fail(moved.error());
  if (*moved == platform::MoveDurability::folder_not_flushed) {
    // Only the file name goes into the log line, not its folder.
    log::write_log_line(std::string(folder_flush_warning_prefix) + to.filename().string());
  }
  return ok;
}

// Writes the whole file at `path` (create or truncate) without following a
// final link; flushes it when asked.
enum class Flush { to_disk, left_to_the_system };

Result<void, IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
  // Opening already empties an existing file, so a failure in any later step leaves it short.
  // Callers that must keep the old content pass a temporary name here, not the target.
  auto file = platform::File::open(path, {.mode = platform::OpenMode::write_truncate, .no_follow = true});
  if (!file) return fail(std::move(file).error());
  RIDOD_TRY_VOID(file->write_all(bytes));
  // Has to stay between the write and the close: the flush works on the open file, and the durable
  // writer moves the file right after this function returns.
  if (flush == Flush::to_disk) RIDOD_TRY_VOID(file->sync());
  // The result of closing is the result of the write, so an error first reported at closing is not
  // lost.
  return file->close();
}

}  // namespace

// The standard library adds the missing dot, so "retired" turns state.json into state.retired.
// Names that differ only in their extension share one sibling: state.json and state.bin both give
// state.durable-tmp.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  auto result = path;
  result.replace_extension(std::filesystem::path(std::string(extension)));
  return result;
}

// Follows links, so callers in this file run the link refusal first. They also drop the result: a
// file that does not exist yet fails here at the metadata, and the open or delete that follows
// reports whatever really stands in the way.
Result<void, IoError> clear_readonly_attribute(const std::filesystem::path& path) {
  auto status = platform::metadata_follow(path);
  if (!status) return fail(std::move(status).error());
  if (!status->read_only) return ok;
  return platform::set_read_only(path, false);
}

namespace {

Result<void, RuntimeStatus> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                Flush flush) {
  // Comes before the folders are made, so that a link on the chain is refused before anything is
  // created below it.
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(path));
  const auto parent = path.parent_path();
  // A bare file name has an empty parent path and needs no folder.
  if (!parent.empty()) {
    auto made = platform::make_directories(parent);
    if (!made) return fail(io_failure(std::move(made).error()));
  }
  (void)clear_readonly_attribute(path);
  auto written = write_whole_file(path, bytes, flush);
  if (!written) return fail(io_failure(std::move(written).error()));
  return ok;
}

}  // namespace

Result<void, RuntimeStatus> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_in_place(path, bytes, Flush::to_disk);
}

Result<void, RuntimeStatus> write_scratch_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_in_place(path, bytes, Flush::left_to_the_system);
}

Result<void, RuntimeStatus> move_file_replace_checked(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(from));
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(to));
  // A folder that could not be flushed has already become success here, so the failure branch
  // below means the move did not take place.
  auto moved = moved_or_failed(platform::rename_replace(from, to), to);
  if (!moved) return fail(io_failure(std::move(moved).error()));
  return ok;
}

Result<void, RuntimeStatus> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const auto temporary = with_extension(target, "durable-tmp");
  // The temporary must be complete and on disk before the move. A cut at the first crash point
  // leaves the old target beside a finished temporary; a cut at the second leaves the new target.
  RIDOD_TRY_VOID(write_file_synced(temporary, bytes));
  platform::crash_point(crash_durable_after_temp_synced);
  RIDOD_TRY_VOID(move_file_replace_checked(temporary, target));
  platform::crash_point(crash_durable_after_replace);
  return ok;
}

Result<void, std::string> write_json_record_text(std::string_view json_text, const std::filesystem::path& target,
                                                 RecordDurability durability) {
  const std::string prefix(record_write_failed_prefix);
  if (durability == RecordDurability::durable) {
    auto written = write_file_atomically(target, json_text);
    if (!written) return fail(prefix + written.error().display());
    return ok;
  }
  const auto temporary = with_extension(target, "json.tmp");
  // The durable branch gets this refusal from the functions it calls. This branch calls the
  // platform rename directly, so both names are checked here, before the first byte is written.
  for (const auto* checked : {&target, &temporary}) {
    auto refused = refuse_link_or_reparse_path(*checked);
    // The refusal's message is optional; without one the caller gets the prefix alone.
    if (!refused) return fail(prefix + refused.error().detail.message.value_or(std::string()));
  }
  auto written = write_whole_file(temporary, json_text, Flush::left_to_the_system);
  if (!written) return fail(prefix + written.error().display());
  auto moved = moved_or_failed(platform::rename_replace(temporary, target), target);
  if (!moved) return fail(prefix + moved.error().display());
  return ok;
}

namespace {

// The process id a writer's ".<name>.tmp-<pid>" carries, when `entry` is
// one of `name`'s temporaries.
std::optional<std::uint32_t> via_temp_writer_pid(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp-";
  // The largest 32-bit number, 4294967295, has ten digits, so a longer suffix is refused unread
  // and the 64-bit sum below cannot overflow. For settings.json, ".settings.json.tmp-4120" gives
  // 4120, while ".settings.json.tmp-" and ".settings.json.tmp-41a" give nothing.
  if (!entry.starts_with(prefix) || entry.size() == prefix.size() || entry.size() - prefix.size() > 10) {
    return std::nullopt;
  }
  std::uint64_t pid = 0;
  for (const char c : entry.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967296 is refused here instead of being cut down to
  // 0.
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

void remove_stray_via_temp_files(const std::filesystem::path& target) {
  const auto parent = parent_folder(target);
  if (!parent) return;
  const auto name = target.filename().native();
  // Must build the same name as write_file_via_temp, the "file" fallback included, or leftovers
  // are no longer recognised.
  const std::string shown = text::is_valid_utf8(name) ? name : std::string("file");
  auto entries = platform::list_directory(*parent);
  if (!entries) return;
  const auto own = platform::current_process_id();
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular) continue;
    const auto pid = via_temp_writer_pid(entry.name, shown);
    if (!pid || *pid == own) continue;
    // A writer still running may be about to move its temporary into
    // place; only a dead writer's leftover is removed.
    auto start = platform::process_start(*pid);
    // Only a not-found answer proves the writer gone. Any other error keeps the file, and so does
    // a number that now belongs to a different running process.
    if (start || !start.error().is_not_found()) continue;
    (void)remove_regular_file_if_present(*parent / entry.name);
  }
}

Result<void, IoError> write_file_via_temp(const std::filesystem::path& target, std::string_view bytes,
                                          TempFlush flush) {
  const auto parent = parent_folder(target);
  if (!parent) return fail(IoError::custom(IoErrorKind::other, "no parent"));
  RIDOD_TRY_VOID(platform::make_directories(*parent));
  const auto name = target.filename().native();
  const std::string shown = text::is_valid_utf8(name) ? name : std::string("file");
  // The process id keeps writers in different processes on separate temporaries; within one
  // process, each write of a target uses the same name.
  const auto temporary = *parent / ("." + shown + ".tmp-" + std::to_string(platform::current_process_id()));
  for (const auto* checked : {&target, &temporary}) {
    auto refused = refuse_link_or_reparse_path(*checked);
    if (!refused) return fail(status_as_io_error(refused.error(), IoErrorKind::invalid_input));
  }
  RIDOD_TRY_VOID(write_whole_file(temporary, bytes,
                                  flush == TempFlush::to_disk ? Flush::to_disk : Flush::left_to_the_system));
  platform::crash_point(crash_via_temp_after_temp_written);
  auto moved = moved_or_failed(platform::rename_replace(temporary, target), target);
  // The target is untouched when the rename fails, so only the temporary goes. A failed write
  // returned earlier and leaves its temporary for the next write to truncate.
  if (!moved) {
    (void)platform::remove_file(temporary);
    return fail(std::move(moved).error());
  }
  platform::crash_point(crash_via_temp_after_replace);
  remove_stray_via_temp_files(target);
  return ok;
}

Result<void, RuntimeStatus> remove_file_checked(const std::filesystem::path& path) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(path));
  (void)clear_readonly_attribute(path);
  auto removed = platform::remove_file(path);
  if (!removed && !removed.error().is_not_found()) return fail(io_failure(std::move(removed).error()));
  return ok;
}

Result<void, RuntimeStatus> retire_file(const std::filesystem::path& path) {
  if (!platform::metadata_follow(path)) return ok;
  const auto retired = with_extension(path, "retired");
  // This move replaces, so a "retired" sibling left by an earlier cut run does not block it.
  RIDOD_TRY_VOID(move_file_replace_checked(path, retired));
  platform::crash_point(crash_retire_after_move);
  // If this fails, the failure is returned although the original name is already free.
  RIDOD_TRY_VOID(remove_file_checked(retired));
  platform::crash_point(crash_retire_after_remove);
  return ok;
}

Result<void, ManagedFileError> remove_regular_file_if_present(const std::filesystem::path& path) {
  auto refused = refuse_link_or_reparse_path(path);
  if (!refused) return fail(ManagedFileError::from_status(std::move(refused).error()));
  // Looks at the name itself, so a link is seen as a link and not as the file it points to.
  auto status = platform::metadata_no_follow(path);
  if (!status) {
    if (status.error().is_not_found()) return ok;
    return fail(ManagedFileError::from_status(io_failure(std::move(status).error())));
  }
  if (status->is_directory() || status->is_link_or_reparse()) {
    return fail(ManagedFileError::of(ManagedFileErrorKind::not_regular_file));
  }
  auto removed = remove_file_checked(path);
  if (!removed) return fail(ManagedFileError::from_status(std::move(removed).error()));
  return ok;
}

}  // namespace ridod::fs
