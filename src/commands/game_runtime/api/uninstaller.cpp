#include "commands/game_runtime/api/uninstaller.hpp"

#include <algorithm>

#include "discovery/installed_apps.hpp"
#include "platform/bounded_run.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"
#include "platform/wine_live_registry.hpp"

namespace ridod::runtime_api {
namespace {

std::string lowered(std::string_view t) {
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool is_msiexec(std::string_view program) {
  const auto name = lowered(program.substr(program.find_last_of("\\/") == std::string_view::npos
                                               ? 0
                                               : program.find_last_of("\\/") + 1));
  return name == "msiexec" || name == "msiexec.exe";
}

}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  bool first = true;
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    if (first) {
      // The program name: quotes group, backslashes are plain characters.
      if (line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') arg.push_back(line[i++]);
        if (i < n) ++i;
      }
      while (i < n && line[i] != ' ' && line[i] != '\t') {
        if (line[i] != '"') arg.push_back(line[i]);
        ++i;
      }
      first = false;
      args.push_back(std::move(arg));
      continue;
    }
    bool quoted = false;
    while (i < n) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> uninstall_arguments(std::string_view command_line, bool purge) {
  auto args = split_windows_command_line(command_line);
  if (args.empty() || !purge || is_msiexec(args.front())) return args;
  const bool carried = std::any_of(args.begin() + 1, args.end(),
                                   [](const std::string& a) { return lowered(a) == "/ridod_purge=1"; });
  if (!carried) args.emplace_back("/RIDOD_PURGE=1");
  return args;
}

Result<void, std::string> run_tool_uninstaller(const discovery::DiscoveryMachine& machine,
                                               const content_rules::ToolEntry& entry, bool purge,
                                               std::chrono::seconds limit) {
  const auto& key = entry.install.uninstall_key;
  if (key.empty() || key.find('\\') != std::string::npos) return fail(std::string(no_uninstaller_text));
  const std::string subkey = std::string(discovery::uninstall_entries_key) + "\\" + key;
  auto command = machine.registry.read_string(platform::RegistryRoot::current_user, subkey, "QuietUninstallString");
  if (!command || command->empty()) {
    command = machine.registry.read_string(platform::RegistryRoot::current_user, subkey, "UninstallString");
  }
  if (!command || command->empty()) return fail(std::string(no_uninstaller_text));
  auto args = uninstall_arguments(*command, purge);
  if (args.empty()) return fail(std::string(no_uninstaller_text));
  std::string program = args.front();
  if (is_msiexec(program) && program.find_first_of("\\/") == std::string::npos) {
    program = "C:\\windows\\system32\\msiexec.exe";
  }
  const auto native = discovery::map_windows_path(machine, program);
  if (!native || !machine.wine_prefix) return fail(std::string(uninstall_failed_prefix) + "卸载程序路径无效");
  platform::OpenOptions options;
  auto file = platform::File::open(*native, options);
  if (!file) return fail(std::string(uninstall_failed_prefix) + file.error().display());
  platform::BoundedRun run;
  run.host = platform::ProgramHost::wine;
  // From its own place: an uninstaller finds what to remove by it.
  run.wine_start = platform::WineStart::own_place;
  run.wine_program_name = program;
  run.arguments.assign(args.begin() + 1, args.end());
  run.environment = {{"WINEPREFIX", machine.wine_prefix->string()}, {"WINEDEBUG", "-all"}};
  run.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto result = platform::run_program_bounded(*file, run);
  // What it removed is read next, from the prefix's server while one runs:
  // the view taken before the run is stale.
  platform::note_prefix_registry_written(*machine.wine_prefix);
  if (!result) return fail(std::string(uninstall_failed_prefix) + result.error().display());
  if (result->end == platform::RunEnd::timed_out) return fail(std::string(uninstall_timeout_text));
  if (result->end != platform::RunEnd::exited || result->exit_code != 0) {
    return fail(std::string(uninstall_failed_prefix) + "exit " + std::to_string(result->exit_code));
  }
  return ok;
}

}  // namespace ridod::runtime_api
