/*
 * Turns the text of the kernel's mount table into answers about drives and folders. The text is
 * split into rows, a row is judged by its type, device number and source, and that judgement is
 * completed with sysfs facts about the device. Questions that list drives go through
 * parse_mountinfo, which drops bind mounts of subfolders; questions about one path go through
 * holding_mount, which keeps them, because a path may lie inside one. The forms without a text
 * argument feed the running system's table and lookups to the others, and keep nothing between
 * calls.
 */
#include "platform/mounts.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <span>
#include <string>

#include "platform/fs.hpp"

namespace ridod::platform {
namespace mounts_detail {

// File systems that reach another machine, by type; through FUSE by the
// subtype after "fuse.".
constexpr std::array<std::string_view, 17> network_types = {
    "nfs",       "nfs4",   "cifs", "smb3", "smbfs", "ncpfs", "afs",    "ceph",  "glusterfs",
    "9p",        "lustre", "coda", "davfs", "orangefs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs"};
constexpr std::array<std::string_view, 8> network_fuse_types = {
    "fuse.gcsfuse", "fuse.glusterfs", "fuse.ceph-fuse", "fuse.curlftpfs",
    "fuse.davfs2",  "fuse.smbnetfs",  "fuse.gvfsd-fuse", "fuse.afpfs"};
// Disk file systems that give their mounts anonymous device numbers.
constexpr std::array<std::string_view, 3> anonymous_disk_types = {"btrfs", "zfs", "bcachefs"};
// File systems in memory, of the kernel, or stacked over other folders.
constexpr std::array<std::string_view, 26> local_without_disk_types = {
    "tmpfs",  "ramfs",    "overlay",    "ecryptfs",  "proc",      "sysfs",     "devtmpfs",   "devpts",   "cgroup",
    "cgroup2", "securityfs", "debugfs", "tracefs",   "bpf",       "mqueue",    "hugetlbfs",  "pstore",   "configfs",
    "fusectl", "binfmt_misc", "efivarfs", "nsfs",     "autofs",    "rpc_pipefs", "selinuxfs", "aufs"};

// A template because the lists differ in length. The whole type must match: "fuse.sshfs" is found,
// a bare "fuse" is not.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

// The kernel writes a space, tab, newline or backslash in a field as a backslash and three octal
// digits, so that fields can be split at spaces. Unescaping must therefore come after the split.
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three characters must follow the backslash; a shorter tail is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Together with the loop's own step the
        // index passes all four characters, so a decoded backslash ("\134") is not read as the
        // start of another escape.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Runs of spaces yield no empty fields. The views point into `line`, so its text must outlive
// them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t space = line.find(' ', pos);
    const std::size_t stop = space == std::string_view::npos ? line.size() : space;
    if (stop > pos) fields.push_back(line.substr(pos, stop - pos));
    pos = stop + 1;
  }
  return fields;
}

// The value of `name=` among comma-separated options; none when absent.
std::optional<std::string> option_value(std::string_view options, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= options.size()) {
    // Without a further comma this is the end of the text; `pos` then becomes size + 1 and the
    // loop ends.
    const std::size_t comma = std::min(options.find(',', pos), options.size());
    const std::string_view option = options.substr(pos, comma - pos);
    // The "=" must stand right after the name: looking for "subvol" in
    // "rw,subvolid=256,subvol=/@home" passes over "subvolid" and gives "/@home".
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
      return unescape_mount(option.substr(name.size() + 1));
    }
    pos = comma + 1;
  }
  return std::nullopt;
}

// None means the flag could not be read or was empty, which callers keep apart from a flag of 0.
// Sysfs ends the value with a newline, so just the first byte is compared.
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
  // This tests whether a flag was read, not its value: a disk that answers 0 returns false here
  // and does not go on to the parent folder.
  if (auto flag = read_flag(device / "removable")) return flag;
  // A partition: the flag belongs to its disk, the folder above it.
  if (auto real = canonicalize(device)) {
    // The entry under /sys/dev/block is a link, so it is resolved before going up: 8:1 may lead to
    // ".../sda/sda1", whose parent is the disk's folder. The parent of the unresolved path would
    // be /sys/dev/block itself.
    if (auto flag = read_flag(real->parent_path() / "removable")) return flag;
  }
  return std::nullopt;
}

