#include "commands/ext_tools/tool_launch.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "core/fs/data_dirs.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/text/unicode.hpp"
#include "games/gta6_executables.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::ext_tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::pair<ToolAction, std::string_view>, 7> action_names{{
    {ToolAction::open, "open"},
    {ToolAction::play, "play"},
    {ToolAction::update, "update"},
    {ToolAction::auto_open, "autoOpen"},
    {ToolAction::quit, "quit"},
    {ToolAction::show_overlay, "showOverlay"},
    {ToolAction::collect_diagnostics, "collectDiagnostics"},
}};

std::optional<std::string> path_value(const std::string& native, const PathForm& form) {
  if (!form) return native;
  return form(native);
}

}  // namespace

std::string_view tool_action_name(ToolAction action) {
  for (const auto& [a, name] : action_names) {
    if (a == action) return name;
  }
  return "open";
}

std::optional<ToolAction> parse_launch_action(std::string_view text) {
  for (const auto& [a, name] : action_names) {
    if (name == text && a != ToolAction::collect_diagnostics) return a;
  }
  return std::nullopt;
}

json::Value tool_exit_view_value(const ToolExitView& view) {
  json::Object out;
  switch (view.kind) {
    case ToolExitView::Kind::running:
      out.insert_or_assign("kind", json::Value("running"));
      break;
    case ToolExitView::Kind::handed_off:
      out.insert_or_assign("kind", json::Value("handedOff"));
      break;
    case ToolExitView::Kind::exited_early:
      out.insert_or_assign("kind", json::Value("exitedEarly"));
      out.insert_or_assign("exitCode", json::Value(static_cast<std::int64_t>(view.code.value_or(0))));
      break;
    case ToolExitView::Kind::spawn_failed:
      out.insert_or_assign("kind", json::Value("spawnFailed"));
      out.insert_or_assign("osCode", view.code ? json::Value(static_cast<std::int64_t>(*view.code)) : json::Value());
      break;
  }
  return json::Value(std::move(out));
}

