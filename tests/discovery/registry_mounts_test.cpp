/*
 * Feeds written-out Wine hives, registry exports and kernel mount tables to the platform code and
 * checks what it makes of them. A Registry is filled from hive text, from parsed export records or
 * from a prefix on disk, and is then asked by root, key and value name. The mount tests pass the
 * table in as text, along with small lookups that answer for the devices, so the results don't
 * depend on the disks of the machine that runs them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fault_injection.hpp"
#include "platform/mounts.hpp"
#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

// Key names in a hive double their backslashes and the C++ literal doubles them again, so four
// here are one separator. The text covers a value continued on the next line, a key known only
// through its subkey ("Steam App 1") and, at the end, an unclosed header and an unclosed string,
// which must not spoil the keys before them.
constexpr std::string_view user_reg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
    "#arch=win64\n\n"
    "[Software\\\\Valve\\\\Steam] 1700000000\n"
    "#time=1da0c1e2b3f4a5b\n"
    "\"Language\"=\"schinese\"\n"
    "\"SteamPath\"=\"c:/program files (x86)/steam\"\n"
    "\"SteamPID\"=dword:00000000\n"
    "\"Blob\"=hex:01,02,\\\n  03,04\n"
    "@=\"default\"\n"
    "\n"
    "[Software\\\\Rail\\\\Lostark] 1700000000\n"
    "\"InstallPath\"=\"D:\\\\WeGameApps\\\\rail_apps\\\\\\x547d\\x8fd0\\x65b9\\x821f(2000811)\"\n"
    "\"Expand\"=str(2):\"%ProgramFiles%\\\\x\"\n"
    "\"Quote\"=\"a\\\"b\"\n"
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Steam App 10] 1\n"
    "\"InstallLocation\"=\"x\"\n"
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Steam App 1\\\\Sub] 1\n"
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\GCGAME_0.2001086] 1\n"
    "[broken\n"
    "\"Orphan\"=\"x\n";

TEST(WineRegistry, StringValuesKeysAndSubkeys) {
  Registry r;
  r.add_hive_text(RegistryRoot::current_user, user_reg);
  // Key and value names are looked up without regard to letter case.
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "SOFTWARE\\valve\\STEAM", "steampath"),
            "c:/program files (x86)/steam");
  // An empty value name asks for the key's default value, written as "@" in the hive.
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", ""), "default");
  // Only string values are returned here: a dword and a hex value give none although both names
  // exist.
  EXPECT_FALSE(r.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "SteamPID").has_value());
  EXPECT_FALSE(r.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "Blob").has_value());
  EXPECT_FALSE(r.read_string(RegistryRoot::local_machine, "Software\\Valve\\Steam", "SteamPath").has_value());
  // Each \x escape stands for one character by its hexadecimal code, and doubled backslashes
  // become single ones.
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "Software\\Rail\\Lostark", "InstallPath"),
            "D:\\WeGameApps\\rail_apps\\命运方舟(2000811)");
  // An expandable string comes back with its percent reference untouched, so expanding it is left
  // to the caller.
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "Software\\Rail\\Lostark", "Expand"), "%ProgramFiles%\\x");
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "Software\\Rail\\Lostark", "Quote"), "a\"b");
  // Only the next level is listed, so "Sub" does not appear. "Steam App 1" has no record of its
  // own and is known from the path of "Sub"; it is listed in lower case, while keys with a record
  // keep their spelling.
  EXPECT_EQ(r.list_subkeys(RegistryRoot::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
            (std::vector<std::string>{"GCGAME_0.2001086", "Steam App 10", "steam app 1"}));
  EXPECT_TRUE(r.key_exists(RegistryRoot::current_user, "software\\rail\\lostark"));
  // Unlike the subkey list, this asks for a record of the key itself: "Software\Rail" is only the
  // parent of "Lostark" and does not count.
  EXPECT_FALSE(r.key_exists(RegistryRoot::current_user, "software\\rail"));
}

// Hives are merged value by value, not key by key. "[a]" and "V" name the same key and value as
// "[A]" and "v", so "own" replaces "prefix", while "w", absent from the second hive, stays. The
// order of the calls therefore decides who wins.
TEST(WineRegistry, LaterHivesOverrideEarlierOnes) {
  Registry r;
  r.add_hive_text(RegistryRoot::current_user, "[A] 1\n\"v\"=\"prefix\"\n\"w\"=\"kept\"\n");
  r.add_hive_text(RegistryRoot::current_user, "[a] 1\n\"V\"=\"own\"\n");
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "A", "v"), "own");
  EXPECT_EQ(r.read_string(RegistryRoot::current_user, "A", "w"), "kept");
}

// Wine's "reg export" text (UTF-16 with its byte order mark, CR LF lines,
// single backslashes in key names, the root in front) read as hive records.
std::string utf16le_with_mark(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  // Little endian, the low byte first: U+547D is written as 7D 54, and an ASCII letter is followed
  // by a zero byte.
  for (const char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

TEST(WineRegistry, ARegistryExportReadsAsTheKeysBelowItsRoot) {
  const std::u16string_view exported =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ridod Wined]\r\n"
      u"\"DisplayVersion\"=\"1.1.0\"\r\n"
      u"\"InstallLocation\"=\"C:\\\\Tools\\\\\u547d \\\"x\\\"\"\r\n"
      u"\"Size\"=dword:0000002a\r\n\r\n"
      u"[hkey_current_user\\Software\\Ridod\\Sub Key]\r\n"
      u"@=\"default\"\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Elsewhere]\r\n"
      u"\"Stray\"=\"not this root's\"\r\n";
  struct Case {
    std::string bytes;
    const char* form;
  };
  // The same text in UTF-8 reads alike.
  std::string utf8;
  // U+547D is the one character in the text outside ASCII, so the else branch can append it as a
  // fixed string. Another such character in the text would need its own conversion here.
  for (const char16_t unit : exported) {
    if (unit < 0x80) utf8.push_back(static_cast<char>(unit));
    else utf8 += "\u547d";
  }
  for (const Case& c : {Case{utf16le_with_mark(exported), "UTF-16"}, Case{utf8, "UTF-8"}}) {
    const auto records = parse_registry_export(c.bytes, RegistryRoot::current_user);
    // Two of the three keys belong to this root: the root's name is matched without regard to
    // letter case, and the HKEY_LOCAL_MACHINE key is dropped. The count is asserted because the
    // records are indexed next.
    ASSERT_EQ(records.size(), 2u) << c.form;
    EXPECT_EQ(records[0].path, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ridod Wined") << c.form;
    EXPECT_EQ(records[1].path, "Software\\Ridod\\Sub Key") << c.form;
    Registry r;
    r.add_hive_records(RegistryRoot::current_user, records);
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ridod Wined";
    EXPECT_EQ(r.read_string(RegistryRoot::current_user, key, "DisplayVersion"), "1.1.0") << c.form;
    // Values in an export are escaped, unlike key names: doubled backslashes and \" turn into
    // single characters.
    EXPECT_EQ(r.read_string(RegistryRoot::current_user, key, "InstallLocation"), "C:\\Tools\\\u547d \"x\"") << c.form;
    auto size = r.read_dword(RegistryRoot::current_user, key, "Size");
    ASSERT_TRUE(size) << c.form;
    // The digits are hexadecimal: 0000002a is 42.
    EXPECT_EQ(*size, 42u) << c.form;
    EXPECT_EQ(r.read_string(RegistryRoot::current_user, "Software\\Ridod\\Sub Key", ""), "default") << c.form;
    EXPECT_FALSE(r.key_exists(RegistryRoot::current_user, "Software\\Elsewhere")) << c.form;
  }
  // Under the other root only that root's key is kept.
  const auto machine = parse_registry_export(utf16le_with_mark(exported), RegistryRoot::local_machine);
  ASSERT_EQ(machine.size(), 1u);
  EXPECT_EQ(machine[0].path, "Software\\Elsewhere");
}

// A prefix's hives are parsed once while the files stay as they were: a
// second load does not read the file (a read armed to fail goes unused);
// a hive replaced by a new file, as Wine writes it, is read again.
TEST(WineRegistry, AnUnchangedHiveIsNotReadAgain) {
  ridod::testing::TempDir prefix;
  ridod::testing::write_bytes(prefix / "user.reg", std::string(user_reg));
  const auto first = Registry::load(prefix.path(), std::nullopt);
  EXPECT_EQ(first.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "Language"), "schinese");

  ScopedFaults faults;
  // Armed after the first load and bound to the path of user.reg, so only a new read of that file
  // can fail. The load below still finds the value because the hive comes from memory.
  arm_fault(FsOp::read, prefix / "user.reg", 5, 100);
  const auto again = Registry::load(prefix.path(), std::nullopt);
  EXPECT_EQ(again.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "Language"), "schinese")
      << "the unchanged hive was read again";

  // Replaced by a new file: read again, and the armed failure shows it.
  ridod::testing::write_bytes(prefix / "user.reg.new", std::string(user_reg));
  // The new file holds the same bytes under the same name, so reading it again must hang on the
  // file having been replaced and not on a change of content.
  std::filesystem::rename(prefix / "user.reg.new", prefix / "user.reg");
  const auto replaced = Registry::load(prefix.path(), std::nullopt);
  // A hive that can't be read leaves its keys out; the copy read earlier is not used in its place.
  EXPECT_FALSE(replaced.key_exists(RegistryRoot::current_user, "Software\\Valve\\Steam"));
  clear_faults();
  // The failed read was not kept as the content of the hive: with the fault gone the next load
  // reads the file and finds the key again.
  const auto read = Registry::load(prefix.path(), std::nullopt);
  EXPECT_EQ(read.read_string(RegistryRoot::current_user, "Software\\Valve\\Steam", "Language"), "schinese");
}

// A machine whose /dev names no block device: only the numbers of the
// rows themselves are known.
const BlockDeviceLookup no_device_nodes = [](const std::filesystem::path&) { return std::optional<DeviceNumber>{}; };

TEST(FixedMounts, BlockDevicesThatAreNotRemovable) {
  const std::string_view mountinfo =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "23 22 0:21 / /proc rw shared:5 - proc proc rw\n"
      "30 22 8:1 / /mnt/Second\\040Disk rw shared:9 - ext4 /dev/sda1 rw\n"
      "31 22 8:17 / /media/usb rw shared:10 - vfat /dev/sdb1 rw\n"
      "32 22 8:1 /sub /srv/bind rw shared:9 - ext4 /dev/sda1 rw\n"
      "33 22 259:2 / /also-root rw - ext4 /dev/nvme0n1p2 rw\n"
      "garbage line\n";
  // Major 0 is what the kernel gives to file systems without a block device, such as proc here.
  // The lookup knows nothing of them, and "/proc" stays out of the result.
  const auto removable = [](std::uint32_t major, std::uint32_t minor) -> std::optional<bool> {
    if (major == 8 && minor == 17) return true;
    if (major == 0) return std::nullopt;
    return false;
  };
  // "\040" is the octal code of a space and is decoded. "/srv/bind" shows only the folder "/sub"
  // of its file system and is left out, and so are the removable stick and the line that can't be
  // parsed. "/also-root" stays although it has the same device as "/": mounts are not merged by
  // device.
  EXPECT_EQ(fixed_mount_points(mountinfo, no_device_nodes, removable),
            (std::vector<std::filesystem::path>{"/", "/mnt/Second Disk", "/also-root"}));
}

TEST(FixedMounts, LocalFixedDisksWithTheirPhysicalDisk) {
  const std::string_view mountinfo =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "23 22 0:21 / /proc rw shared:5 - proc proc rw\n"
      "30 22 8:1 / /mnt/data rw shared:9 - ext4 /dev/sda1 rw\n"
      "31 22 8:17 / /media/usb rw shared:10 - vfat /dev/sdb1 rw\n"
      "34 22 179:1 / /media/sd rw shared:11 - vfat /dev/mmcblk0p1 rw\n"
      "35 22 8:2 / /mnt/more rw shared:12 - ext4 /dev/sda2 rw\n"
      "36 22 0:40 / /tmp rw shared:13 - tmpfs tmpfs rw\n";
  // sda is one disk with two partitions; sdb sits on a USB bus and the
  // mmc card on an SD bus, neither counts as local and fixed.
  const DiskLookup lookup = [](std::uint32_t major, std::uint32_t minor) -> std::optional<DiskFacts> {
    // The second member identifies the whole disk, with its major number in the upper 32 bits and
    // its first minor in the lower: sdb1 is 8:17, its disk 8:16. Minors 1 and 2 of major 8 share
    // one value, and so the two partitions of sda compare equal below.
    if (major == 259) return DiskFacts{true, (std::uint64_t{259} << 32) | 0};
    if (major == 8 && (minor == 1 || minor == 2)) return DiskFacts{true, std::uint64_t{8} << 32};
    if (major == 8 && minor == 17) return DiskFacts{false, (std::uint64_t{8} << 32) | 16};
    if (major == 179) return DiskFacts{false, std::uint64_t{179} << 32};
    return std::nullopt;
  };
  const auto drives = local_fixed_drives(mountinfo, no_device_nodes, lookup);
  // Asserted because the entries are indexed next; the stick, the card, proc and tmpfs are left
  // out.
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].mount_point, "/");
  EXPECT_EQ(drives[1].mount_point, "/mnt/data");
  EXPECT_EQ(drives[2].mount_point, "/mnt/more");
  EXPECT_EQ(drives[1].disk, drives[2].disk);
  EXPECT_NE(drives[0].disk, drives[1].disk);
  struct Case {
    std::string path;
    bool local_fixed;
  };
  // A path is judged by the mount that holds it: "/home/player/Games" has none of its own and
  // falls to "/", while "/media/sd" is a mount point itself. "/tmp" and "/proc" count as local and
  // fixed here although they are not among the drives above, so the two answers are not
  // interchangeable.
  const Case cases[] = {
      {"/home/player/Games", true}, {"/mnt/data/Games", true}, {"/media/usb/Games", false},
      {"/media/sd", false},         {"/tmp/x", true},          {"/proc/1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_on_local_fixed_disk(mountinfo, c.path, no_device_nodes, lookup), c.local_fixed) << c.path;
}

}  // namespace
}  // namespace ridod::platform
