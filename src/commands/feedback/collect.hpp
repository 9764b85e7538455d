// The feedback form's checks and the diagnostics package of a feedback.
//
// The package is a small set of named files that describe the machine and
// the program, the game and the tools the feedback is about, the user's
// switches, the program's log of the last three days, the latest error
// reports, the account id of the signed-in user and the state of mods.
// Everything except the account id passes the privacy filter (the user's
// folders, the game folder, tokens, e-mail addresses and account numbers)
// before it is put into an entry, so nothing leaves the machine that the
// filter did not see. No fact stops the collection: what cannot be had
// becomes null, a placeholder or a note in the manifest's missing list.
//
// The log is read a bounded piece at a time and only its newest part is
// kept, so the memory a collection takes does not grow with the size of
// the log files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/program_version.hpp"
#include "core/diagnostics/diagnostics_package.hpp"
#include "core/base/result.hpp"
#include "core/text/path_text.hpp"
#include "core/json/block_requests.hpp"
#include "core/json/value.hpp"
#include "core/text/redaction.hpp"

namespace ridod::feedback {

using FeedbackContext = payload::FeedbackContext;
using FeedbackForm = payload::Form;

// ---- The form

// The first failed check's message, or none.
std::optional<std::string> validate_feedback_context(const FeedbackContext& context);
inline constexpr std::string_view description_invalid_text = "请填写不超过 1000 字的问题描述";
// NUL characters removed; then at least one non-blank character and at
// most 1000 characters, or the message.
Result<std::string, std::string> check_feedback_description(std::string description);
using text::is_safe_absolute_path_argument;

// ---- Tools

// A tool of the maker's tools manifest, as the feedback reads it.
struct ToolEntry {
  std::string id;
  std::string name;
  std::string game;
  std::string uninstall_key;
  std::optional<std::string> exe;
  bool game_mod = false;
};

inline constexpr std::string_view tool_not_listed_text = "清单里没有选中的工具";
// The entries named by the context's toolIds (after its checks).
Result<std::vector<ToolEntry>, std::string> select_feedback_tools(const FeedbackContext& context,
                                                                  const std::vector<ToolEntry>& entries);

// ---- Facts the collection asks the program for

struct DisplayFact {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// One install candidate of the game finder, as the package describes it.
struct GameCandidateFact {
  std::string path;
  std::string source;
  std::vector<std::string> evidence;  // "label: value" texts
  std::optional<std::string> platform;
  std::optional<std::string> exe;
};

// What the game finder sees for a game. The finder lives above this
// library, so the program hands these in; unset members give what the
// finder gives for a game it knows nothing about (no candidates, no leads,
// no build id).
struct GameFinderFacts {
  std::function<std::vector<GameCandidateFact>(std::string_view game)> candidates;
  // The game's launch leads as their own JSON array.
  std::function<json::Value(std::string_view game)> leads;
  // The text of the Steam app manifest that covers a folder of the game.
  std::function<std::optional<std::string>(std::string_view game, std::string_view folder)> app_manifest;
};

// What the external tools side knows of a tool. That side lives outside
// this library; unset members give the facts of a tool nothing is known
// about (install unknown, running and uninstall entry null, no runtime).
struct ToolProbeFact {
  std::string install = "unknown";  // "notInstalled", "installed" or "unknown"
  bool needs_reinstall = false;
  std::optional<std::string> version;
};
struct ToolUninstallFact {
  std::optional<std::string> display_version;
  std::optional<std::string> install_location;
  std::optional<std::string> main_binary_name;
};
struct ToolFactSources {
  std::function<ToolProbeFact(const ToolEntry&)> probe;
  // None when the tool's uninstall entry cannot be opened.
  std::function<std::optional<ToolUninstallFact>(const ToolEntry&)> uninstall;
  // The ids of the tools running in the user's session; none when the
  // processes cannot be listed.
  std::function<std::optional<std::vector<std::string>>()> running_tool_ids;
  // The runtime status object of the tool's game at the form's folder
  // ({"state": ..., "detail": {...}}); none when it cannot be had.
  std::function<std::optional<json::Value>(const ToolEntry&, std::string_view game_dir)> runtime_status;
};

struct CollectionFacts {
  std::string app_identifier = "com.ridod.tidewell";
  std::string version = std::string(program_version);
  std::string commit;  // 40 lowercase hex digits
  // Files of the machine (tests point them elsewhere).
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path kernel_release = "/proc/sys/kernel/osrelease";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::function<std::optional<std::vector<DisplayFact>>()> displays;
  std::function<Result<bool, std::string>()> autostart;
  // The newest error reports as JSON values (none set up: an empty list).
  std::function<Result<std::vector<json::Value>, std::string>(std::size_t)> recent_reports;
  // The local data folder (mods, ledger); none: mods unavailable.
  std::optional<std::filesystem::path> local_data;
  GameFinderFacts finder;
  ToolFactSources tool_sources;
};

std::string channel_word(std::string_view identifier);
json::Value environment_value(const CollectionFacts& facts, const FeedbackContext& context);
// {"game": null} without a game; otherwise the finder's candidates (each
// with whether its exe is a regular file and the Steam build id of its
// folder), the leads, the form's region and folder and that folder's build
// id.
json::Value game_value(const GameFinderFacts& finder, const FeedbackContext& context);
// The "buildid" of the Steam app manifest text, when it has one.
std::optional<std::string> app_manifest_build_id(std::string_view manifest);
json::Value tools_value(const std::filesystem::path& roaming, const FeedbackContext& context,
                        const std::vector<ToolEntry>& tools, const ToolFactSources& sources = {});

// The mods, their last failures and the runtimes' ledger records of the
// feedback's game and folder, with notes on what could not be read.
struct ModsSummary {
  json::Value value;
  std::vector<std::string> missing;
};
ModsSummary summarize_mods_for_feedback(const std::filesystem::path& local_data,
                                        const std::filesystem::path& ledger_path, const FeedbackContext& context);

// The recent log: the daily files of the last `days` days, oldest first,
// at most `cap` bytes of their newest part, redacted.
inline constexpr std::uint64_t recent_log_cap = 8u * 1024 * 1024;
Result<std::string, std::string> read_recent_log_text(const std::filesystem::path& roaming, int days,
                                                      std::int64_t now,
                                                      std::span<const text::PathRedaction> redactions,
                                                      std::uint64_t cap = recent_log_cap);

std::vector<text::PathRedaction> build_game_redactions(const FeedbackContext& context, const json::Value& game);

struct CollectedPackage {
  std::vector<diagnostics::PackageEntry> files;
  std::vector<std::string> missing;
  json::Value environment;  // before redaction
  std::vector<text::PathRedaction> redactions;
};
CollectedPackage collect_feedback_package(const CollectionFacts& facts, const std::filesystem::path& roaming,
                                          const FeedbackContext& context, const std::vector<ToolEntry>& tools,
                                          std::int64_t now);

struct PackagePreviewEntry {
  std::string name;
  std::string about;
  bool available = false;
};
struct PackagePreview {
  std::vector<PackagePreviewEntry> files;
  bool account_included = false;
};
PackagePreview preview_feedback_package(const CollectionFacts& facts, const std::filesystem::path& roaming,
                                        const FeedbackContext& context, const std::vector<ToolEntry>& tools);
json::Value package_preview_value(const PackagePreview& preview);

// The installation id: "diagnostics/install-id" of the roaming folder, 32
// lowercase hex digits, made once.
Result<std::string, std::string> load_or_create_install_id(const std::filesystem::path& roaming);

}  // namespace ridod::feedback
