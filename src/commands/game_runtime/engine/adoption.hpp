// Rebuilding the install ledger's records of a runtime placement from its
// marker, for a game folder whose marker survived while the ledger lost
// its records (a ledger replaced or lost).
//
// What this unit promises:
// - Only what is still what the marker (or the profile) says is adopted:
//   a runtime file or allow-list file that differs is left out and the
//   answer is false; files that are missing are recorded as created.
// - A file some record already names (any key) is never recorded twice.
// - The records are made in memory; the caller saves them with its own
//   changes, or discards them by failing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/game_runtime/engine/marker.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_engine {

// True when an entry has exactly this key, a root equal for the game and
// this file path.
bool ledger_records_file_for_root(const ledger::Ledger& ledger, std::string_view key, std::string_view root,
                                  const std::filesystem::path& file);
void record_created_dir_in_ledger(ledger::Ledger& ledger, std::string_view key, std::string_view root,
                                  const std::filesystem::path& folder);
// Makes sure one entry records the file (an entry whose backup is gone is
// dropped first) and refreshes its written state.
void prune_missing_ledger_entries(ledger::Ledger& ledger, std::string_view key, std::string_view root,
                                  const std::filesystem::path& file);

Result<bool, RuntimeStatus> adopt_marker_into_ledger(ledger::Ledger& ledger, std::string_view key,
                                                     const std::filesystem::path& root, std::string_view base,
                                                     const Marker& marker,
                                                     const std::optional<content_rules::RuntimeProfile>& profile);

}  // namespace ridod::runtime_engine
