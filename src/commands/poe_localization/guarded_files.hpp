// Guarded file access: every file the localization library reads or
// writes, in a game folder or in the program's data folder, goes through
// these operations.
//
// What this unit promises:
// - A path that passes through a symbolic link anywhere on its chain is
//   refused with "路径含 reparse point" (the Linux form of a reparse point:
//   each item is examined with lstat, never followed). Missing items are
//   accepted, so the check also serves for files about to be created.
// - A relative text from data (a package, a plan, a ledger) is checked as
//   text before it is joined under a root: not empty, no NUL, ":" or "\",
//   no leading "/", no empty, "." or ".." component, no component ending
//   in a blank or a dot, none of < > " * ? |, and no reserved device stem
//   (CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first "."). The game
//   runs under Wine, so these stay text rules here. Failure: "路径不安全".
// - A whole-file read never holds more than the cap plus one byte: the
//   size is checked on the open file before a byte is read ("文件超过上限
//   或不是普通文件" for a folder, a link, a FIFO or device, or a file larger
//   than the cap; a file of exactly the cap is read), and a file that grows
//   during the read fails with "文件超过上限".
// - A write creates a new file (O_CREAT|O_EXCL, no link followed): an
//   existing file is never truncated, the call fails with the system's
//   text and the file stays as it was. The bytes are flushed to disk and
//   then the folder, so a crash after the call returns cannot lose the
//   file. A write that fails part way leaves the partial file; folders it
//   created stay. Nothing is rolled back here.
// - A write given `while_flushing` calls it once every byte is written
//   and before the flush starts, so the caller can read the file back while
//   the disk catches up; the call still returns only after the flush.
// - `read_file_capped_digested_no_reparse` reads as the whole-file read does
//   and hashes each block as it arrives (one pass over the bytes, not two);
//   `digest_file_capped_no_reparse` reads the same way but keeps no bytes,
//   only the size and the SHA-256 of what it read.
// - Failures are the plain texts above or the system error's display
//   text; nothing is retried.
// - `localization_sha256_hex_each` gives the digest of each byte run, in
//   the order given, computed on up to four threads at once (on the
//   calling thread alone when no thread can be started): the digests of a
//   package or a patch are independent of each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/poe_localization/localization_errors.hpp"
#include "games/poe_bundle/records.hpp"

namespace ridod::poe_localization {

using Bytes = poe_bundle::Bytes;
using ByteView = poe_bundle::ByteView;

// The cap every caller passes for the bundle index and game files.
inline constexpr std::uint64_t index_read_cap = 268'435'456;

LocResult<void> check_relative_path_text(std::string_view text);
LocResult<std::filesystem::path> join_checked_under_root(const std::filesystem::path& root, std::string_view text);
LocResult<void> reject_reparse_points_in_path(const std::filesystem::path& path);
LocResult<Bytes> read_file_capped_no_reparse(const std::filesystem::path& path, std::uint64_t cap);
LocResult<std::filesystem::path> canonicalize_no_reparse(const std::filesystem::path& path);
LocResult<void> write_file_no_reparse_synced(const std::filesystem::path& path, ByteView bytes);
LocResult<void> write_file_no_reparse_synced(const std::filesystem::path& path, ByteView bytes,
                                             const std::function<void()>& while_flushing);

struct DigestedBytes {
  Bytes bytes;
  std::string sha256;
};
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};
LocResult<DigestedBytes> read_file_capped_digested_no_reparse(const std::filesystem::path& path, std::uint64_t cap);
LocResult<FileDigest> digest_file_capped_no_reparse(const std::filesystem::path& path, std::uint64_t cap);
std::string localization_sha256_hex(ByteView bytes);
std::vector<std::string> localization_sha256_hex_each(std::span<const ByteView> parts);

// Whether anything exists at the path (its metadata, links not followed,
// can be read); a failed query counts as absent.
bool path_entry_exists(const std::filesystem::path& path);

}  // namespace ridod::poe_localization
