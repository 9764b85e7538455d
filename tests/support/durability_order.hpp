// The order of flushes and moves a durable writer must keep, checked on
// what the file layer's recording seam noted (platform::ScopedFsRecorder).
//
// What it promises: `durability_order_faults` names every move in the
// record that a power cut could undo or tear, and nothing else. A move is
// sound when
// - what it moves reached the disk before it: a flush of the moved file
//   (or, for a moved folder, of that folder) earlier in the record, under
//   the name it had then (a file moved twice keeps the flush it got under
//   its temporary name), or a flush of the whole volume earlier; otherwise
//   the new name can come back
//   from a power cut naming an empty or partial file;
// - the folder that now holds the name was flushed after it: a flush of the
//   target's parent folder later in the record, or of the whole volume;
//   otherwise the move itself can be lost, and the writer has reported a
//   write the disk does not keep.
// Paths are compared after lexical normalization, as the caller named them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace ridod::testing {

inline std::string describe_fs_event(const platform::FsEvent& event) {
  switch (event.kind) {
    case platform::FsEventKind::flush_file: return "flush_file " + event.path.string();
    case platform::FsEventKind::flush_folder: return "flush_folder " + event.path.string();
    case platform::FsEventKind::flush_volume: return "flush_volume " + event.path.string();
    case platform::FsEventKind::rename: return "rename " + event.path.string() + " -> " + event.to.string();
  }
  return "?";
}

inline std::string describe_fs_events(const std::vector<platform::FsEvent>& events) {
  std::string out;
  for (const auto& event : events) out += "  " + describe_fs_event(event) + "\n";
  return out;
}

inline std::size_t count_renames(const std::vector<platform::FsEvent>& events) {
  std::size_t n = 0;
  for (const auto& event : events) n += event.kind == platform::FsEventKind::rename ? 1 : 0;
  return n;
}

// One text per fault: which move, and which flush it lacks.
inline std::vector<std::string> durability_order_faults(const std::vector<platform::FsEvent>& events) {
  using platform::FsEventKind;
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() == b.lexically_normal();
  };
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& move = events[i];
    if (move.kind != FsEventKind::rename) continue;
    // A file keeps its flush across the moves that brought it here: one
    // written under a temporary name, flushed, moved into place and later
    // moved again (a journal retired) was flushed before each move.
    bool flushed_before = false;
    std::filesystem::path traced = move.path;
    for (std::size_t j = i; j-- > 0 && !flushed_before;) {
      const auto& e = events[j];
      if (e.kind == FsEventKind::rename && same(e.to, traced)) {
        traced = e.path;
        continue;
      }
      flushed_before = e.kind == FsEventKind::flush_volume ||
                       ((e.kind == FsEventKind::flush_file || e.kind == FsEventKind::flush_folder) &&
                        same(e.path, traced));
    }
    auto folder = move.to.parent_path();
    if (folder.empty()) folder = ".";
    bool folder_after = false;
    for (std::size_t j = i + 1; j < events.size() && !folder_after; ++j) {
      const auto& e = events[j];
      folder_after = e.kind == FsEventKind::flush_volume ||
                     (e.kind == FsEventKind::flush_folder && same(e.path, folder));
    }
    if (!flushed_before) faults.push_back(describe_fs_event(move) + ": the moved file was not flushed before");
    if (!folder_after) faults.push_back(describe_fs_event(move) + ": " + folder.string() + " was not flushed after");
  }
  return faults;
}

// The assertion every row makes: the writer moved at least once (a row
// that moves nothing proves nothing) and every move kept the order.
inline void expect_durable_order(const std::vector<platform::FsEvent>& events) {
  EXPECT_GE(count_renames(events), 1u) << "no move recorded:\n" << describe_fs_events(events);
  const auto faults = durability_order_faults(events);
  for (const auto& fault : faults) ADD_FAILURE() << fault;
  if (!faults.empty()) ADD_FAILURE() << "record:\n" << describe_fs_events(events);
}

}  // namespace ridod::testing
