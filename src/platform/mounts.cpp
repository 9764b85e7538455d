#include "platform/mounts.hpp"

#include <charconv>
#include <set>
#include <span>
#include <string>

#include "platform/fs.hpp"

namespace ridod::platform {
namespace mounts_detail {

std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<bool> read_flag(const std::filesystem::path& path) {
  auto file = File::open(path, OpenOptions{});
  if (!file) return std::nullopt;
  char buffer[8] = {};
  auto count = file->read(std::as_writable_bytes(std::span(buffer)));
  if (!count || *count == 0) return std::nullopt;
  return buffer[0] == '1';
}

std::optional<bool> system_removable(std::uint32_t major, std::uint32_t minor) {
  const std::filesystem::path device =
      std::filesystem::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor));
  if (auto flag = read_flag(device / "removable")) return flag;
  // A partition: the flag belongs to its disk, the folder above it.
  if (auto real = canonicalize(device)) {
    if (auto flag = read_flag(real->parent_path() / "removable")) return flag;
  }
  return std::nullopt;
}

}  // namespace mounts_detail

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size() && fields.size() < 5) {
      const std::size_t space = line.find(' ', pos);
      const std::size_t stop = space == std::string_view::npos ? line.size() : space;
      fields.push_back(line.substr(pos, stop - pos));
      pos = stop + 1;
    }
    if (fields.size() < 5) continue;
    const std::string_view numbers = fields[2];
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry entry;
    auto a = std::from_chars(numbers.data(), numbers.data() + colon, entry.major);
    auto b = std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), entry.minor);
    if (a.ec != std::errc() || b.ec != std::errc() || a.ptr != numbers.data() + colon ||
        b.ptr != numbers.data() + numbers.size()) {
      continue;
    }
    if (fields[3] != "/") continue;
    entry.mount_point = mounts_detail::unescape_mount(fields[4]);
    if (!entry.mount_point.is_absolute()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::filesystem::path> fixed_mount_points(std::string_view mountinfo, const RemovableLookup& removable) {
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  for (const auto& entry : parse_mountinfo(mountinfo)) {
    if (entry.major == 0) continue;  // pseudo and network file systems
    const auto flag = removable(entry.major, entry.minor);
    if (!flag || *flag) continue;
    if (seen.insert(entry.mount_point.string()).second) out.push_back(entry.mount_point);
  }
  return out;
}

std::vector<std::filesystem::path> list_fixed_mount_points() {
  auto file = File::open("/proc/self/mountinfo", OpenOptions{});
  if (!file) return {};
  std::string text;
  char buffer[16384];
  // The table of a busy system stays well below this; a larger one is cut.
  while (text.size() < (std::size_t{4} << 20)) {
    auto count = file->read(std::as_writable_bytes(std::span(buffer)));
    if (!count || *count == 0) break;
    text.append(buffer, *count);
  }
  return fixed_mount_points(text, mounts_detail::system_removable);
}

}  // namespace ridod::platform
