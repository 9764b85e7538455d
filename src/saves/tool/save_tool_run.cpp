/*
 * Turns a save-tool request into configuration text, an argument list and one bounded process run.
 * A caller first asks the tool's file which host it needs; that host then decides the form of
 * every path, so the configuration and the command line must be built with the same one. The
 * private structs mirror the document's nesting, and their json_record overloads tie members to
 * keys. The configuration text is only returned: the caller must have it in the configuration
 * folder before the run.
 */
#include "saves/tool/save_tool_run.hpp"

#include <array>

#include "core/json/json.hpp"
#include "core/text/unicode.hpp"
#include "platform/process_list.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;

struct ConfigManifest {
  bool enable = false;
  std::vector<std::string> secondary;
};
struct ConfigCloud {
  bool synchronize = false;
  std::optional<std::string> remote;
};
struct ConfigRelease {
  bool check = false;
};
struct CustomGame {
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> registry;
};
struct Redirect {
  std::string kind = "restore";
  std::string source;
  std::string target;
};
struct BackupFormat {
  // The builder leaves this at its default, and the backup command line passes the same "zip", so
  // change both together.
  std::string chosen = "zip";
};
struct Retention {
  std::uint64_t full = 1;
  std::uint64_t differential = 0;
};
struct BackupSettings {
  BackupFormat format;
  Retention retention;
};
// build_ludusavi_config sets only the custom game, the redirects and the retention. Everything
// else reaches the document as these defaults, so a changed default changes every configuration.
struct ToolConfig {
  ConfigManifest manifest;
  ConfigCloud cloud;
  ConfigRelease release;
  std::vector<std::string> roots;
  std::vector<CustomGame> custom_games;
  std::vector<Redirect> redirects;
  BackupSettings backup;
};

// This overload and those below are picked by the Tag's type. Each builds its form once, on first
// use, and returns a reference to that static. The strings are the document's keys, so a C++
// member can be renamed freely but a string cannot, and the order of the field calls carries the
// key order.
const json::RecordForm<ConfigManifest>& json_record(json::Tag<ConfigManifest>) {
  static const auto d = json::RecordForm<ConfigManifest>("Manifest").field("enable", &ConfigManifest::enable)
                            .field("secondary", &ConfigManifest::secondary);
  return d;
}
const json::RecordForm<ConfigCloud>& json_record(json::Tag<ConfigCloud>) {
  static const auto d = json::RecordForm<ConfigCloud>("Cloud").field("synchronize", &ConfigCloud::synchronize)
                            .field("remote", &ConfigCloud::remote);
  return d;
}
const json::RecordForm<ConfigRelease>& json_record(json::Tag<ConfigRelease>) {
  static const auto d = json::RecordForm<ConfigRelease>("Release").field("check", &ConfigRelease::check);
  return d;
}
const json::RecordForm<CustomGame>& json_record(json::Tag<CustomGame>) {
  static const auto d = json::RecordForm<CustomGame>("CustomGame").field("name", &CustomGame::name)
                            .field("files", &CustomGame::files).field("registry", &CustomGame::registry);
  return d;
}
const json::RecordForm<Redirect>& json_record(json::Tag<Redirect>) {
  static const auto d = json::RecordForm<Redirect>("Redirect").field("kind", &Redirect::kind)
                            .field("source", &Redirect::source).field("target", &Redirect::target);
  return d;
}
const json::RecordForm<BackupFormat>& json_record(json::Tag<BackupFormat>) {
  static const auto d = json::RecordForm<BackupFormat>("Format").field("chosen", &BackupFormat::chosen);
  return d;
}
const json::RecordForm<Retention>& json_record(json::Tag<Retention>) {
  static const auto d = json::RecordForm<Retention>("Retention").field("full", &Retention::full)
                            .field("differential", &Retention::differential);
  return d;
}
const json::RecordForm<BackupSettings>& json_record(json::Tag<BackupSettings>) {
  static const auto d = json::RecordForm<BackupSettings>("Backup").field("format", &BackupSettings::format)
                            .field("retention", &BackupSettings::retention);
  return d;
}
const json::RecordForm<ToolConfig>& json_record(json::Tag<ToolConfig>) {
  static const auto d = json::RecordForm<ToolConfig>("Config").field("manifest", &ToolConfig::manifest)
                            .field("cloud", &ToolConfig::cloud).field("release", &ToolConfig::release)
                            .field("roots", &ToolConfig::roots).field("custom_games", &ToolConfig::custom_games)
                            .field("redirects", &ToolConfig::redirects).field("backup", &ToolConfig::backup);
  return d;
}

