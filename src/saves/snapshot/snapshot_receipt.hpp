// The receipt "snapshot.json" of a committed save snapshot.
//
// What the unit promises:
// - Written as one compact JSON object, keys in the order reason,
//   createdAt, backupId, archiveSha256, contentSha256, liveAutomatic
//   (only when true), steamTimes (only when present), tree; backupId and
//   archiveSha256 are null together, exactly when the tree holds no file;
//   contentSha256 is the SHA-256 of the compact text of the tree.
// - Written first as "snapshot.pending" (durably) and then moved over
//   "snapshot.json" in one rename, so a crash never leaves a half receipt
//   under the listed name; crash point "snapshot.receipt-pending".
// - Read strictly: at most 8 MiB, exactly the eight keys, every invariant
//   above rechecked; a receipt that breaks one is no snapshot. The word
//   "post-exit-local-only" is read as "automatic" and never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "saves/store/save_error.hpp"
#include "saves/store/save_tree.hpp"

namespace ridod::saves {

inline constexpr std::uint64_t receipt_cap = 8388608;
inline constexpr std::string_view receipt_name = "snapshot.json";
inline constexpr std::string_view pending_receipt_name = "snapshot.pending";
inline constexpr std::string_view crash_receipt_pending = "snapshot.receipt-pending";

enum class Reason : std::uint8_t {
  manual = 0,
  pre_restore = 1,
  post_exit = 2,
  post_exit_after_crash = 3,
  automatic = 4,
  cloud = 5,
};
std::string_view reason_word(Reason reason);
std::optional<Reason> parse_reason_word(std::string_view word);
bool is_automatic_reason(Reason reason);

struct Receipt {
  Reason reason = Reason::manual;
  std::string created_at;
  std::optional<std::string> backup_id;
  std::optional<std::string> archive_sha256;
  std::string content_sha256;
  bool live_automatic = false;
  std::optional<std::map<std::string, std::uint64_t>> steam_times;
  RootTreeMap tree;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The SHA-256 of the compact JSON text of the tree map.
SaveResult<std::string> content_digest_of(const RootTreeMap& tree);
std::size_t file_count_of(const RootTreeMap& tree);

SaveResult<std::string> write_receipt_text(const Receipt& receipt);
SaveResult<Receipt> parse_receipt_text(std::string_view text);

SaveResult<void> write_local_save_snapshot_record(const std::filesystem::path& snapshot_folder, const Receipt& receipt);
// None for a missing, unreadable or invalid receipt.
std::optional<Receipt> read_snapshot_record(const std::filesystem::path& snapshot_folder);

// "source.json" of a frozen pending backup: the trees of the copied save
// roots, the Steam times collected with the copy (null when none) and the
// copy step's live-automatic flag. Written once, in the key order tree,
// steamTimes, liveAutomatic, by the one writer of the file (a flushed
// temporary moved to its name without replacing: an existing file fails
// with `io` and stays, a crash leaves no file or a whole one); at most
// 8 MiB either way.
inline constexpr std::string_view frozen_source_name = "source.json";

struct FrozenSource {
  RootTreeMap tree;
  std::optional<std::map<std::string, std::uint64_t>> steam_times;
  bool live_automatic = false;
  friend bool operator==(const FrozenSource&, const FrozenSource&) = default;
};
const json::RecordForm<FrozenSource>& json_record(json::Tag<FrozenSource>);

json::JsonResult<FrozenSource> read_frozen_source(std::string_view text);
SaveResult<void> write_backup_source_file(const std::filesystem::path& frozen_folder, const FrozenSource& source);
// A missing, oversized or unreadable "source.json" is `integrity`.
SaveResult<FrozenSource> read_backup_source_file(const std::filesystem::path& frozen_folder);

}  // namespace ridod::saves
