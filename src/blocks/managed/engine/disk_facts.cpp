/*
 * Turns an optional path into a drive label, parsed from its text alone, and a free-byte count
 * asked of the platform, so the label stands even when that query fails.
 */
#include "blocks/managed/engine/disk_facts.hpp"

#include <algorithm>

#include "platform/free_space.hpp"

namespace ridod::managed {

namespace {
// The largest byte count the front end's numbers hold exactly.
constexpr std::uint64_t max_exact_bytes = 9007199254740991ULL;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string disk_label_of(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::string(target_volume_label);
  // `text` below only views these bytes, so `native` must live until the return.
  const auto native = path->u8string();
  std::string_view text(reinterpret_cast<const char*>(native.data()), native.size());
  for (const std::string_view prefix : {"\\\\?\\", "//?/"}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  // The size test comes first so an empty path is never indexed; "\\?\UNC\host" is by now
  // "UNC\host", whose second character is no colon.
  if (text.size() < 2 || !is_ascii_letter(text[0]) || text[1] != ':') return std::string(target_volume_label);
  const char letter = text[0] >= 'a' ? static_cast<char>(text[0] - 'a' + 'A') : text[0];
  return std::string{letter, ':'};
}

DiskFacts read_disk_facts(const std::optional<std::filesystem::path>& path) {
  DiskFacts out{disk_label_of(path), std::nullopt};
  if (!path) return out;
  auto space = platform::available_space(*path);
  // A failed query leaves the count empty, which keeps "unknown" apart from a full disk's 0.
  if (space) out.free_bytes = std::min(*space, max_exact_bytes);
  return out;
}

}  // namespace ridod::managed
