// The version note that the build embeds in each program: an ELF note in
// the section ".note.ridod.version", owner "Ridod", type 1, whose
// descriptor is the four-part file version as four little-endian 16-bit
// numbers (major, minor, patch, build). It stands in for the file version
// resource that the Windows system keeps in an executable.
#pragma once

#include <cstdint>
#include <string_view>

namespace ridod::quitwarden {

inline constexpr std::string_view version_note_owner = "Ridod";  // namesz 6 with the NUL
inline constexpr std::uint32_t version_note_type = 1;
inline constexpr std::uint32_t version_note_desc_size = 8;

}  // namespace ridod::quitwarden
