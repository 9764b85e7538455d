// The save tool's configuration document and its runs.
//
// What the unit promises:
// - The configuration describes one custom game, "ridod/" + the game key,
//   with fixed files (backup form, "[" and "]" escaped for the tool's
//   globs) or restore redirects (restore form); the tool updates no
//   manifest, syncs nothing, checks no release and scans no roots of its
//   own. It is written as JSON text in the tool's key order (the tool
//   reads YAML, of which JSON is a subset). A document that cannot be
//   expressed (a full count of 0, overlapping roots, a path without a
//   tool form) is none.
// - A run starts the proved executable from its descriptor with the fixed
//   argument order "--config", the work folder, "--no-manifest-update",
//   the mode's words, "--api", "--path", the path, the game name; a
//   non-zero exit or more than 8 MiB of output is `integrity`, a start
//   failure or a run past its time limit (300 s; its process group is
//   killed) is `io`.
// - The published tool is a Windows program: it runs through Wine in the
//   configured prefix, and every path it reads or reports (configuration,
//   arguments, reports) is in its Windows form through the prefix's drive
//   table ("Z:/work/saves"); a native stand-in runs directly with native
//   paths. Wine is handed the proved file's /proc path, never a name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bounded_run.hpp"
#include "saves/tool/save_tool_install.hpp"

namespace ridod::saves {

// "ridod/" + the game key.
std::string save_tool_game_name(std::string_view game_key);
// The game's folder in the tool's backup folder: "ridod_" + the key.
std::string save_tool_game_folder(std::string_view game_key);

// How the tool runs: directly, or through Wine in `wine_prefix`.
struct SaveToolHost {
  platform::ProgramHost program = platform::ProgramHost::native;
  std::filesystem::path wine_prefix;
};

// The host a proved tool needs: a Windows program (its first bytes "MZ")
// runs through Wine in the configured prefix (WINEPREFIX, else ~/.wine),
// anything else directly. The file is put back at its start (`io`).
SaveToolResult<SaveToolHost> save_tool_host_of(SaveToolHandle& tool);

// The tool form of a path: absolute, valid Unicode, no ".." component, a
// "\\?\" prefix removed, "\" turned into "/", and no control character or
// any of < > ? * { }; none otherwise.
std::optional<std::string> to_save_tool_path(const std::filesystem::path& path);
// The same for a host: under Wine, the path's Windows form through the
// drive table with "\\" turned into "/" ("Z:/work/saves"), the same
// characters refused; none when no drive reaches it.
std::optional<std::string> to_save_tool_path(const std::filesystem::path& path, const SaveToolHost& host);

// A redirect as the tool reads it: its kind ("backup" or "restore") and
// both ends in the tool's path form.
struct ToolRedirect {
  std::string kind;
  std::string source;
  std::string target;
};

struct ToolConfigInput {
  std::string game_key;
  std::vector<std::string> members;  // member folder names, in declaration order
  std::filesystem::path source_root;
  std::optional<std::filesystem::path> target_root;  // restore form
  std::uint64_t full = 1;
  std::uint64_t differential = 0;
  SaveToolHost host;
  // Given: the document's redirects are exactly these (the source root's
  // members are then listed as files, as in the backup form).
  std::vector<ToolRedirect> redirects;
};

// The document's JSON text, or none.
std::optional<std::string> build_ludusavi_config(const ToolConfigInput& input);

enum class SaveToolMode : std::uint8_t { backup, backups, restore_preview, restore };

struct SaveToolRun {
  SaveToolMode mode = SaveToolMode::backup;
  std::filesystem::path config_folder;  // holds "config.yaml"
  std::filesystem::path path;           // the tool's backup path
  std::string game_name;
  std::string backup_id;  // restore modes
  SaveToolHost host;
  std::vector<std::pair<std::string, std::string>> environment;  // added; WINEPREFIX comes from the host
  std::chrono::milliseconds time_limit{300000};
};

// The arguments after the program, in the tool's order; none when the
// path has no tool form.
std::optional<std::vector<std::string>> build_save_tool_command_line(const SaveToolRun& run);

// Runs the tool from the handle's proved file; its standard output.
SaveToolResult<std::string> run_save_tool_process(const SaveToolHandle& tool, const SaveToolRun& run);

}  // namespace ridod::saves
