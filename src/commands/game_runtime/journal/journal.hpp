// The runtime transaction journal: every change the runtime engine makes
// in a game folder can be undone after a crash.
//
// Before anything in a game root is created, overwritten or deleted, the
// engine opens a journal: a folder beside the install ledger
// ("runtime-undo-" and the SHA-256 of "<ledger key>:<root id>") holding a
// flushed copy of every file it may touch ("<position>.bin"), a copy of the
// install ledger ("ledger.bin"), and last the index "active.json". While
// the index exists the transaction is open. Commit retires the index, then
// deletes the folder. Recovery puts the saved files back, deletes the files
// the transaction created, puts back the ledger's records of that key and
// root (other records stay as they are now), removes the folders the
// transaction created, and commits.
//
// What this unit promises:
// - A kill at any point leaves the game root and the ledger's records of
//   the key and root as they were at begin, or as the transaction left
//   them after its commit: recovery repeats every step from the saved
//   copies until it commits. Begin touches nothing in the game root.
// - A second begin for the same key and root is refused ("存在待恢复事务")
//   while a journal is open.
// - Only "not found" counts as absent at begin: a listed file, the ledger
//   or the index that could not be looked at ends begin with that failure,
//   so no rollback deletes a file or gives a root's records back from
//   nothing, and no begin writes over an open journal. Recovery of a
//   journal whose index it cannot look at fails; it never answers "nothing
//   to do".
// - Every path is joined onto the root with the checked join (no link, no
//   alias, nothing outside the root); recovery validates every path before
//   it changes anything.
//
// Crash points (a test build ends the process at the step named by
// RIDOD_CRASH_AT): runtime-journal.begin-after-copies, runtime-journal.
// recover-after-files, runtime-journal.recover-after-ledger, runtime-journal.
// recover-after-dirs, and the durable writer's and retire steps of the
// index (durable-write.*, retire.*).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::runtime_journal {

inline constexpr std::uint64_t journal_index_cap = 16777216;
inline constexpr std::uint64_t journal_copy_cap = 134217728;
inline constexpr std::string_view journal_prefix = "runtime-undo-";

inline constexpr std::string_view journal_open_text = "存在待恢复事务";
inline constexpr std::string_view journal_path_outside_text = "事务路径不在安装根内";
inline constexpr std::string_view journal_index_too_large_text = "事务文件清单超过可恢复上限，未写游戏";
inline constexpr std::string_view journal_root_mismatch_text = "事务根目录不符";

inline constexpr std::string_view crash_begin_after_copies = "runtime-journal.begin-after-copies";
inline constexpr std::string_view crash_recover_after_files = "runtime-journal.recover-after-files";
inline constexpr std::string_view crash_recover_after_ledger = "runtime-journal.recover-after-ledger";
inline constexpr std::string_view crash_recover_after_dirs = "runtime-journal.recover-after-dirs";
inline constexpr std::array<std::string_view, 4> journal_crash_points = {
    crash_begin_after_copies, crash_recover_after_files, crash_recover_after_ledger, crash_recover_after_dirs};

struct Saved {
  std::string relative;
  bool existed = false;
};

struct Index {
  std::string root;
  std::string game;
  std::vector<Saved> files;
  std::vector<std::string> dirs;
  bool ledger_existed = false;
};

std::filesystem::path runtime_journal_dir(const std::filesystem::path& root, const std::filesystem::path& ledger_path,
                                          std::string_view ledger_key);
// The name older builds gave (the root's text in place of its id); only
// recovery looks for it.
std::filesystem::path legacy_runtime_journal_dir(const std::filesystem::path& root,
                                                 const std::filesystem::path& ledger_path,
                                                 std::string_view ledger_key);

Result<std::filesystem::path, RuntimeStatus> begin_runtime_journal(const std::filesystem::path& root,
                                                                   const std::filesystem::path& ledger_path,
                                                                   std::string_view ledger_key,
                                                                   const std::vector<std::filesystem::path>& files);
Result<std::filesystem::path, RuntimeStatus> write_runtime_journal(const std::filesystem::path& root,
                                                                   const std::filesystem::path& ledger_path,
                                                                   std::string_view ledger_key,
                                                                   const std::vector<std::filesystem::path>& files,
                                                                   const std::filesystem::path& journal);
Result<void, RuntimeStatus> remove_runtime_journal(const std::filesystem::path& journal);
Result<void, RuntimeStatus> recover_runtime_journal(const std::filesystem::path& root,
                                                    const std::filesystem::path& ledger_path,
                                                    std::string_view ledger_key,
                                                    const std::filesystem::path& journal);
Result<void, RuntimeStatus> recover_all_runtime_journals(const std::filesystem::path& root,
                                                         const std::filesystem::path& ledger_path,
                                                         std::string_view ledger_key);

const json::RecordForm<Saved>& json_record(json::Tag<Saved>);
const json::RecordForm<Index>& json_record(json::Tag<Index>);

}  // namespace ridod::runtime_journal
