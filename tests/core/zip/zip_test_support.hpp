// Helpers of the ZIP tests: byte conversions, running the independent
// tools, and a builder for hand-made (hostile) archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace ridod::zip::testing {

std::vector<std::byte> to_bytes(std::string_view text);
std::string to_string(std::span<const std::byte> bytes);

// Deterministic test data: text-like (compressible) or noise.
std::string text_data(std::size_t size, std::uint32_t seed = 1);
std::string noise_data(std::size_t size, std::uint32_t seed = 1);

struct ToolRun {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};
// Runs a shell command line.
ToolRun run_command(const std::string& command);
// Runs a Python script (written to `dir`) with the given arguments.
ToolRun run_python(const std::filesystem::path& dir, std::string_view script, const std::string& args = {});
bool tool_available(const std::string& name);
std::string shell_quote(const std::string& text);

// Hand-made archives: records appended in order with every field chosen
// by the test.
struct RawEntry {
  std::string name;
  std::string data;  // as stored (already compressed)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t version_made_by = (3 << 8) | 20;
  std::uint32_t external_attributes = 0100644u << 16;
  std::string central_name;  // defaults to name
  // Both records carry all-ones sizes, the central one also an all-ones
  // offset, and the central ZIP64 extra field gives the three values.
  bool zip64 = false;
  // The local header offset the central record gives instead of the real one.
  std::optional<std::uint64_t> recorded_offset;
};

// A stored entry with its real CRC and sizes.
RawEntry stored_entry(std::string name, std::string data);

struct RawArchive {
  std::string prefix;                  // bytes in front of the first record
  std::vector<RawEntry> entries;
  // Overrides of the end record; empty means the real value.
  std::optional<std::uint16_t> eocd_count;
  std::optional<std::uint32_t> eocd_cd_size;
  std::optional<std::uint32_t> eocd_cd_offset;
  std::string comment;
  int central_copies = 1;              // the directory repeated this many times
  // Offsets of the local headers as built, filled by build().
  std::vector<std::uint64_t> local_offsets;
  // Central records may point at another entry's local header.
  std::vector<int> point_at;           // per entry: index of the local header to use, or -1

  std::string build();
};

std::uint32_t crc32_of(std::string_view data);
std::string raw_deflate(std::string_view data, int level = 6);

}  // namespace ridod::zip::testing
