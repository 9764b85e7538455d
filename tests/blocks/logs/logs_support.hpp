// Small helpers of the logs block tests: log sources, run records written
// the way a managed launch leaves them, and install contexts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blocks/logs/log_collection.hpp"
#include "blocks/logs/run_records.hpp"
#include "blocks/logs/run_writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::logs::test {

using content_rules::LogRoot;
using content_rules::ReadMode;

inline constexpr std::string_view op_a = "0123456789abcdef0123456789ABCDEF";
inline constexpr std::string_view op_b = "fedcba9876543210fedcba9876543210";
inline const std::string host_log_name =
    "gta6-launch-00000000001700000000-0123456789abcdef0123456789abcdef.log";

inline LogSource source(std::string id, LogRoot root, std::string directory, std::vector<std::string> names,
                        std::uint8_t max_files = 4, std::uint32_t max_bytes = 65536, std::uint8_t max_depth = 0,
                        ReadMode mode = ReadMode::tail) {
  LogSource s;
  s.sourceId = std::move(id);
  s.rootId = root;
  s.relativeDirectory = std::move(directory);
  s.fileNames = std::move(names);
  s.maxFiles = max_files;
  s.maxBytes = max_bytes;
  s.maxDepth = max_depth;
  s.readMode = mode;
  return s;
}

inline Scope page_scope() {
  Scope scope;
  scope.account = 7;
  scope.game = "gta6";
  scope.install = "i1";
  return scope;
}

// A range over [start, end) of an existing log, with the file's identity.
inline LogRange range_of(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end) {
  auto opened = open_run_log_checked(path);
  EXPECT_TRUE(opened) << path;
  if (!opened) return {};
  return LogRange{opened->identity, start, end};
}

inline RunRecord run_record(std::string_view operation) {
  RunRecord record;
  record.operation = std::string(operation);
  record.game_sha256 = std::string(64, 'a');
  record.slot_key = std::string(64, 'b');
  record.started_at = payload::UtcTime{1700000000, 0};
  record.observed_at = payload::UtcTime{1700000300, 0};
  return record;
}

// A run record as the managed launch writes it for an install whose
// runtime root is `runtime_root` under the description of `digest`.
inline RunRecord install_run_record(std::string_view operation, const std::filesystem::path& runtime_root,
                                    std::string digest) {
  RunRecord record = run_record(operation);
  record.slot_key = hash_slot_root(runtime_root);
  record.game_sha256 = std::move(digest);
  return record;
}

inline std::string record_text(const RunRecord& record) {
  auto text = json::to_json_text(record, json::Style::compact);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// Writes the record and, when asked, "latest.json" naming it.
inline void write_run_record(const std::filesystem::path& data_folder, const Scope& scope, const RunRecord& record,
                             bool latest) {
  const auto folder = run_evidence_dir(data_folder, scope.account, scope.game, *scope.install);
  ridod::testing::write_bytes(folder / (record.operation + ".json"), record_text(record));
  if (latest) ridod::testing::write_bytes(folder / "latest.json", "\"" + record.operation + "\"");
}

inline LogInstallContext context_in(const std::filesystem::path& root) {
  LogInstallContext context;
  context.install_key = "gta6/i1";
  context.game_root = root / "game";
  context.local_app_data = root / "local";
  context.data_folder = root / "data";
  context.runtime_root = root / "runtime";
  context.description_digest = "digest";
  return context;
}

}  // namespace ridod::blocks::logs::test