std::optional<DeviceNumber> system_block_device(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  // `st_rdev` is the device the node stands for; `st_dev` would be the file system that holds the
  // node.
  return DeviceNumber{::major(st.st_rdev), ::minor(st.st_rdev)};
}

}  // namespace mounts_detail

std::vector<MountEntry> read_mount_rows(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = mounts_detail::split_spaces(text.substr(start, end - start));
    start = end + 1;
    // id, parent, major:minor, root, mount point, options, optional
    // fields, "-", type, source, super options.
    if (fields.size() < 5) continue;
    const std::string_view numbers = fields[2];
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry entry;
    // Both numbers must fill their side of the colon entirely: "8:1" passes, while "8x:1", ":1"
    // and a number too large for 32 bits drop the row.
    auto a = std::from_chars(numbers.data(), numbers.data() + colon, entry.major);
    auto b = std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), entry.minor);
    if (a.ec != std::errc() || b.ec != std::errc() || a.ptr != numbers.data() + colon ||
        b.ptr != numbers.data() + numbers.size()) {
      continue;
    }
    entry.root = mounts_detail::unescape_mount(fields[3]);
    entry.mount_point = mounts_detail::unescape_mount(fields[4]);
    if (!entry.mount_point.is_absolute()) continue;
    // The number of optional fields varies, so type, source and super options are found from the
    // "-" and not by index. The search starts after the mount point, which the size check above
    // makes valid. A row without "-" is kept with these three empty.
    const auto dash = std::find(fields.begin() + 5, fields.end(), std::string_view("-"));
    if (dash != fields.end()) {
      if (dash + 1 < fields.end()) entry.fs_type = std::string(dash[1]);
      if (dash + 2 < fields.end()) entry.source = mounts_detail::unescape_mount(dash[2]);
      // Kept escaped: option_value splits at the commas first and then undoes the escapes, and
      // undoing them twice could change a name that holds a backslash.
      if (dash + 3 < fields.end()) entry.super_options = std::string(dash[3]);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  auto rows = read_mount_rows(text);
  std::erase_if(rows, [](const MountEntry& row) {
    if (row.root == "/") return false;
    // A btrfs subvolume mounted as a volume of its own names itself.
    if (row.fs_type != "btrfs") return true;
    const auto subvolume = mounts_detail::option_value(row.super_options, "subvol");
    // With "subvol=/@home", a row whose root is "/@home" stays and one whose root is
    // "/@home/user/docs" goes, as a bind mount of a subfolder. A btrfs row that names no subvolume
    // and is not mounted from "/" goes too.
    return !subvolume || std::filesystem::path(*subvolume).lexically_normal() != row.root.lexically_normal();
  });
  return rows;
}

MountSource read_mount_backing(const MountEntry& row, const BlockDeviceLookup& device_of) {
  using mounts_detail::listed;
  const std::string_view type = row.fs_type;
  // This must come before the source is looked at: a CIFS source such as "//server/share" also
  // begins with a slash and would be looked up as a device path.
  if (listed(mounts_detail::network_types, type) || listed(mounts_detail::network_fuse_types, type)) {
    return {MountBacking::network, std::nullopt};
  }
  if (row.major != 0) return {MountBacking::block_device, DeviceNumber{row.major, row.minor}};
  // Sources that are plain words or dataset names ("tmpfs", "tank/home") are not paths and skip
  // the lookup. When the lookup finds no block device, the type lists below decide.
  if (!row.source.empty() && row.source.front() == '/') {
    if (auto device = device_of(row.source)) return {MountBacking::block_device, *device};
  }
  if (listed(mounts_detail::anonymous_disk_types, type)) return {MountBacking::disk_without_node, std::nullopt};
  if (listed(mounts_detail::local_without_disk_types, type)) return {MountBacking::local_without_disk, std::nullopt};
  return {MountBacking::unknown, std::nullopt};
}

