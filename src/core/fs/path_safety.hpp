// Checks that keep file work on the paths it was meant for: no symbolic
// link anywhere on the way (the Windows system's links, junctions and other
// reparse points), relative names from manifests and arguments joined onto
// a root only when they are plain, folder chains made of plain folders, and
// reads confined to a root.
//
// The checks look at the file system as it is at the moment of the call and
// lock nothing; `open_file_under_root` closes that gap for reads by checking
// the final path of the handle it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"

namespace ridod::fs {

namespace stdfs = std::filesystem;

inline constexpr std::string_view link_refused_text = "路径含链接或 reparse point";
inline constexpr std::string_view unsafe_path_text = "路径不安全";
inline constexpr std::string_view windows_alias_text = "路径包含 Windows 别名";
inline constexpr std::string_view not_plain_directory_text = "路径不是普通目录";
inline constexpr std::string_view untrusted_backup_path_text = "untrusted backup path";

// The identity of a folder or file: device and inode.
using DirectoryIdentity = platform::FileIdentity;

// Fails with "路径含链接或 reparse point" when the path or any of its
// ancestors (up to the root, or to the first component of a relative path)
// is a link. Missing components pass; any other metadata failure is
// returned with its code and class.
Result<void, RuntimeStatus> refuse_link_or_reparse_path(const stdfs::path& path);
// Whether a failure of refuse_link_or_reparse_path is its link refusal
// (a link on the way), not a metadata read that failed.
bool is_link_refusal(const RuntimeStatus& status);

enum class PathChainState {
  complete,    // every entry from the outermost down exists as a plain folder
  incomplete,  // some entries are missing, none is anything but a plain folder
  unsafe,      // a file, a link or an unreadable entry on the chain
};

// Walks the path's chain from the outermost folder down to the path itself.
PathChainState check_path_chain_plain_dirs(const stdfs::path& path);

// True when the text is a plain "/"-separated relative path: not empty, at
// most 260 characters, no leading "/", no empty, "." or ".." segment, and
// no backslash, colon, "{", "}", control character (below 32, or 127 to
// 159).
bool is_safe_relative_path(std::string_view text);

// The relative text joined onto the absolute root, after the safety rules
// above ("路径不安全") and the Windows name rules ("路径包含 Windows 别名":
// a segment ending in a blank or a dot, one of < > " * ? |, or a reserved
// device stem CON, PRN, AUX, NUL, COM1-9, LPT1-9), and the link refusal
// on the joined path.
Result<stdfs::path, RuntimeStatus> join_checked_relative_path(const stdfs::path& root,
                                                              std::string_view relative);

// The identity of a plain folder; "路径不是普通目录" for anything else.
Result<DirectoryIdentity, RuntimeStatus> read_directory_identity(const stdfs::path& path);

// The metadata (links not followed) of a path that passed the link
// refusal; a refusal is an I/O error (with its code, or "untrusted backup
// path" of kind invalid data).
Result<platform::FileStatus, IoError> stat_trusted_backup_path(const stdfs::path& path);

// True when the path lies strictly below the root, every remaining
// component is a plain name and every folder between the root and the path
// is a plain folder. The path itself is not examined.
bool is_plain_path_under_root(const stdfs::path& root, const stdfs::path& path);

struct FileUnderRoot {
  platform::File file;
  std::uint64_t size = 0;
};

// Opens a plain file below the root for reading. The handle's final path
// must equal the canonical root followed by the remaining components, which
// catches a link anywhere between the root and the file and a file swapped
// between the checks. Failures of these rules are I/O errors of kind
// invalid input.
Result<FileUnderRoot, IoError> open_file_under_root(const stdfs::path& root, const stdfs::path& path);

// A link refusal or another check's status as an I/O error: the system
// error with the status's code when it carries one, otherwise an error of
// `kind` with the status's message.
IoError status_as_io_error(const RuntimeStatus& status, IoErrorKind kind);

}  // namespace ridod::fs
