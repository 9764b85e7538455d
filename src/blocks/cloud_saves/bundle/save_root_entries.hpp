// The files below a game's save roots with their facts, as one step: the
// launch check asks it for the newest local save, and any caller that
// needs "what is in the save folder now" asks it rather than walking the
// folders itself.
//
// What the unit promises:
// - Each root is walked without following links: a link or any other
//   special entry below a root is passed over, never entered or listed.
// - A root that does not exist (or whose parent chain is not made yet)
//   holds no entries; that is not a failure.
// - A root whose chain of folders holds a link, a file or anything but a
//   plain folder is `invalid`; a folder or entry that cannot be read is
//   `io` with the system's error. Both carry the task code "failed".
// - The answer is indexed by "<root key>/<relative path>" ("/"-separated
//   raw names), so it is sorted by root key, then by path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"
#include "core/base/io_error.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::cloud_bundle {

struct SaveRootEntry {
  std::string root_key;
  std::string relative;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  friend bool operator==(const SaveRootEntry&, const SaveRootEntry&) = default;
};

using SaveRootEntries = std::map<std::string, SaveRootEntry>;

enum class SaveRootEntriesFault : std::uint8_t { invalid, io };

struct SaveRootEntriesError {
  SaveRootEntriesFault fault = SaveRootEntriesFault::invalid;
  payload::TaskError code = payload::TaskError::failed;
  std::string detail;
  std::optional<IoError> io;
};

Result<SaveRootEntries, SaveRootEntriesError> collect_save_root_entries(const std::vector<saves::SaveTarget>& roots);
Result<SaveRootEntries, SaveRootEntriesError> collect_save_root_entries(const saves::SaveTarget& root);

// The latest modification time among the entries; none without entries.
std::optional<std::chrono::system_clock::time_point> newest_save_root_entry(const SaveRootEntries& entries);

}  // namespace ridod::cloud_bundle
