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

namespace mounts_detail {

std::string read_mountinfo() {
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
  return text;
}

bool is_below(const std::filesystem::path& path, const std::filesystem::path& mount) {
  auto p = path.begin();
  for (auto m = mount.begin(); m != mount.end(); ++m, ++p) {
    if (m->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *m) return false;
  }
  return true;
}

}  // namespace mounts_detail

std::vector<std::filesystem::path> list_fixed_mount_points() {
  return fixed_mount_points(mounts_detail::read_mountinfo(), mounts_detail::system_removable);
}

namespace mounts_detail {

// Every mount of the table, bind mounts of a subfolder included, read as
// whole-disk mounts so that the parser keeps them.
std::vector<MountEntry> all_mounts(std::string_view mountinfo) {
  std::vector<MountEntry> all;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string line(mountinfo.substr(start, end - start));
    start = end + 1;
    std::size_t field = 0, pos = 0;
    while (field < 3 && pos != std::string::npos) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
      ++field;
    }
    if (pos == std::string::npos) continue;
    const std::size_t root_end = line.find(' ', pos);
    if (root_end == std::string::npos) continue;
    line.replace(pos, root_end - pos, "/");
    auto parsed = parse_mountinfo(line);
    if (!parsed.empty()) all.push_back(std::move(parsed.front()));
  }
  return all;
}

// The mount that holds `path`: the deepest mount point above it (the last
// one mounted when several share the point).
std::optional<MountEntry> holding_mount(std::string_view mountinfo, const std::filesystem::path& path) {
  std::optional<MountEntry> best;
  std::size_t best_depth = 0;
  for (auto& entry : all_mounts(mountinfo)) {
    if (!is_below(path, entry.mount_point)) continue;
    const std::size_t depth = static_cast<std::size_t>(std::distance(entry.mount_point.begin(), entry.mount_point.end()));
    if (!best || depth >= best_depth) {
      best = std::move(entry);
      best_depth = depth;
    }
  }
  return best;
}

std::optional<DiskFacts> system_disk_facts(std::uint32_t major, std::uint32_t minor) {
  const std::filesystem::path device =
      std::filesystem::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor));
  auto real = canonicalize(device);
  if (!real) return std::nullopt;
  // A partition's folder lies inside its disk's folder.
  std::filesystem::path disk_folder = *real;
  if (metadata_no_follow(*real / "partition")) disk_folder = real->parent_path();
  DiskFacts facts;
  const auto removable = read_flag(disk_folder / "removable");
  if (!removable) return std::nullopt;
  const std::string sys_path = disk_folder.string();
  const std::string disk_name = disk_folder.filename().string();
  // USB, SD and MMC disks are not local fixed disks even when the kernel
  // does not mark them removable.
  const bool outside_bus = sys_path.find("/usb") != std::string::npos || disk_name.starts_with("mmcblk");
  facts.local_fixed = !*removable && !outside_bus;
  if (auto dev = read_file(disk_folder / "dev")) {
    const std::size_t colon = dev->find(':');
    std::uint64_t disk_major = 0, disk_minor = 0;
    if (colon != std::string::npos) {
      const char* text = dev->data();
      auto first = std::from_chars(text, text + colon, disk_major);
      auto second = std::from_chars(text + colon + 1, text + dev->size(), disk_minor);
      if (first.ec == std::errc() && second.ec == std::errc()) facts.disk = (disk_major << 32) | disk_minor;
    }
  }
  return facts;
}

}  // namespace mounts_detail

bool is_on_removable_mount(std::string_view mountinfo, const std::filesystem::path& path,
                           const RemovableLookup& removable) {
  const auto best = mounts_detail::holding_mount(mountinfo, path);
  if (!best || best->major == 0) return false;
  return removable(best->major, best->minor).value_or(false);
}

std::vector<FixedDrive> local_fixed_drives(std::string_view mountinfo, const DiskLookup& lookup) {
  std::vector<FixedDrive> out;
  std::set<std::string> seen;
  for (const auto& entry : parse_mountinfo(mountinfo)) {
    if (entry.major == 0) continue;  // pseudo and network file systems
    const auto facts = lookup(entry.major, entry.minor);
    if (!facts || !facts->local_fixed) continue;
    if (seen.insert(entry.mount_point.string()).second) out.push_back(FixedDrive{entry.mount_point, facts->disk});
  }
  return out;
}

std::vector<FixedDrive> list_local_fixed_drives() {
  return local_fixed_drives(mounts_detail::read_mountinfo(), mounts_detail::system_disk_facts);
}

bool is_on_local_fixed_disk(std::string_view mountinfo, const std::filesystem::path& path, const DiskLookup& lookup) {
  const auto best = mounts_detail::holding_mount(mountinfo, path);
  if (!best) return false;
  // A folder on a file system without a block device (tmpfs, overlay) is
  // local to this machine and never removable.
  if (best->major == 0) return true;
  const auto facts = lookup(best->major, best->minor);
  return facts && facts->local_fixed;
}

bool is_on_local_fixed_disk(const std::filesystem::path& path) {
  return is_on_local_fixed_disk(mounts_detail::read_mountinfo(), path, mounts_detail::system_disk_facts);
}

bool is_on_removable_mount(const std::filesystem::path& path) {
  return is_on_removable_mount(mounts_detail::read_mountinfo(), path, mounts_detail::system_removable);
}

std::optional<std::filesystem::path> mount_point_of(std::string_view mountinfo, const std::filesystem::path& path) {
  auto mount = mounts_detail::holding_mount(mountinfo, path);
  if (!mount) return std::nullopt;
  return mount->mount_point;
}

std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path) {
  return mount_point_of(mounts_detail::read_mountinfo(), path);
}

}  // namespace ridod::platform