// One path starts with the other, component by component.
bool run_overlaps(const stdfs::path& a, const stdfs::path& b) {
  // Whole components are compared, so "/a/b" is a head of "/a/b/c" but not of "/a/bc", which a
  // plain text prefix test would accept.
  const auto starts_with = [](const stdfs::path& whole, const stdfs::path& head) {
    auto w = whole.begin();
    for (auto h = head.begin(); h != head.end(); ++h, ++w) {
      if (w == whole.end() || *w != *h) return false;
    }
    return true;
  };
  // Normalizing first makes "/a/x/../b" equal to "/a/b". It works on the text alone and does not
  // follow links.
  const stdfs::path na = a.lexically_normal();
  const stdfs::path nb = b.lexically_normal();
  return starts_with(na, nb) || starts_with(nb, na);
}

// Builds a new string so that the brackets it adds are not escaped again: "a[1]" becomes
// "a[[]1[]]".
std::string run_escape_glob(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '[') out += "[[]";
    else if (c == ']') out += "[]]";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// The key "gta6" gives "ridod/gta6" here and "ridod_gta6" below: the folder name has "_" where "/"
// would split it into two components.
std::string save_tool_game_name(std::string_view game_key) { return "ridod/" + std::string(game_key); }
std::string save_tool_game_folder(std::string_view game_key) { return "ridod_" + std::string(game_key); }

