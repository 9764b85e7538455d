/*
 * Reads a four-part version from a note inside a 64-bit little-endian ELF file and compares it
 * with the last version that had no quit pipe. The header leads to the program and section tables,
 * these give a list of note areas, and the first area holding the expected note supplies the
 * version. Every read goes through read_at, which bounds the size and treats a short read as a
 * failure. The readers answer damaged or unsuitable files with an empty result, which the gate
 * turns into a request error.
 */
#include "quitwarden/lib/version_gate.hpp"

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "quitwarden/version/version_note_format.hpp"

namespace ridod::quitwarden {
namespace {

constexpr std::uint32_t pt_note = 4;
constexpr std::uint32_t sht_note = 7;
// 1 MiB for one note area. read_at allows four times that, 4194304 bytes, which just holds a full
// section table of 65535 entries of 64 bytes, or 4194240.
constexpr std::uint64_t max_note_area = 1 << 20;

// Builds the number byte by byte, so neither the alignment of the offset nor the byte order of the
// host matters. There is no bounds check: callers must make sure that offset plus the size of T
// lies within the bytes.
template <class T>
T get_le(const std::vector<char>& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return static_cast<T>(value);
}

std::optional<std::vector<char>> read_at(platform::File& in, std::uint64_t offset, std::uint64_t size) {
  // Checked before the buffer is allocated, because the size comes from the file.
  if (size > max_note_area * 4) return std::nullopt;
  std::vector<char> bytes(size);
  if (!in.seek(offset)) return std::nullopt;
  const auto got = in.read_full(std::as_writable_bytes(std::span(bytes)));
  if (!got || *got != size) return std::nullopt;
  return bytes;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  // Rounds up to a multiple, so 6 with alignment 4 gives 9 / 4 * 4 = 8. The alignment must not be
  // zero.
  return (value + alignment - 1) / alignment * alignment;
}

// The version from one area of notes, each header followed by its name and
// descriptor, each padded to the area's alignment.
std::optional<FileVersion> version_in_notes(const std::vector<char>& area, std::uint64_t alignment) {
  // Anything but 8 becomes 4, including the 0 or 1 a file may state, which also keeps align_up
  // from dividing by zero.
  if (alignment != 8) alignment = 4;
  std::uint64_t pos = 0;
  while (pos + 12 <= area.size()) {
    const auto name_size = get_le<std::uint32_t>(area, pos);
    const auto desc_size = get_le<std::uint32_t>(area, pos + 4);
    const auto type = get_le<std::uint32_t>(area, pos + 8);
    const std::uint64_t name_at = pos + 12;
    // With alignment 4, a note at 0 with a 6-byte name and an 8-byte descriptor has its descriptor
    // at 12 + 8 = 20 and the next note at 28.
    const std::uint64_t desc_at = name_at + align_up(name_size, alignment);
    const std::uint64_t next = desc_at + align_up(desc_size, alignment);
    // The sizes are 32-bit and the sums 64-bit, so nothing wraps. One note that overruns the area
    // ends the search in it, as the position of the next can no longer be relied on.
    if (desc_at > area.size() || next > area.size() || name_at + name_size > area.size()) return std::nullopt;
    const std::string_view name(area.data() + name_at, name_size);
    // The stored name size counts its terminating zero, hence the added 1 and the check of the
    // last character.
    if (type == version_note_type && name_size == version_note_owner.size() + 1 &&
        name.substr(0, version_note_owner.size()) == version_note_owner && name.back() == '\0') {
      if (desc_size != version_note_desc_size) return std::nullopt;
      FileVersion version{};
      // Four little-endian 16-bit numbers, most significant part first: the bytes 02 00 0a 00 00
      // 00 00 00 mean 2.10.0.0.
      for (std::size_t i = 0; i < 4; ++i) version[i] = get_le<std::uint16_t>(area, desc_at + 2 * i);
      return version;
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileVersion> read_file_version(const std::filesystem::path& path) {
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  if (!file) return std::nullopt;
  return read_file_version(*file);
}

std::optional<FileVersion> read_file_version(platform::File& in) {
  const auto header = read_at(in, 0, 64);
  if (!header || std::memcmp(header->data(), "\x7f" "ELF", 4) != 0) return std::nullopt;
  if ((*header)[4] != 2 || (*header)[5] != 1) return std::nullopt;  // 64-bit, little-endian

  struct Area {
    std::uint64_t offset, size, alignment;
  };
  std::vector<Area> areas;
  // Program headers: the note segments that the loader maps.
  const auto ph_offset = get_le<std::uint64_t>(*header, 32);
  const auto ph_size = get_le<std::uint16_t>(*header, 54);
  const auto ph_count = get_le<std::uint16_t>(*header, 56);
  // The counts are 16-bit fields, so a table is never longer than 65535 entries.
  if (ph_count > 0 && ph_size >= 56) {
    // A table that cannot be read adds no areas and is no error, so the section headers still get
    // their turn.
    if (const auto table = read_at(in, ph_offset, std::uint64_t{ph_size} * ph_count)) {
      for (std::uint64_t i = 0; i < ph_count; ++i) {
        const std::uint64_t at = i * ph_size;
        if (get_le<std::uint32_t>(*table, at) != pt_note) continue;
        // File offset, size in the file and alignment of the segment. The last field ends at byte
        // 56 of the entry, which is why smaller entries are refused above.
        areas.push_back({get_le<std::uint64_t>(*table, at + 8), get_le<std::uint64_t>(*table, at + 32),
                         get_le<std::uint64_t>(*table, at + 48)});
      }
    }
  }
  // Section headers: note sections outside any note segment.
  const auto sh_offset = get_le<std::uint64_t>(*header, 40);
  const auto sh_size = get_le<std::uint16_t>(*header, 58);
  const auto sh_count = get_le<std::uint16_t>(*header, 60);
  if (sh_count > 0 && sh_size >= 64) {
    if (const auto table = read_at(in, sh_offset, std::uint64_t{sh_size} * sh_count)) {
      for (std::uint64_t i = 0; i < sh_count; ++i) {
        const std::uint64_t at = i * sh_size;
        if (get_le<std::uint32_t>(*table, at + 4) != sht_note) continue;
        areas.push_back({get_le<std::uint64_t>(*table, at + 24), get_le<std::uint64_t>(*table, at + 32),
                         get_le<std::uint64_t>(*table, at + 48)});
      }
    }
  }
  // Segments were added first and so are searched first. An area that is empty, too large,
  // unreadable or without the note is passed over, and the next one is tried.
  for (const Area& area : areas) {
    if (area.size == 0 || area.size > max_note_area) continue;
    const auto bytes = read_at(in, area.offset, area.size);
    if (!bytes) continue;
    if (auto version = version_in_notes(*bytes, area.alignment)) return version;
  }
  return std::nullopt;
}

Result<VersionGate, GuardError> check_file_version_gate(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(GuardError::request);
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read});
  if (!file) return fail(GuardError::request);
  return check_file_version_gate(*file);
}

Result<VersionGate, GuardError> check_file_version_gate(platform::File& file) {
  const auto version = read_file_version(file);
  // A file without a readable version is an error and not an old program, so a caller cannot take
  // it as leave to end the process.
  if (!version) return fail(GuardError::request);
  // Numeric, number by number: 2.10.0.0 is newer than 2.9.3.0.
  return *version > last_version_without_quit_pipe ? VersionGate::newer : VersionGate::not_newer;
}

}  // namespace ridod::quitwarden
