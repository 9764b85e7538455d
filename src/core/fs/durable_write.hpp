// Writers and removers for every file the program relies on later. After a
// crash or power loss a file written here holds its old or its new content,
// never a torn mix, and no write or delete is redirected through a link.
//
// Temporary siblings (same folder as the target):
//   write_file_atomically   state.json -> state.durable-tmp
//   write_json_record_text  install_ledger.json -> install_ledger.json.tmp
//   write_file_via_temp     settings.json -> .settings.json.tmp-<pid>
//   retire_file             state.json -> state.retired
// A failed write leaves at most its one temporary sibling behind; the next
// write of the same target replaces it (a "tmp-<pid>" sibling of a writer
// that died is removed by the next write from any process).
//
// Once the move over the target has happened, the write has happened: a
// failure to flush the folder afterwards is logged ("[fs] folder flush
// failed after replacing <name>") and the write reports success, so the
// caller's memory agrees with the disk (only the move's survival of a
// power cut is in doubt).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/fs/managed_file_error.hpp"

namespace ridod::fs {

inline constexpr std::string_view record_write_failed_prefix = "写入记录文件失败: ";
inline constexpr std::string_view folder_flush_warning_prefix = "[fs] folder flush failed after replacing ";

// The named steps of the durable writer and of retiring a file; a test
// build ends the process at the step named by RIDOD_CRASH_AT.
inline constexpr std::string_view crash_durable_after_temp_synced = "durable-write.after-temp-synced";
inline constexpr std::string_view crash_durable_after_replace = "durable-write.after-replace";
inline constexpr std::string_view crash_retire_after_move = "retire.after-move";
inline constexpr std::string_view crash_retire_after_remove = "retire.after-remove";
inline constexpr std::array<std::string_view, 2> durable_write_crash_points = {
    crash_durable_after_temp_synced, crash_durable_after_replace};
inline constexpr std::array<std::string_view, 2> retire_crash_points = {crash_retire_after_move,
                                                                        crash_retire_after_remove};
inline constexpr std::string_view crash_via_temp_after_temp_written = "via-temp.after-temp-written";
inline constexpr std::string_view crash_via_temp_after_replace = "via-temp.after-replace";
inline constexpr std::array<std::string_view, 2> via_temp_crash_points = {crash_via_temp_after_temp_written,
                                                                          crash_via_temp_after_replace};

// The target's name with its extension (the part after the last dot; a
// name that only begins with a dot has none) replaced by `extension`.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Writes a flushed "durable-tmp" sibling and moves it over the target with
// a write-through move. Missing parent folders are created. A read-only
// target is not cleared: the move then fails with access denied.
Result<void, RuntimeStatus> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Writes the file in place (create or truncate) and flushes it to disk,
// after refusing links on its chain, creating missing parents and clearing
// its read-only attribute.
Result<void, RuntimeStatus> write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// The same without the flush, for a file no reader needs after a crash: a
// tool's configuration in the work folder of one run, which goes when the
// run ends. Its flush would buy nothing, and on a volume busy writing it
// waits for the journal, which here cost 0.3 to 0.8 s a run.
Result<void, RuntimeStatus> write_scratch_file(const std::filesystem::path& path, std::string_view bytes);

// Refuses links on both chains, then moves with replace and write-through.
Result<void, RuntimeStatus> move_file_replace_checked(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// How a JSON record reaches its file: `durable` through a flushed temporary
// file and a write-through move, `plain` through a renamed temporary file.
enum class RecordDurability { durable, plain };

// Writes an already indented JSON record. Durable: `write_file_atomically`.
// Plain: writes the "json.tmp" sibling (its folder is not created) and
// renames it over the target. Links on the target's chain or at the
// temporary name are refused in both modes. Failures read
// "写入记录文件失败: " followed by the status's display form (durable) or
// the error's text (plain).
Result<void, std::string> write_json_record_text(std::string_view json_text, const std::filesystem::path& target,
                                                 RecordDurability durability);

// Writes ".<name>.tmp-<pid>" next to the target (creating missing parents)
// and renames it over the target; the temporary file is removed when the
// rename fails. Links on the target's chain and at the temporary name are
// refused. A target without a parent fails with "no parent". With
// `TempFlush::to_disk` the temporary file is flushed before the rename (the
// rename itself flushes the folder), so after a power cut the target holds
// the old or the new bytes, never an empty file.
enum class TempFlush { left_to_the_system, to_disk };
Result<void, IoError> write_file_via_temp(const std::filesystem::path& target, std::string_view bytes,
                                          TempFlush flush = TempFlush::left_to_the_system);

// Removes the ".<name>.tmp-<pid>" siblings of `target` left by writers
// that died between writing and moving them (a cut process): the target
// itself was never touched by them. A running writer's temporary is kept.
// Every `write_file_via_temp` of the target does this after its move; a
// start that owns the file may call it on its own.
void remove_stray_via_temp_files(const std::filesystem::path& target);

// Deletes the file after the link refusal, clearing its read-only
// attribute first; a missing file counts as removed.
Result<void, RuntimeStatus> remove_file_checked(const std::filesystem::path& path);

// Frees the name at once (a move to the "retired" sibling), then deletes
// the sibling. Nothing to do when the path cannot be read.
Result<void, RuntimeStatus> retire_file(const std::filesystem::path& path);

// Deletes a regular file; missing is success; a folder or a link gives
// the not-a-regular-file outcome and nothing is deleted.
Result<void, ManagedFileError> remove_regular_file_if_present(const std::filesystem::path& path);

// Clears the read-only attribute of a file (links followed) when it is set.
Result<void, IoError> clear_readonly_attribute(const std::filesystem::path& path);

}  // namespace ridod::fs
