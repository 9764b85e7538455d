// The logs block's export: one task of the log-export store per request.
// The body collects the desensitised logs of one launch, renders the
// summary, asks the user for the target file, packs everything into the
// game diagnostics package and writes it atomically; only a finished export
// becomes a row of the journal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocks/foundation/task_kinds.hpp"
#include "blocks/logs/log_install_context.hpp"
#include "core/async/named_locks.hpp"

namespace ridod::blocks::logs {

inline constexpr std::string_view save_dialog_title = "保存脱敏游戏日志";
inline constexpr std::string_view save_dialog_file_name = "game-diagnostics.zip";
inline constexpr std::string_view save_dialog_filter_name = "ZIP";
inline constexpr std::string_view save_dialog_filter_extension = "zip";

struct SaveDialogRequest {
  std::string title;
  std::string proposed_name;
  std::string filter_name;
  std::string filter_extension;
};

// What the user picked: a file-system path, or an address the dialog gave
// instead (which cannot be written to).
struct SaveDialogChoice {
  enum class Kind { path, address };
  Kind kind = Kind::path;
  std::string text;
};

// Shows the desktop shell's save dialog as a child of the program's window
// and waits for it; none when the user cancelled.
using SaveDialog = std::function<std::optional<SaveDialogChoice>(const SaveDialogRequest&)>;

// The host's state and the services an export needs.
struct LogExportServices {
  std::shared_ptr<LogExportStore> store;
  // The app-wide named lock table; an export without it is unavailable.
  std::shared_ptr<async::NamedLockTable> named_locks;
  LogInstallLookups lookups;
  SaveDialog save_dialog;
};

// The arguments of the page's "Export" call, with its admitted caller and
// the install context the host captured when the call arrived.
struct LogExportRequest {
  std::string install_id;
  std::string request_id;
  std::optional<std::string> launch_operation_id;
  BlockCaller caller;
  LogInstallContext captured_context;
};

// {"fileCount", "size"} of the package.
struct LogExportAnswer {
  std::uint64_t file_count = 0;
  std::uint64_t size = 0;
  friend bool operator==(const LogExportAnswer&, const LogExportAnswer&) = default;
};
json::Value write_log_export_answer(const LogExportAnswer& answer);

// The task body. Blocks the calling thread (a worker of the blocking pool)
// through the dialog and, for a repeated request still in flight, until
// that request ends.
Result<LogExportAnswer, TaskError> run_log_export_request(const LogExportServices& services,
                                                          const LogExportRequest& request);

}  // namespace ridod::blocks::logs
