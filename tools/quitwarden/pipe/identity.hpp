// Which process a quit request is meant for: its normalised image path,
// creation time and id. Both programs build the path by the same rule, so
// the identity a client sends and the one a listener holds compare equal
// for the same process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "quitwarden/pipe/guard_error.hpp"

namespace ridod::quitwarden {

inline constexpr std::size_t max_path_units = 32767;

struct ProcessIdentity {
  std::u16string path;             // normalised image path, 1 to 32767 units
  // The creation identity (platform::creation_identity): start ticks and
  // boot id, never a wall-clock time, so both programs compute the same
  // value however the clock has been set meanwhile.
  std::uint64_t creation_time = 0;
  std::uint32_t pid = 0;
};

// Paths are compared exactly: the file system tells letter cases apart.
bool same_process_identity(const ProcessIdentity& a, const ProcessIdentity& b) noexcept;

// The canonical absolute path with every link resolved. A path that does
// not exist (yet) is resolved by making its parent canonical, by the same
// rule, and joining the file name. Fails with `target_path`.
Result<std::filesystem::path, GuardError> canonicalize_lenient(const std::filesystem::path& path);

// The canonical path of an executable as UTF-16 units. Fails with
// `target_path` when the path is not absolute, holds a NUL, cannot be made
// canonical, is not valid UTF-8, or its result is empty or longer than
// 32767 units.
Result<std::u16string, GuardError> normalize_exe_path(const std::filesystem::path& path);

// Strict conversions between UTF-8 and UTF-16; nothing for ill-formed text.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// The identity of a running process, or nothing when it cannot be read.
std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid);
std::optional<ProcessIdentity> read_current_process_identity();

}  // namespace ridod::quitwarden
