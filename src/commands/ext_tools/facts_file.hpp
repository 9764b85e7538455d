// The facts file a maker's tool reads about its game: tools/<id>/facts.json
// in the local data folder.
//
// The page reports what it knows of the game's installs (the folder, how
// it found it, region and channel, and whether each value was verified);
// the program adds what it checks itself (the Steam build number, the game
// mod's state) and merges the result with the file already there, so a
// value confirmed once is not lost when a later report cannot confirm it:
//
// - a verified value is stored with the time of this write ("ok");
// - verified but without a value: the previous value stays, marked
//   "stale" (nothing before: "unknown");
// - not verified: the previous fact stays as it was (the unverified value
//   is never stored).
//
// Installs are keyed by the program's root-path hash of their folder, so
// the same folder written differently is one install. The reported
// installs come first, then the previous file's others, at most 16; only
// the first reported install marked current stays current. A previous
// file of another game, or one that does not read back, is replaced whole.
// The file is only written for a tool that is installed, and always as a
// whole through a temporary file; one process-wide lock keeps two writes
// of facts files from interleaving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/tools_manifest.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::ext_tools {

// What the page reports (object by key, unknown keys skipped, a repeated
// key refused; or an array of the fields in order).
struct FieldInput {
  std::optional<std::string> value;
  std::optional<std::string> source;
  bool verified = false;
};
struct InstallInput {
  std::string dir;
  std::optional<std::string> dir_source;
  bool current = false;
  FieldInput region;
  FieldInput channel;
};
struct FactsInput {
  std::string game;
  std::vector<InstallInput> installs;
};
const json::RecordForm<FieldInput>& json_record(json::Tag<FieldInput>);
const json::RecordForm<InstallInput>& json_record(json::Tag<InstallInput>);
const json::RecordForm<FactsInput>& json_record(json::Tag<FactsInput>);

enum class FactState : std::uint8_t { ok, unknown, stale };
const json::EnumTable<FactState>& json_enum(json::Tag<FactState>);

struct Fact {
  std::optional<std::string> value;
  std::optional<std::string> source;
  std::optional<std::string> verified_at;
  FactState state = FactState::unknown;
  friend bool operator==(const Fact&, const Fact&) = default;
};
struct LocalizationFacts {
  Fact installed_language;
  Fact language;
  Fact chat_language;
  std::optional<Fact> patch_version;
  friend bool operator==(const LocalizationFacts&, const LocalizationFacts&) = default;
};
struct InstallFacts {
  std::string install_id;
  bool current = false;
  Fact region;
  Fact game_dir;
  Fact channel;
  Fact client_build;
  std::optional<LocalizationFacts> localization;
  friend bool operator==(const InstallFacts&, const InstallFacts&) = default;
};
// "active", "pending", "unsupportedBuild", "blocked"; the reason, when
// there is one, is a word of the game runtime's.
struct GameModFact {
  std::string state;
  std::optional<std::string> reason;
  friend bool operator==(const GameModFact&, const GameModFact&) = default;
};
struct FactsFile {
  std::optional<GameModFact> game_mod;
  std::uint32_t contract = 1;
  std::string written_at;
  std::string game;
  std::vector<InstallFacts> installs;
};
const json::RecordForm<Fact>& json_record(json::Tag<Fact>);
const json::RecordForm<LocalizationFacts>& json_record(json::Tag<LocalizationFacts>);
const json::RecordForm<InstallFacts>& json_record(json::Tag<InstallFacts>);
const json::RecordForm<GameModFact>& json_record(json::Tag<GameModFact>);
const json::RecordForm<FactsFile>& json_record(json::Tag<FactsFile>);

inline constexpr std::size_t max_fact_installs = 16;
inline constexpr std::string_view facts_write_failed_prefix = "写本机事实失败: ";
inline constexpr std::string_view game_mismatch_text = "游戏对不上";

enum class Verified : std::uint8_t { no, yes };
Fact build_fact(const std::optional<Fact>& previous, const std::optional<std::string>& value,
                const std::optional<std::string>& source, Verified verified, std::string_view written_at);

// The one lock every writer of a facts file holds, so two writes (of any
// tool, from any feature) never interleave.
std::mutex& facts_file_lock();

// tools/<id>/facts.json under the local data folder.
std::filesystem::path facts_file_path(const std::filesystem::path& local_folder, std::string_view tool_id);

// What the program checks itself while writing.
struct FactSources {
  // The Steam app manifest text of an install (game key, folder), if any.
  std::function<std::optional<std::string>(std::string_view game, std::string_view dir)> steam_app_manifest;
  // Localization facts of an install folder (the games that have them).
  std::function<std::optional<LocalizationFacts>(std::string_view game, std::string_view dir)> localization;
};

// Merges the report with the file at `target` and writes it; `game_mod`
// goes in as it is. The failure is "写本机事实失败: " and the reason.
Result<void, std::string> write_tool_facts(const std::filesystem::path& target, const FactsInput& facts,
                                           const std::optional<GameModFact>& game_mod, std::string_view written_at,
                                           const FactSources& sources);

// The game mod's state in an existing facts file, as the game runtime
// publishes the state of a root: written only when the file is of `game`,
// its first current install's folder is `root` (both normalized for the
// game, so D:/X/ and d:\x are one folder) and the state or the reason
// changed; then `gameMod` and `writtenAt` change and every other value is
// kept as read. A missing file stays missing; an unreadable one is left as
// it is and its failure returned. Holds the facts files' lock throughout.
Result<void, std::string> update_facts_game_mod(const std::filesystem::path& target, std::string_view game,
                                                std::string_view root, const GameModFact& fact,
                                                std::string_view written_at);

// Everything the facts command does once the entry is found.
struct ToolFactsHooks {
  // Whether the tool is installed with its executable present.
  std::function<bool(const content_rules::InstallInfo&)> installed;
  // The game runtime's state for the tool's game mod at the current
  // install; none: "pending" without a reason.
  std::function<std::optional<GameModFact>(const content_rules::GameMod&, const InstallInput& current)> game_mod;
  FactSources sources;
  // Now, as RFC 3339 UTC text in whole seconds ending in "Z".
  std::function<std::string()> now_text;
};
Result<void, std::string> collect_tool_facts(const content_rules::InstallInfo& install, const FactsInput& facts,
                                             const std::filesystem::path& target, const ToolFactsHooks& hooks);

}  // namespace ridod::ext_tools
