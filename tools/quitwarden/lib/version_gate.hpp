// The version rule for copies that do not answer the quit pipe: only a
// program whose file version is at most 2.9.3.0 may be ended without being
// asked. The version is read from the program's version note.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/base/result.hpp"
#include "platform/fs.hpp"
#include "quitwarden/pipe/guard_error.hpp"

namespace ridod::quitwarden {

using FileVersion = std::array<std::uint16_t, 4>;

inline constexpr FileVersion last_version_without_quit_pipe = {2, 9, 3, 0};

// The four-part version from the version note of an ELF program, or
// nothing when the file is no readable little-endian 64-bit ELF file or
// carries no well-formed note.
std::optional<FileVersion> read_file_version(const std::filesystem::path& path);
std::optional<FileVersion> read_file_version(platform::File& file);

enum class VersionGate { newer, not_newer };

// Compared number by number with 2.9.3.0. An unreadable version, a missing
// note or a relative path is GuardError::request.
Result<VersionGate, GuardError> check_file_version_gate(const std::filesystem::path& path);
Result<VersionGate, GuardError> check_file_version_gate(platform::File& file);

}  // namespace ridod::quitwarden
