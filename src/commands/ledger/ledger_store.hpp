// Where the install ledger lives and how it is read and saved.
//
// The ledger is "install_ledger.json" in the roaming data folder. Every
// change follows one order: take the game-file lock, `install_ledger_path`,
// `load_install_ledger`, change the record in memory, `save_install_ledger`,
// release the lock. Readers that only look skip the lock: every save
// replaces the whole file in one move, so they see the old or the new
// ledger, never a mix.
//
// What this unit promises:
// - A missing file is the empty ledger. A read failure other than "not
//   found" is returned and the file is left alone.
// - A damaged file (see ledger_records.hpp) is the empty ledger; with
//   `DamagedLedger::set_aside` it is first moved aside under a ".broken-"
//   name (the only mode for callers that go on to save); with
//   `DamagedLedger::leave` it stays where it is.
// - `load_ledger_file` is the strict reader for callers that must not act
//   on a ledger they cannot read: a damaged file, or one whose metadata
//   cannot be read for any reason but "not found", is a failure.
// - Every save is durable: the bytes go to the "durable-tmp" sibling, are
//   flushed, and replace the ledger with a move whose folder is flushed
//   after it. After a power cut the ledger is never empty and never older
//   than a game file written after the save returned.
//   Temporary sibling: install_ledger.json -> install_ledger.durable-tmp.
//   A failed save leaves the previous ledger intact.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::ledger {

inline constexpr std::string_view ledger_file_name = "install_ledger.json";
inline constexpr std::string_view create_data_dir_failed_prefix = "创建数据目录失败: ";
inline constexpr std::string_view serialize_failed_prefix = "序列化记录失败: ";
inline constexpr std::string_view ledger_read_failed_prefix = "读取记录文件失败: ";
inline constexpr std::string_view ledger_parse_failed_prefix = "解析记录文件失败: ";

enum class DamagedLedger { set_aside, leave };

// The roaming data folder (checked, created) joined with the ledger's name.
Result<std::filesystem::path, std::string> install_ledger_path();

Result<Ledger, std::string> load_install_ledger(const std::filesystem::path& path, DamagedLedger damaged);

// A file whose metadata cannot be read is the empty ledger; a read failure
// is "读取记录文件失败: <error>", a damaged file "解析记录文件失败:
// <error>"; the file is never moved.
Result<Ledger, std::string> load_ledger_file(const std::filesystem::path& path);

Result<void, std::string> save_install_ledger(const std::filesystem::path& path, const Ledger& ledger);

}  // namespace ridod::ledger
