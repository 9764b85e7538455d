// The save tool's answers as the program reads them: the report of a
// "backup" or "restore" run and the listing of stored backups, one JSON
// value printed with "--api". The readers skip every key they do not know
// (later tool versions add keys); a key they know may occur once.
//
// The judges accept a report only when it describes exactly the expected
// files of the one custom game, each processed at its expected size,
// neither failed nor ignored, without error, and redirected exactly as
// expected; and a listing only when its names have the tool's backup name
// form ("backup-YYYYMMDDThhmmssZ.zip", or "-diff.zip" for a differential
// one) and do not repeat. Any refusal is `integrity`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "saves/tool/save_tool_install.hpp"

namespace ridod::saves {

inline constexpr std::uint64_t save_tool_answer_cap = 8388608;

struct ReportFile {
  bool failed = false;
  bool ignored = false;
  std::optional<json::Value> error;
  std::uint64_t bytes = 0;
  std::optional<std::string> original_path;
  std::optional<std::string> redirected_path;
};
const json::RecordForm<ReportFile>& json_record(json::Tag<ReportFile>);

struct Operative {
  std::string decision;
  std::map<std::string, json::Value> registry;
  std::map<std::string, ReportFile> files;
};
const json::RecordForm<Operative>& json_record(json::Tag<Operative>);

struct StoredBackup {
  std::string name;
};
const json::RecordForm<StoredBackup>& json_record(json::Tag<StoredBackup>);

struct Stored {
  std::vector<StoredBackup> backups;
};
const json::RecordForm<Stored>& json_record(json::Tag<Stored>);

// One file the report must name: its size and, for a restore, the path
// the tool reports as the original one.
struct ExpectedToolFile {
  std::uint64_t bytes = 0;
  std::optional<std::string> original_path;
};
using ExpectedToolFiles = std::map<std::string, ExpectedToolFile>;

SaveToolResult<void> check_save_tool_backup_report(std::string_view answer, std::string_view game_name,
                                                   const ExpectedToolFiles& expected);

// The listed backup names, in the tool's order.
SaveToolResult<std::vector<std::string>> read_save_tool_backup_listing(std::string_view answer,
                                                                       std::string_view game_name);

// "backup-" + 8 digits + "T" + 6 digits + "Z" + ".zip" or "-diff.zip".
bool is_save_tool_backup_name(std::string_view name);

// Exactly one backup, and a full one; its name.
SaveToolResult<std::string> single_full_backup(const std::vector<std::string>& names);

}  // namespace ridod::saves
