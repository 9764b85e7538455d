// The measurement of save folders. A walk turns a save folder into a
// `Tree`: every sub-folder and, for each file, its size and SHA-256, with
// "/"-separated relative paths. Two trees are equal exactly when the
// folders hold the same names and bytes, so a copy is proved by walking it
// again and comparing.
//
// What the walk promises:
// - No link is ever followed: every folder's chain is checked before it is
//   listed, an entry that is a link makes the whole tree `integrity`, and
//   so do a name that is not valid Unicode or not portable and two
//   relative paths that differ only in letter case. Only the name rules of
//   the mode (transient names, non-save names, the current version of a
//   GTA6 slot) skip entries, silently.
// - A missing folder is absent; an existing empty folder is an empty
//   tree. A folder listed and gone (or replaced) before it is walked is
//   `changed`, and so is a file whose size or time changed while it was
//   hashed.
// - Modes 3 and 4 list at most 16384 entries (the slot scans of mode 3
//   spend the same budget); one more is `integrity`.
// - A file with more than one hard link is `integrity`, except a numbered
//   blob inside a GTA6 slot's generation folder (blob sets share blobs
//   between generations by hard links).
// - `materialize_save_root_trees` copies measured trees into a new folder,
//   each file created new and compared with its measured digest, flushes
//   every copied file to disk once all are written (each file's write-back
//   is started as it is closed), then walks the copy back and requires the
//   same trees; what it created stays when it fails (removing it is the
//   caller's job). A scratch copy (`CopyDurability::scratch`, one its
//   caller removes before anything relies on it surviving a power cut)
//   is proved alike but not flushed. The copy goes by the destination's
//   parent held open from the top down once its way is checked: the new
//   folder, its folders and its files are made one name at a time below
//   the folder already open, each file only where nothing is and never
//   through a link, so a folder on the way swapped for a link meanwhile
//   redirects no file; the read-back then meets the link and fails.
// - `adopt_save_root_trees` takes a folder the caller owns and will not
//   use again (an unpacked snapshot) as the new folder: on one volume it
//   is moved there, its files flushed to disk, and the moved folder walked
//   and required to hold exactly the expected trees, so nothing is copied;
//   across volumes (or where the move is refused as such) it is copied as
//   `materialize_save_root_trees` copies, each copy given its source's
//   last-write time as a move would have kept it (a restore's unpacked
//   snapshot carries the recorded Steam times, and Steam compares them).
//   Either way the new folder is proved the same way, and what it holds
//   stays when it fails. The move goes by the two parent folders held open
//   from the top of the file system down, links refused on the way
//   (held_folder.hpp), so it lands where the check looked even when a
//   folder on either path is swapped for a link in between.
// - A copy keeps the holes of a sparse file where the new folder's volume
//   keeps holes: only the parts the source holds data in are written (the
//   source asked with SEEK_DATA and SEEK_HOLE), the zeros of a hole are
//   skipped and the length set at the end, so a 200 MiB file that takes
//   24 KiB takes about that again. Where the volume writes holes out (exFAT,
//   FAT), the whole size of every file is counted against the room there
//   before the first file is made, and a copy that cannot fit fails as a
//   full disk with nothing copied.
// - A walk hashes its files, and a copy copies them, on the calling
//   thread and up to seven helpers, and a copy flushes them on up to
//   three (the disk bounds those); the failure returned is the one a
//   serial walk or copy would have met first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::platform {
class File;
}

namespace ridod::saves {

struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};
const json::RecordForm<FileDigest>& json_record(json::Tag<FileDigest>);

struct Tree {
  std::set<std::string> directories;
  std::map<std::string, FileDigest> files;
  friend bool operator==(const Tree&, const Tree&) = default;
};
const json::RecordForm<Tree>& json_record(json::Tag<Tree>);

// The compact JSON text of a tree ({"directories":[...],"files":{...}});
// fails only for a path that is not valid Unicode.
Result<std::string, json::Error> write_tree_text(const Tree& tree);

enum class TreeErrorKind : std::uint8_t { integrity, changed, io };

struct TreeError {
  TreeErrorKind kind = TreeErrorKind::integrity;
  std::optional<IoError> io;
  std::string detail;
};

template <class T>
using TreeResult = Result<T, TreeError>;

