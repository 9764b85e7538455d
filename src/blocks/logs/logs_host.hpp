// The logs block host: the "logs.read", "logs.performance", "logs.open" and
// "logs.export" requests of a game's block page.
//
// Every request passes the same checks before any work: it reads as a
// `LogsCall` (invalid_params otherwise), the page's install id is 1 to 128
// bytes and the request names that install, the page is admitted through
// the block-host gate with the request's permission group (`logs` for an
// export, `logs_read` otherwise), the game is one the logs block serves,
// and the install's operation slot is free (busy otherwise, never a wait).
// The page is admitted again before the answer leaves, so a page closed or
// replaced meanwhile gets unavailable instead of the logs.
#pragma once

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "blocks/logs/log_export.hpp"
#include "blocks/logs/run_registry.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks::logs {

struct LogsRead {
  std::string install_id;
  std::optional<std::string> launch_operation_id;
};
struct LogsPerformance {
  std::string install_id;
  std::string launch_operation_id;
};
struct LogsOpen {
  std::string install_id;
  std::optional<std::string> source_id;
};
struct LogsExport {
  std::string install_id;
  std::optional<std::string> launch_operation_id;
  std::string request_id;
};
struct LogsCall {
  std::variant<LogsRead, LogsPerformance, LogsOpen, LogsExport> call;
};
const json::RecordForm<LogsRead>& json_record(json::Tag<LogsRead>);
const json::RecordForm<LogsPerformance>& json_record(json::Tag<LogsPerformance>);
const json::RecordForm<LogsOpen>& json_record(json::Tag<LogsOpen>);
const json::RecordForm<LogsExport>& json_record(json::Tag<LogsExport>);
const json::AdjacentForm<LogsCall>& json_adjacent(json::Tag<LogsCall>);

// The page's admission: the caller record for the task store, the page's
// game, and the re-run of the gate.
struct LogsAdmission {
  BlockCaller caller;
  std::string game_key;
  std::function<bool()> still_admitted;
};

// What the command hands over with the request.
struct LogsPageCall {
  std::uint32_t generation = 0;
  std::string page_sha256;
  std::string install_id;
  // Runs the block-host gate for this page with the given group.
  std::function<Result<LogsAdmission, TaskError>(PermissionGroup group)> admit;
};

struct LogsBlockHost {
  LogExportServices services;
  // Opens a folder in the desktop's file browser.
  std::function<Result<void, TaskError>(const std::filesystem::path& folder)> open_folder;
  // How long a performance request waits for its run to end.
  std::chrono::milliseconds run_finish_wait = run_finish_wait_limit;
};

// "pbz" and "gta6".
bool logs_supported_for_game(std::string_view game_key);
// Absent, or 32 hexadecimal digits.
bool is_valid_launch_operation_id(const std::optional<std::string>& id);

// One request. Blocks the calling thread (an export waits for the save
// dialog): run it on the blocking pool.
Result<json::Value, TaskError> dispatch_logs_block_call(const LogsBlockHost& host, const LogsPageCall& page,
                                                        const json::Value& request);

}  // namespace ridod::blocks::logs