bool is_tool_argument_word(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::vector<std::string> build_tool_command_line(const std::string& home, ToolAction action,
                                                 const std::optional<std::string>& game_dir,
                                                 const std::optional<std::string>& region,
                                                 const std::optional<std::string>& view, const PathForm& form) {
  std::vector<std::string> args;
  args.emplace_back("--ridod-launch");
  args.push_back("--ridod-contract=" + std::to_string(launch_contract_version));
  args.push_back("--ridod-home=" + path_value(home, form).value_or(home));
  args.emplace_back("--ridod-lang=zh-CN");
  args.push_back("--ridod-action=" + std::string(tool_action_name(action)));
  if (game_dir && text::is_safe_absolute_path_argument(*game_dir)) {
    if (auto value = path_value(*game_dir, form)) args.push_back("--ridod-game-dir=" + *value);
  }
  if (action != ToolAction::play && region && is_tool_argument_word(*region)) args.push_back("--ridod-region=" + *region);
  if (action == ToolAction::open && view && is_tool_argument_word(*view)) args.push_back("--ridod-view=" + *view);
  return args;
}

Result<std::vector<std::string>, std::string> build_tool_action_command_line(
    const std::string& home, ToolAction action, const std::optional<std::string>& game_dir,
    const std::optional<std::string>& region, std::string_view tool_game, std::optional<std::uint32_t> game_pid,
    const PathForm& form) {
  auto args = build_tool_command_line(home, action, game_dir, region, std::nullopt, form);
  if (action != ToolAction::auto_open) return args;
  if (!game_pid || *game_pid == 0) return fail(std::string("随游戏打开需要有效进程号"));
  if (tool_game.empty()) return fail(std::string("工具没有对应游戏"));
  args.push_back("--ridod-game=" + std::string(tool_game));
  args.push_back("--ridod-game-pid=" + std::to_string(*game_pid));
  return args;
}

Result<std::vector<std::string>, std::string> build_diagnostics_command_line(
    const std::filesystem::path& home, std::string_view game, const std::optional<std::string>& game_dir,
    const std::filesystem::path& diagnostics_folder, const PathForm& form) {
  const auto refused = [] { return fail(std::string(diagnostics_context_invalid_text)); };
  if (!home.is_absolute() || !diagnostics_folder.is_absolute()) return refused();
  for (const auto& part : diagnostics_folder) {
    if (part == "..") return refused();
  }
  // Inside "feedback" of the home, compared part by part.
  const auto feedback = home / "feedback";
  auto inside = diagnostics_folder.begin();
  for (const auto& part : feedback) {
    if (part.empty()) continue;
    while (inside != diagnostics_folder.end() && inside->empty()) ++inside;
    if (inside == diagnostics_folder.end() || *inside != part) return refused();
    ++inside;
  }
  if (game.empty() || !std::all_of(game.begin(), game.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return refused();
  }
  if (game_dir && !text::is_safe_absolute_path_argument(*game_dir)) return refused();
  const std::string diag = diagnostics_folder.string();
  auto args = build_tool_command_line(home.string(), ToolAction::collect_diagnostics, game_dir, std::nullopt,
                                      std::nullopt, form);
  args.push_back("--ridod-game=" + std::string(game));
  args.push_back("--ridod-diag-dir=" + path_value(diag, form).value_or(diag));
  return args;
}

std::optional<ToolStartTarget> tool_start_target(const discovery::InstallLookup& lookup) {
  if (lookup.state != discovery::AppInstallState::installed || !lookup.executable || !lookup.folder) return std::nullopt;
  return ToolStartTarget{*lookup.executable, *lookup.folder};
}

bool is_windows_image(const std::filesystem::path& executable) {
  auto file = platform::File::open(executable, {.mode = platform::OpenMode::read});
  if (!file) return false;
  std::array<std::byte, 2> head{};
  auto n = file->read_full(head);
  return n && *n == 2 && head[0] == std::byte{'M'} && head[1] == std::byte{'Z'};
}

platform::ChildCommand tool_start_command(const ToolStartTarget& target, const std::vector<std::string>& args,
                                          bool windows_image, const std::filesystem::path& wine_prefix) {
  platform::ChildCommand command;
  command.working_folder = target.folder;
  if (windows_image) {
    command.program = "wine";
    command.arguments.push_back(target.executable.string());
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.environment.emplace_back("WINEPREFIX", wine_prefix.string());
  } else {
    command.program = target.executable;
    command.arguments = args;
  }
  return command;
}

bool is_tool_start_retried(const IoError& error) { return error.kind() == IoErrorKind::permission_denied; }

Result<platform::DetachedChild, IoError> start_tool_process(const ToolStartFn& start,
                                                            const platform::ChildCommand& command) {
  auto once = [&] { return start ? start(command) : platform::start_detached_child(command); };
  auto first = once();
  if (first || !is_tool_start_retried(first.error())) return first;
  return once();
}


std::optional<std::string> check_game_folder_files(std::span<const std::string_view> names, std::string_view folder) {
  if (!text::is_safe_absolute_path_argument(folder)) return std::nullopt;
  const std::filesystem::path given{std::string(folder)};
  if (!given.is_absolute()) return std::nullopt;
  for (const auto& part : given) {
    if (part == "." || part == "..") return std::nullopt;
  }
  auto canonical = fs::canonicalize_real_directory(given);
  if (!canonical) return std::nullopt;
  const std::string resolved = canonical->string();
  if (!text::is_valid_utf8(resolved)) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::path at = *canonical;; at = at.parent_path()) {
    const auto status = std::filesystem::symlink_status(at, ec);
    if (ec || status.type() != std::filesystem::file_type::directory) return std::nullopt;
    if (at == at.parent_path()) break;
  }
  for (const auto name : names) {
    const auto status = std::filesystem::symlink_status(*canonical / std::string(name), ec);
    if (ec || status.type() != std::filesystem::file_type::regular) return std::nullopt;
  }
  return resolved;
}

bool is_gta6_or_launcher_running(const Result<std::vector<platform::RunningProcess>, IoError>& snapshot) {
  if (!snapshot) return true;
  for (const auto& process : *snapshot) {
    for (const auto name : games::gta6_executable_names) {
      if (equals_ignoring_ascii_case(name, process.name)) return true;
    }
  }
  return false;
}

ToolExitView watch_tool_early_exit(const Result<platform::DetachedChild, IoError>& started,
                                   std::chrono::milliseconds limit) {
  if (!started) return {ToolExitView::Kind::spawn_failed, started.error().os_code()};
  const auto begun = Clock::now();
  while (true) {
    if (const auto code = started->exit_code()) {
      if (*code == 0) return {ToolExitView::Kind::handed_off, std::nullopt};
      return {ToolExitView::Kind::exited_early, *code};
    }
    if (Clock::now() - begun >= limit) return {ToolExitView::Kind::running, std::nullopt};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- last launches

std::filesystem::path last_launch_path(const std::filesystem::path& roaming_folder) {
  return roaming_folder / "feedback" / "last-launch.json";
}

json::Value rejected_launch_value(const std::string& message) {
  json::Object out;
  out.insert_or_assign("kind", json::Value("rejected"));
  out.insert_or_assign("message", json::Value(message));
  return json::Value(std::move(out));
}

namespace {
std::map<std::string, json::Value> read_last_launch_file(const std::optional<std::filesystem::path>& roaming) {
  std::map<std::string, json::Value> out;
  if (!roaming) return out;
  auto text = log::read_diagnostics_file_capped(last_launch_path(*roaming), 262144);
  if (!text) return out;
  auto value = json::from_text<json::Value>(*text);
  if (!value || !value->is_object()) return out;
  for (const auto& [key, member] : value->as_object()) out.insert_or_assign(key, member);
  return out;
}
}  // namespace

void LastLaunches::record(const std::optional<std::filesystem::path>& roaming_folder, const std::string& id,
                          const json::Value& result, const std::string& at) {
  std::lock_guard lock(mutex_);
  if (records_.empty()) records_ = read_last_launch_file(roaming_folder);
  if (records_.size() >= last_launch_max_tools && !records_.contains(id)) records_.erase(records_.begin());
  json::Object record;
  record.insert_or_assign("at", json::Value(at));
  record.insert_or_assign("result", result);
  records_.insert_or_assign(id, json::Value(std::move(record)));
  if (!roaming_folder) return;
  json::Object whole;
  for (const auto& [key, value] : records_) whole.insert_or_assign(key, value);
  (void)log::write_diagnostics_file_atomically(last_launch_path(*roaming_folder), json::to_text(json::Value(std::move(whole))));
}

std::map<std::string, json::Value> LastLaunches::records(const std::optional<std::filesystem::path>& roaming_folder) const {
  std::lock_guard lock(mutex_);
  if (!records_.empty()) return records_;
  return read_last_launch_file(roaming_folder);
}

// ---- the launch core

Result<ToolExitView, std::string> launch_tool(const LaunchHooks& hooks, ToolInstallRegistry& registry,
                                              LastLaunches& last, const content_rules::ToolEntry& entry,
                                              const LaunchRequest& request) {
  std::optional<std::string> game_dir = request.game_dir;
  auto attempt = [&]() -> Result<ToolExitView, std::string> {
    if (hooks.is_exiting && hooks.is_exiting()) return fail(std::string(exiting_launch_text));
    if (entry.game == "gta6" && request.action != ToolAction::play) game_dir.reset();
    if (request.action == ToolAction::play) {
      if (!game_dir) return fail(std::string("启动游戏需要安装目录"));
      if (entry.game != "gta6" || entry.id != play_tool_id) return fail(std::string(play_folder_refused_text));
      auto checked = check_game_folder_files(play_game_files, *game_dir);
      if (!checked) return fail(std::string(play_folder_refused_text));
      game_dir = std::move(*checked);
      const auto snapshot = hooks.snapshot ? hooks.snapshot() : platform::snapshot_running_processes();
      if (is_gta6_or_launcher_running(snapshot)) return fail(std::string(play_game_running_text));
    }
    if (!hooks.data_folder) return fail(std::string("获取应用数据目录失败"));
    const std::filesystem::path home = RIDOD_TRY(hooks.data_folder());
    const auto lookup = hooks.locate ? hooks.locate(entry.install) : discovery::InstallLookup{};
    const auto target = tool_start_target(lookup);
    const bool windows = target && is_windows_image(target->executable);
    PathForm form;
    if (windows) {
      form = [prefix = hooks.wine_prefix](const std::string& native) { return platform::wine_windows_path(prefix, native); };
    }
    std::vector<std::string> args;
    if (request.action == ToolAction::open) {
      args = build_tool_command_line(home.string(), request.action, game_dir, request.region, request.view, form);
    } else {
      args = RIDOD_TRY(build_tool_action_command_line(home.string(), request.action, game_dir, request.region,
                                                      entry.game, request.game_pid, form));
    }
    if (!target) return fail(std::string(not_installed_launch_text));
    const auto command = tool_start_command(*target, args, windows, hooks.wine_prefix);
    auto admitted = registry.start_tool_launch_process(entry.id, [&] {
      return start_tool_process(hooks.start, command);
    });
    if (!admitted) return fail(std::string(launch_refused_text));
    const ToolExitView view = watch_tool_early_exit(admitted->first, hooks.watch_limit);
    if (hooks.record_event) {
      if (view.kind == ToolExitView::Kind::exited_early) {
        hooks.record_event("ToolExitedEarly", std::to_string(view.code.value_or(0)), entry, game_dir);
      } else if (view.kind == ToolExitView::Kind::spawn_failed) {
        hooks.record_event("ToolSpawnFailed", view.code ? std::to_string(*view.code) : std::string("unknown"), entry,
                           game_dir);
      }
    }
    return view;
  };
  auto outcome = attempt();
  const std::string at = hooks.now_text ? hooks.now_text() : std::string();
  last.record(hooks.roaming_folder ? hooks.roaming_folder() : std::nullopt, entry.id,
              outcome ? tool_exit_view_value(*outcome) : rejected_launch_value(outcome.error()), at);
  return outcome;
}

Result<void, std::string> start_tool_diagnostics(const LaunchHooks& hooks, ToolInstallRegistry& registry,
                                                 const content_rules::ToolEntry& entry,
                                                 std::optional<std::string> game_dir,
                                                 const std::filesystem::path& diagnostics_folder) {
  if (hooks.is_exiting && hooks.is_exiting()) return fail(std::string(exiting_launch_text));
  if (entry.game == "gta6") game_dir.reset();
  if (!hooks.data_folder) return fail(std::string("获取应用数据目录失败"));
  const std::filesystem::path home = RIDOD_TRY(hooks.data_folder());
  const auto target = tool_start_target(hooks.locate ? hooks.locate(entry.install) : discovery::InstallLookup{});
  const bool windows = target && is_windows_image(target->executable);
  PathForm form;
  if (windows) {
    form = [prefix = hooks.wine_prefix](const std::string& native) { return platform::wine_windows_path(prefix, native); };
  }
  auto args = RIDOD_TRY(build_diagnostics_command_line(home, entry.game, game_dir, diagnostics_folder, form));
  if (!target) return fail(std::string(diagnostics_not_installed_text));
  const auto command = tool_start_command(*target, args, windows, hooks.wine_prefix);
  auto admitted = registry.start_tool_diagnostics_process(entry.id, [&] { return start_tool_process(hooks.start, command); });
  if (!admitted) return fail(std::string(launch_refused_text));
  if (!*admitted) return fail(std::string(diagnostics_start_failed_text));
  return ok;
}

}  // namespace ridod::ext_tools