namespace mounts_detail {

// Reads until a read returns nothing, since files in /proc do not tell their size beforehand. If
// the table cannot be opened the text is empty, and the questions then answer as if nothing were
// mounted: empty lists, false or none.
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

// Compares whole components, so "/home2" is not below "/home", while a path equal to the mount
// point counts as below it. Links and ".." are not resolved, and a relative path is below no
// absolute mount point.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& mount) {
  auto p = path.begin();
  for (auto m = mount.begin(); m != mount.end(); ++m, ++p) {
    if (m->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *m) return false;
  }
  return true;
}

// The mount that holds `path`: the deepest mount point above it (the last
// one mounted when several share the point), bind mounts of a subfolder
// included.
std::optional<MountEntry> holding_mount(std::string_view mountinfo, const std::filesystem::path& path) {
  std::optional<MountEntry> best;
  std::size_t best_depth = 0;
  for (auto& entry : read_mount_rows(mountinfo)) {
    if (!is_below(path, entry.mount_point)) continue;
    // Counts components, the root being one: "/" is 1, "/home" 2, "/home/user" 3. Taken before the
    // entry is moved from.
    const std::size_t depth = static_cast<std::size_t>(std::distance(entry.mount_point.begin(), entry.mount_point.end()));
    // Equality lets a later row win, as a later mount on the same point hides the earlier one.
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
  // Sysfs puts a "partition" file in the folder of a partition and not in that of a whole disk, so
  // its presence tells which of the two this is.
  if (metadata_no_follow(*real / "partition")) disk_folder = real->parent_path();
  DiskFacts facts;
  const auto removable = read_flag(disk_folder / "removable");
  // Without the flag nothing is claimed about the disk, and judge_for_disks then takes it as not
  // fixed.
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
      // The file's text ends in a newline, so the parse may stop before the end. Major goes in the
      // high half: 8:16 becomes 8 * 2^32 + 16 = 34359738384. If this fails the disk stays unnamed,
      // but `local_fixed` still holds.
      if (first.ec == std::errc() && second.ec == std::errc()) facts.disk = (disk_major << 32) | disk_minor;
    }
  }
  return facts;
}

// The answers the questions below share, each from the one backing.
struct MountVerdict {
  bool fixed_drive = false;        // walked as a drive
  // Differs from `fixed_drive` for file systems such as tmpfs and overlay: a folder there is
  // local, yet the mount is not listed as a drive.
  bool local_folder_place = false; // a folder there is local and fixed
  std::optional<std::uint64_t> disk;
};

MountVerdict judge_for_disks(const MountSource& source, const DiskLookup& lookup) {
  switch (source.backing) {
    case MountBacking::block_device: {
      // `device` is read without a check, so a source with this backing must carry one;
      // read_mount_backing sets it in both places where it returns block_device.
      const auto facts = lookup(source.device->major, source.device->minor);
      const bool fixed = facts && facts->local_fixed;
      return {fixed, fixed, fixed ? facts->disk : std::nullopt};
    }
    case MountBacking::disk_without_node: return {true, true, std::nullopt};
    case MountBacking::local_without_disk: return {false, true, std::nullopt};
    case MountBacking::network:
    case MountBacking::unknown: return {};
  }
  return {};
}