namespace {

// The characters and components no tool form holds.
std::optional<std::string> checked_tool_text(std::string text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Walks the text between slashes, so "/a/../b" is refused while "/a..b" passes. Only "/"
  // separates here, so callers turn backslashes round first.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    if (std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start) == "..")
      return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    // The call moves i past the character it decodes; the loop has no other step.
    const auto c = text::next_utf8_scalar(text, i);
    if (!c) return std::nullopt;
    // Tested on decoded characters, not bytes: "É" is the bytes C3 89, and 89 hex (137) alone
    // would look like a control character.
    if (*c < 32 || (*c >= 127 && *c <= 159)) return std::nullopt;
    if (*c == '<' || *c == '>' || *c == '?' || *c == '*' || *c == '{' || *c == '}') return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> to_save_tool_path(const stdfs::path& path) {
  std::string text = path.string();
  // Must come before the slashes are turned, since the prefix is matched with its backslashes.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  // Only a rooted path passes; "C:/x" has no leading slash and gives none.
  if (text.empty() || text.front() != '/') return std::nullopt;
  return checked_tool_text(std::move(text));
}

std::optional<std::string> to_save_tool_path(const stdfs::path& path, const SaveToolHost& host) {
  if (host.program == platform::ProgramHost::native) return to_save_tool_path(path);
  if (!text::is_valid_utf8(path.string())) return std::nullopt;
  // Checked on the native path, before the mapping, so the result does not depend on how the
  // mapping treats "..".
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  auto windows = platform::map_native_path_to_wine(host.wine_prefix, path);
  if (!windows) return std::nullopt;
  for (auto& c : *windows) {
    if (c == '\\') c = '/';
  }
  return checked_tool_text(std::move(*windows));
}

SaveToolResult<SaveToolHost> save_tool_host_of(SaveToolHandle& tool) {
  std::array<std::byte, 2> head{};
  auto got = tool.exe_file.read_full(head);
  if (!got) return fail(SaveToolError{SaveToolErrorKind::io, got.error(), "read the tool's first bytes"});
  // The handle is used again for the run, so the position goes back before any host is returned.
  if (auto back = tool.exe_file.seek(0); !back)
    return fail(SaveToolError{SaveToolErrorKind::io, back.error(), "seek the tool back"});
  SaveToolHost host;
  // A file shorter than two bytes fails the count test and stays native, with an empty prefix.
  if (*got == 2 && head[0] == std::byte{'M'} && head[1] == std::byte{'Z'}) {
    host.program = platform::ProgramHost::wine;
    host.wine_prefix = platform::default_wine_prefix();
  }
  return host;
}

std::optional<std::string> build_ludusavi_config(const ToolConfigInput& input) {
  if (input.full == 0) return std::nullopt;
  // With one root inside the other, restored files would land in the tree they are read from.
  if (input.target_root && run_overlaps(input.source_root, *input.target_root)) return std::nullopt;
  ToolConfig config;
  CustomGame game;
  game.name = save_tool_game_name(input.game_key);
  for (const auto& member : input.members) {
    auto source = to_save_tool_path(input.source_root / member, input.host);
    if (!source) return std::nullopt;
    // Backup form and given redirects both list the members as files; only a target root without
    // given redirects makes redirects here. For root "/s" and member "a[1]", the file entry is
    // "/s/a[[]1[]]".
    if (!input.target_root || !input.redirects.empty()) {
      game.files.push_back(run_escape_glob(*source));
      continue;
    }
    auto target = to_save_tool_path(*input.target_root / member, input.host);
    if (!target) return std::nullopt;
    // Redirect ends are not glob-escaped: the same member stays "/s/a[1]". The game's file list
    // stays empty in this form.
    config.redirects.push_back(Redirect{"restore", *source, *target});
  }
  // Given redirects and a target root exclude each other. The given ones are copied as they are,
  // so their ends must already be in the tool's path form.
  if (!input.redirects.empty()) {
    if (input.target_root) return std::nullopt;
    for (const auto& redirect : input.redirects) config.redirects.push_back(Redirect{redirect.kind, redirect.source, redirect.target});
  }
  config.custom_games.push_back(std::move(game));
  config.backup.retention = Retention{input.full, input.differential};
  auto text = json::to_json_text(config, json::Style::compact);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::vector<std::string>> build_save_tool_command_line(const SaveToolRun& run) {
  auto path = to_save_tool_path(run.path, run.host);
  auto config = to_save_tool_path(run.config_folder, run.host);
  if (!path || !config) return std::nullopt;
  // A backup with folder "/w", path "/b" and game "ridod/gta6" gives: --config /w
  // --no-manifest-update backup --force --no-cloud-sync --format zip --api --path /b ridod/gta6.
  std::vector<std::string> args{"--config", *config, "--no-manifest-update"};
  switch (run.mode) {
    case SaveToolMode::backup:
      args.insert(args.end(), {"backup", "--force", "--no-cloud-sync", "--format", "zip"});
      break;
    case SaveToolMode::backups: args.emplace_back("backups"); break;
    // Differs from a real restore only by "--preview"; keep the two lists in step.
    case SaveToolMode::restore_preview:
      args.insert(args.end(), {"restore", "--force", "--no-cloud-sync", "--preview", "--backup", run.backup_id});
      break;
    case SaveToolMode::restore:
      args.insert(args.end(), {"restore", "--force", "--no-cloud-sync", "--backup", run.backup_id});
      break;
  }
  args.insert(args.end(), {"--api", "--path", *path, run.game_name});
  return args;
}

SaveToolResult<std::string> run_save_tool_process(const SaveToolHandle& tool, const SaveToolRun& run) {
  auto args = build_save_tool_command_line(run);
  if (!args) return fail(SaveToolError{SaveToolErrorKind::integrity, std::nullopt, "path without a tool form"});
  platform::BoundedRun bounded;
  bounded.host = run.host.program;
  bounded.arguments = std::move(*args);
  bounded.environment = run.environment;
  if (run.host.program == platform::ProgramHost::wine) {
    // A relative prefix would depend on the working directory. This also stops a Wine host whose
    // prefix was never set, as an empty path is not absolute.
    if (!run.host.wine_prefix.is_absolute())
      return fail(SaveToolError{SaveToolErrorKind::integrity, std::nullopt, "Wine prefix is not absolute"});
    // Added after the caller's own entries, from the same prefix that mapped the paths in the
    // arguments.
    bounded.environment.emplace_back("WINEPREFIX", run.host.wine_prefix.string());
  }
  bounded.time_limit = run.time_limit;
  auto result = platform::run_program_bounded(tool.exe_file, bounded);
  // Only a failed call ends here; how a started tool ended is told by the switch below.
  if (!result) return fail(SaveToolError{SaveToolErrorKind::io, result.error(), "save tool did not start"});
  switch (result->end) {
    case platform::RunEnd::exited:
      if (result->exit_code != 0)
        return fail(SaveToolError{SaveToolErrorKind::integrity, std::nullopt,
                                  "save tool exited with " + std::to_string(result->exit_code)});
      return std::move(result->output);
    case platform::RunEnd::output_too_large:
      return fail(SaveToolError{SaveToolErrorKind::integrity, std::nullopt, "save tool output over 8 MiB"});
    case platform::RunEnd::timed_out:
      // The run reports a timeout as an end, not as an error, so an IoError is made here to go
      // with the io kind.
      return fail(SaveToolError{SaveToolErrorKind::io, IoError::custom(IoErrorKind::timed_out, "save tool timed out"),
                                "save tool timed out"});
    // Leaves the switch for the return below it, which also closes the function for a value
    // outside the cases.
    case platform::RunEnd::signalled: break;
  }
  return fail(SaveToolError{SaveToolErrorKind::integrity, std::nullopt, "save tool ended by a signal"});
}

}  // namespace ridod::saves