// 0: everything. 1: transient names skipped. 2: and GTA6 slot folders
// recognised. 3: slots, non-save names skipped, 16384 entries at most.
// 4: non-save names skipped, 16384 entries at most, no slots.
enum class SaveWalkMode : std::uint8_t { all = 0, transient_skipped = 1, gta6_slots = 2, gta6_saves = 3, bounded = 4 };

inline constexpr std::uint64_t save_walk_budget = 16384;

// The file's size and SHA-256, read once through a link-refusing open in
// 64 KiB blocks; with `copy_to` every block is also written there.
TreeResult<FileDigest> hash_save_file(const std::filesystem::path& root, const std::string& relative,
                                      SaveWalkMode mode, class SaveFileSink* copy_to = nullptr);

class SaveFileSink {
public:
  virtual ~SaveFileSink() = default;
  // Once the source is open and checked, before its first byte: the open
  // source and its size, for a sink that asks where its data lies.
  virtual Result<void, IoError> begin(const platform::File& source, std::uint64_t size) {
    (void)source;
    (void)size;
    return ok;
  }
  virtual Result<void, IoError> write(std::string_view bytes) = 0;
  // Once the whole source was read and proved unchanged: its last-write
  // time, for a sink that keeps it.
  virtual Result<void, IoError> finish(std::chrono::system_clock::time_point source_modified) {
    (void)source_modified;
    return ok;
  }
};

TreeResult<std::optional<Tree>> collect_save_tree_entries(const std::filesystem::path& folder, SaveWalkMode mode);

// A save target as callers hand it in: a key (one portable segment) and
// its folder.
struct SaveTarget {
  std::string key;
  std::filesystem::path folder;
};

using RootTreeMap = std::map<std::string, std::optional<Tree>>;

// Each target walked in mode 3 when its folder is named exactly "saves",
// else mode 4; the first failure ends the collection.
TreeResult<RootTreeMap> collect_save_root_trees(const std::vector<SaveTarget>& targets);

// Every file below the targets' folders with its last-write time: plain
// folders are walked, links and other special entries passed over, a
// missing folder holds nothing; a folder on the way that is a link is
// `integrity`. Relative paths are "/"-separated raw names.
struct SaveSetFile {
  std::string key;
  std::string relative;
  std::chrono::system_clock::time_point modified;
};
TreeResult<std::vector<SaveSetFile>> list_save_set_files(const std::vector<SaveTarget>& targets);

// The Steam times of a save set of exactly one member (else `integrity`):
// each file's relative path, valid Unicode (else `integrity`), "\" turned
// into "/" and lowercased, with its last-write time in whole seconds since
// the Unix epoch (0 before it). Two files with one lowered path are
// `integrity`.
using SteamTimes = std::map<std::string, std::uint64_t>;
TreeResult<SteamTimes> collect_steam_times(const std::vector<SaveTarget>& targets);

// Sets the recorded times on the files of `folder` whose lowered paths
// name one, as a restore does.
TreeResult<void> apply_steam_times(const std::filesystem::path& folder, const SteamTimes& times);

// Whether a copy's files are flushed to disk before it is proved.
enum class CopyDurability : std::uint8_t { flushed, scratch };

// Copies `source_base`/key/... into the new folder `destination` as the
// expected trees say, then proves the copy by walking it back.
TreeResult<void> materialize_save_root_trees(const RootTreeMap& expected, const std::filesystem::path& source_base,
                                             const std::filesystem::path& destination,
                                             CopyDurability durability = CopyDurability::flushed);
// Makes `destination` (which must not exist) hold `source`/key/... as
// the expected trees say, moving `source` itself when it can (see above).
// Both paths are absolute. `crash_adopt_held` is reached once both parent
// folders are held, just before the move; `crash_copy_file` in any copy
// once a file's folder is open, just before the file is created.
inline constexpr std::string_view crash_adopt_held = "save-adopt.held";
inline constexpr std::string_view crash_copy_file = "save-copy.file";
TreeResult<void> adopt_save_root_trees(const RootTreeMap& expected, const std::filesystem::path& source,
                                       const std::filesystem::path& destination);
// The same with each key's source folder named (live save folders).
TreeResult<void> materialize_save_root_trees(const RootTreeMap& expected,
                                             const std::map<std::string, std::filesystem::path>& sources,
                                             const std::filesystem::path& destination,
                                             CopyDurability durability = CopyDurability::flushed);

}  // namespace ridod::saves
