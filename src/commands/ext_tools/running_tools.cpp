#include "commands/ext_tools/running_tools.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "platform/process.hpp"

namespace ridod::ext_tools {
namespace {

using Clock = std::chrono::steady_clock;

struct HeldProcess {
  platform::ProcessHandle handle;
  std::size_t tool = 0;
};

bool has_ended(const platform::ProcessHandle& handle) {
  auto ended = handle.wait_for_exit(std::chrono::milliseconds(0));
  return ended && *ended;
}

// Opens the process and checks it is still the one the snapshot saw; none
// when it is gone or another process, an error when it cannot be checked.
Result<std::optional<platform::ProcessHandle>, bool> open_verified(const platform::RunningProcess& row,
                                                                   const std::filesystem::path& executable,
                                                                   std::uint32_t user_id) {
  auto handle = platform::ProcessHandle::open(row.pid);
  if (!handle) {
    if (handle.error().kind() == IoErrorKind::not_found) return std::optional<platform::ProcessHandle>();
    return fail(true);
  }
  if (has_ended(*handle)) return std::optional<platform::ProcessHandle>();
  auto user = platform::process_user_id(row.pid);
  if (!user || *user != user_id) return std::optional<platform::ProcessHandle>();
  if (row.creation) {
    auto creation = platform::process_creation_identity(row.pid);
    if (!creation) return fail(true);
    if (*creation != *row.creation) return std::optional<platform::ProcessHandle>();
  }
  auto image = platform::running_program_path(row.pid);
  if (!image) return fail(true);
  if (*image != executable) return std::optional<platform::ProcessHandle>();
  if (has_ended(*handle)) return std::optional<platform::ProcessHandle>();
  return std::optional<platform::ProcessHandle>(std::move(*handle));
}

}  // namespace

std::vector<InstalledTool> list_installed_tools(
    const std::vector<content_rules::ToolEntry>& entries,
    const std::function<discovery::InstallLookup(const content_rules::InstallInfo&)>& locate) {
  std::vector<InstalledTool> out;
  if (!locate) return out;
  for (const auto& entry : entries) {
    const auto target = tool_start_target(locate(entry.install));
    if (target) out.push_back({entry, target->executable, target->folder});
  }
  return out;
}

std::vector<RunningTool> match_running_tool_processes(const std::vector<InstalledTool>& installed,
                                                      const std::vector<platform::RunningProcess>& rows,
                                                      std::uint32_t user_id) {
  std::vector<RunningTool> out;
  for (const auto& tool : installed) {
    std::vector<std::uint32_t> pids;
    for (const auto& row : rows) {
      if (row.pid == 0 || !row.user_id || *row.user_id != user_id || !row.image) continue;
      if (row.image->string() == tool.executable.string()) pids.push_back(row.pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    if (!pids.empty()) out.push_back({tool, std::move(pids)});
  }
  return out;
}

namespace {
Result<std::pair<std::vector<RunningTool>, std::vector<platform::RunningProcess>>, std::string> running_with_rows(
    const RunningToolsHooks& hooks) {
  const auto installed = list_installed_tools(hooks.entries ? hooks.entries() : std::vector<content_rules::ToolEntry>{},
                                              hooks.locate);
  if (installed.empty()) return std::pair{std::vector<RunningTool>{}, std::vector<platform::RunningProcess>{}};
  auto rows = hooks.snapshot ? hooks.snapshot() : platform::snapshot_running_processes();
  if (!rows) return fail(std::string(running_read_failed_prefix) + rows.error().display());
  auto running = match_running_tool_processes(installed, *rows, hooks.user_id);
  return std::pair{std::move(running), std::move(*rows)};
}
}  // namespace

Result<std::vector<RunningTool>, std::string> list_running_tools(const RunningToolsHooks& hooks) {
  auto found = RIDOD_TRY(running_with_rows(hooks));
  return std::move(found.first);
}

Result<QuitHandoffSummary, std::string> hand_off_quit_to_running_tools(const RunningToolsHooks& hooks,
                                                                       const ToolInstallRegistry& registry,
                                                                       const std::optional<std::string>& tool_id) {
  if (tool_id && registry.is_installing(*tool_id))
    return fail(std::string(tool_installing_text));
  auto [running, rows] = RIDOD_TRY(running_with_rows(hooks));
  if (tool_id) std::erase_if(running, [&](const RunningTool& t) { return t.tool.entry.id != *tool_id; });
  std::optional<std::filesystem::path> home;
  if (!running.empty()) {
    if (!hooks.launch.data_folder) return fail(std::string("获取应用数据目录失败"));
    home = RIDOD_TRY(hooks.launch.data_folder());
  }

  std::vector<HeldProcess> held;
  std::vector<platform::DetachedChild> requests;
  std::vector<std::optional<std::vector<std::size_t>>> per_tool(running.size());
  std::set<std::string> asked;
  std::uint64_t errors = 0;
  for (std::size_t t = 0; t < running.size(); ++t) {
    const RunningTool& tool = running[t];
    bool tool_error = false;
    std::vector<std::size_t> positions;
    for (const std::uint32_t pid : tool.pids) {
      auto row = std::find_if(rows.begin(), rows.end(), [pid](const auto& r) { return r.pid == pid; });
      if (row == rows.end()) continue;
      auto opened = open_verified(*row, tool.tool.executable, hooks.user_id);
      if (!opened) {
        ++errors;
        tool_error = true;
        continue;
      }
      if (!*opened) continue;
      positions.push_back(held.size());
      held.push_back({std::move(**opened), t});
    }
    if (!positions.empty() && asked.insert(tool.tool.executable.string()).second) {
      const bool windows = is_windows_image(tool.tool.executable);
      PathForm form;
      if (windows) {
        form = [prefix = hooks.launch.wine_prefix](const std::string& native) {
          return platform::wine_windows_path(prefix, native);
        };
      }
      const auto args = build_tool_command_line(home->string(), ToolAction::quit, std::nullopt, std::nullopt,
                                                std::nullopt, form);
      const auto command = tool_start_command({tool.tool.executable, tool.tool.folder}, args, windows,
                                              hooks.launch.wine_prefix);
      auto started = start_tool_process(hooks.launch.start, command);
      if (started) {
        requests.push_back(std::move(*started));
      } else if (hooks.log) {
        const auto code = started.error().os_code();
        hooks.log("[ridod-tidewell] tool quit handoff failed id=" + tool.tool.entry.id +
                  " os=" + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
      }
    }
    if (!tool_error) per_tool[t] = std::move(positions);
  }

  auto all_done = [&] {
    for (const auto& p : held) {
      if (!has_ended(p.handle)) return false;
    }
    for (const auto& r : requests) {
      if (!r.exit_code()) return false;
    }
    return true;
  };
  const auto deadline = Clock::now() + hooks.quit_wait;
  while (!all_done() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(20)));
  }
  QuitHandoffSummary summary;
  for (const auto& p : held) {
    if (!has_ended(p.handle) && p.handle.terminate()) ++summary.forced;
  }
  std::uint64_t stop_failures = 0;
  for (const auto& r : requests) {
    if (r.exit_code()) continue;
    auto handle = platform::ProcessHandle::open(r.pid());
    if (r.exit_code()) continue;
    if (!handle || !handle->terminate()) ++stop_failures;
  }
  const auto settle = Clock::now() + std::chrono::milliseconds(100);
  while (Clock::now() < settle &&
         std::any_of(held.begin(), held.end(), [](const HeldProcess& p) { return !has_ended(p.handle); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  summary.observed = held.size();
  const auto still = static_cast<std::uint64_t>(
      std::count_if(held.begin(), held.end(), [](const HeldProcess& p) { return !has_ended(p.handle); }));
  summary.failed = errors + stop_failures + still;
  for (const auto& positions : per_tool) {
    if (!positions || positions->empty()) continue;
    if (std::all_of(positions->begin(), positions->end(), [&](std::size_t i) { return has_ended(held[i].handle); }))
      ++summary.quit_tools;
  }
  if (hooks.log) {
    hooks.log("[ridod-tidewell] tool exit observed=" + std::to_string(summary.observed) +
              " forced=" + std::to_string(summary.forced) + " failed=" + std::to_string(summary.failed) +
              " quit_tools=" + std::to_string(summary.quit_tools));
  }
  return summary;
}

}  // namespace ridod::ext_tools