// None means there is no removable flag to speak of, and the callers treat it differently:
// fixed_mount_points leaves such a mount out, is_on_removable_mount answers false.
std::optional<bool> removable_of(const MountSource& source, const RemovableLookup& removable) {
  switch (source.backing) {
    case MountBacking::block_device: return removable(source.device->major, source.device->minor);
    case MountBacking::disk_without_node: return false;
    case MountBacking::local_without_disk:
    case MountBacking::network:
    case MountBacking::unknown: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mounts_detail

std::vector<std::filesystem::path> fixed_mount_points(std::string_view mountinfo, const BlockDeviceLookup& device_of,
                                                      const RemovableLookup& removable) {
  std::vector<std::filesystem::path> out;
  std::set<std::string> seen;
  for (const auto& entry : parse_mountinfo(mountinfo)) {
    const auto flag = mounts_detail::removable_of(read_mount_backing(entry, device_of), removable);
    // A mount is listed just when it is known not to be removable; an unknown answer is left out
    // like a removable one.
    if (!flag || *flag) continue;
    // The set drops repeated mount points while the vector keeps the table's order, which the set
    // alone would lose to sorting.
    if (seen.insert(entry.mount_point.string()).second) out.push_back(entry.mount_point);
  }
  return out;
}

std::vector<std::filesystem::path> list_fixed_mount_points() {
  return fixed_mount_points(mounts_detail::read_mountinfo(), mounts_detail::system_block_device,
                            mounts_detail::system_removable);
}

bool is_on_removable_mount(std::string_view mountinfo, const std::filesystem::path& path,
                           const BlockDeviceLookup& device_of, const RemovableLookup& removable) {
  const auto best = mounts_detail::holding_mount(mountinfo, path);
  if (!best) return false;
  return mounts_detail::removable_of(read_mount_backing(*best, device_of), removable).value_or(false);
}

bool is_on_removable_mount(const std::filesystem::path& path) {
  return is_on_removable_mount(mounts_detail::read_mountinfo(), path, mounts_detail::system_block_device,
                               mounts_detail::system_removable);
}

std::vector<FixedDrive> local_fixed_drives(std::string_view mountinfo, const BlockDeviceLookup& device_of,
                                           const DiskLookup& lookup) {
  std::vector<FixedDrive> out;
  std::set<std::string> seen;
  for (const auto& entry : parse_mountinfo(mountinfo)) {
    // The verdict's disk number travels with the mount point, so two partitions of one disk appear
    // as two drives with the same `disk`. It is none for a volume such as a ZFS dataset, whose
    // device cannot be named.
    const auto verdict = mounts_detail::judge_for_disks(read_mount_backing(entry, device_of), lookup);
    if (!verdict.fixed_drive) continue;
    if (seen.insert(entry.mount_point.string()).second) out.push_back(FixedDrive{entry.mount_point, verdict.disk});
  }
  return out;
}

std::vector<FixedDrive> list_local_fixed_drives() {
  return local_fixed_drives(mounts_detail::read_mountinfo(), mounts_detail::system_block_device,
                            mounts_detail::system_disk_facts);
}

bool is_on_local_fixed_disk(std::string_view mountinfo, const std::filesystem::path& path,
                            const BlockDeviceLookup& device_of, const DiskLookup& lookup) {
  const auto best = mounts_detail::holding_mount(mountinfo, path);
  // A path that no mount holds, or an empty table, counts as not local.
  if (!best) return false;
  return mounts_detail::judge_for_disks(read_mount_backing(*best, device_of), lookup).local_folder_place;
}

bool is_on_local_fixed_disk(const std::filesystem::path& path) {
  return is_on_local_fixed_disk(mounts_detail::read_mountinfo(), path, mounts_detail::system_block_device,
                                mounts_detail::system_disk_facts);
}

// Uses the path as given, without judging what the mount stands on, so network mounts and bind
// mounts of subfolders are answers too.
std::optional<std::filesystem::path> mount_point_of(std::string_view mountinfo, const std::filesystem::path& path) {
  auto mount = mounts_detail::holding_mount(mountinfo, path);
  if (!mount) return std::nullopt;
  return mount->mount_point;
}

std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path) {
  return mount_point_of(mounts_detail::read_mountinfo(), path);
}

}  // namespace ridod::platform
