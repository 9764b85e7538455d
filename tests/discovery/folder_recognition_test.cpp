/*
 * Checks how a game folder is recognised: by refused folder names, by marker files and the XML
 * text in them, by whole folder rules, by a launcher's library file and by slot markers. Most
 * tests build real trees under temporary folders, so links, a FIFO and oversized files meet the
 * same calls as plain files, while the XML and mount cases work on text alone. Marker checks keep
 * a plain no apart from input that cannot be judged, and the expectations depend on that
 * difference.
 */
#include "discovery/folder_recognition.hpp"

#include <gtest/gtest.h>

#include "discovery/file_texts.hpp"
#include "discovery_fixture.hpp"
#include "platform/mounts.hpp"
#include "support/planted_fifo.hpp"

namespace ridod::discovery {
namespace {

using content_rules::Marker;
using content_rules::MarkerKind;

TEST(XmlMarker, ContentTestTable) {
  const std::vector<std::string> path{"Settings", "Region"};
  struct Case {
    std::string bytes;
    XmlMarkerOutcome outcome;
  };
  // utf16le writes no byte order mark, so the mark is put in front by hand.
  const std::string bom_utf16 = std::string("\xFF\xFE", 2) + testing::utf16le("<Settings><Region>cn</Region></Settings>");
  // "differs" is for readable text without the wanted value: another letter case, a leading space,
  // a namespace, another root or no Region. "unusable" is for text that cannot be judged: a
  // repeated Region, a child element inside it, a DOCTYPE, a missing end tag or bad bytes. Text
  // split by CDATA is joined first, so c and n still make cn.
  const Case cases[] = {
      {"<Settings><Region>cn</Region></Settings>", XmlMarkerOutcome::match},
      {"\xEF\xBB\xBF<Settings><Region>cn</Region></Settings>", XmlMarkerOutcome::match},
      {bom_utf16, XmlMarkerOutcome::match},
      {"<Settings><Region>c<![CDATA[n]]></Region></Settings>", XmlMarkerOutcome::match},
      {"<Settings><Region> cn</Region></Settings>", XmlMarkerOutcome::differs},
      {"<Settings><Region>CN</Region></Settings>", XmlMarkerOutcome::differs},
      {"<Other><Region>cn</Region></Other>", XmlMarkerOutcome::differs},
      {"<Settings xmlns=\"urn:x\"><Region>cn</Region></Settings>", XmlMarkerOutcome::differs},
      {"<Settings></Settings>", XmlMarkerOutcome::differs},
      {"<Settings><Region>cn</Region><Region>cn</Region></Settings>", XmlMarkerOutcome::unusable},
      {"<Settings><Region><x/>cn</Region></Settings>", XmlMarkerOutcome::unusable},
      {"<!DOCTYPE Settings [<!ENTITY e \"cn\">]><Settings><Region>&e;</Region></Settings>", XmlMarkerOutcome::unusable},
      {"<Settings><Region>cn</Region>", XmlMarkerOutcome::unusable},
      {"<Settings><Region>\xFF</Region></Settings>", XmlMarkerOutcome::unusable},
      {std::string("\xFF\xFE<\0", 4), XmlMarkerOutcome::unusable},
  };
  for (const auto& c : cases) EXPECT_EQ(check_xml_marker_content(c.bytes, path, "cn"), c.outcome) << c.bytes;
  // An empty path names no element, so even a well-formed document gives no match.
  EXPECT_EQ(check_xml_marker_content("<Settings/>", {}, ""), XmlMarkerOutcome::differs);
  std::string many = "<Settings>";
  // Without these 8200 empty siblings the document is the first match of the table, so their
  // number alone makes it unusable.
  for (int i = 0; i < 8200; ++i) many += "<a/>";
  many += "<Region>cn</Region></Settings>";
  EXPECT_EQ(check_xml_marker_content(many, path, "cn"), XmlMarkerOutcome::unusable);
}

TEST(FolderRecognition, NamesEntriesAndMarkers) {
  EXPECT_TRUE(has_forbidden_folder_name("/games/Windows/x"));
  EXPECT_TRUE(has_forbidden_folder_name("/mnt/$RECYCLE.BIN"));
  // Names are compared as whole components: windowsapps2 merely begins with a refused one.
  EXPECT_FALSE(has_forbidden_folder_name("/games/windowsapps2"));
  // One component: the five names in any ASCII case, whole.
  const std::pair<std::string_view, bool> components[] = {
      {"windows", true},     {"WINDOWS", true},      {"ProgramData", true}, {"WindowsApps", true},
      {"$Recycle.Bin", true}, {"system volume information", true},       {"windows2", false},
      {"win", false},        {"System Volume", false}, {"", false},
  };
  for (const auto& [component, forbidden] : components) {
    EXPECT_EQ(is_forbidden_folder_name(component), forbidden) << component;
    // An empty name adds no component to a path, so it is tried with the single-name check alone.
    if (!component.empty()) {
      EXPECT_EQ(has_forbidden_folder_name(std::filesystem::path("/games") / std::string(component)), forbidden)
          << component;
    }
  }

  ridod::testing::TempDir dir;
  const auto game = dir / "GTA";
  ridod::testing::write_bytes(game / "game_scarlett_master.exe", "x");
  ridod::testing::write_bytes(game / "x64" / "data.rpf", "x");
  std::filesystem::create_directory_symlink(game / "x64", game / "linked");
  EXPECT_EQ(marker_entry_exists(game, "game_scarlett_master.exe", MarkerKind::file), Probe::yes);
  EXPECT_EQ(marker_entry_exists(game, "x64\\data.rpf", MarkerKind::file), Probe::yes);
  EXPECT_EQ(marker_entry_exists(game, "x64/data.rpf", MarkerKind::directory), Probe::no);
  // Following the link would reach the real x64/data.rpf, so the answer is no only while links on
  // the way are refused.
  EXPECT_EQ(marker_entry_exists(game, "linked/data.rpf", MarkerKind::file), Probe::no);
  // The first and third would reach real files if simply joined to the folder; it is the spelling
  // of the marker path that rules them out.
  for (const char* bad : {"../GTA/game_scarlett_master.exe", "/game_scarlett_master.exe", "x64//data.rpf", "c:x"}) {
    EXPECT_EQ(marker_entry_exists(game, bad, MarkerKind::file), Probe::no) << bad;
  }
  EXPECT_EQ(is_real_directory_path(game), Probe::yes);
  EXPECT_EQ(is_real_directory_path(game / "linked"), Probe::no);
  EXPECT_EQ(is_real_directory_path("relative/x"), Probe::no);
  // A dot-dot step, a double quote or a drive-letter spelling gives no path at all, not a
  // cleaned-up one.
  EXPECT_FALSE(fixed_drive_path("/a/../b").has_value());
  EXPECT_FALSE(fixed_drive_path("/a/\"b").has_value());
  EXPECT_FALSE(fixed_drive_path("C:\\Games").has_value());
}

TEST(FolderRecognition, MarkersWithContentAndFolderRules) {
  ridod::testing::TempDir dir;
  // Resolved first, because the rule results below are compared with this text, and a temporary
  // folder reached through a link would otherwise be spelled differently.
  const auto game = std::filesystem::canonical(dir.path()) / "Game";
  ridod::testing::write_bytes(game / "Config" / "Settings.xml", "<Settings><Region>cn</Region></Settings>");
  ridod::testing::write_bytes(game / "Game.exe", "x");
  // One byte over the cap, so it is the size that makes this file unusable.
  ridod::testing::write_bytes(game / "big.xml", std::string(xml_marker_file_cap + 1, ' '));
  std::filesystem::create_symlink(game / "Config" / "Settings.xml", game / "link.xml");
  ridod::testing::PlantedFifo fifo(game / "fifo.xml");
  const content_rules::MarkerContent content{{{"Settings", "Region"}, "cn"}};
  auto marker = [&](std::string path, MarkerKind kind, bool with_content) {
    return Marker{std::move(path), kind, with_content ? std::optional(content) : std::nullopt};
  };
  EXPECT_EQ(check_marker(game, marker("Config\\Settings.xml", MarkerKind::file, true)), MarkerCheck::match);
  EXPECT_EQ(check_marker(game, marker("Game.exe", MarkerKind::file, false)), MarkerCheck::match);
  EXPECT_EQ(check_marker(game, marker("Gone.exe", MarkerKind::file, false)), MarkerCheck::missing);
  // An entry of the wrong kind is unusable, not missing: Config is there, but as a folder.
  EXPECT_EQ(check_marker(game, marker("Config", MarkerKind::file, false)), MarkerCheck::unusable);
  EXPECT_EQ(check_marker(game, marker("link.xml", MarkerKind::file, true)), MarkerCheck::unusable);
  EXPECT_EQ(check_marker(game, marker("big.xml", MarkerKind::file, true)), MarkerCheck::unusable);
  EXPECT_EQ(check_marker(game, marker("../Game/Game.exe", MarkerKind::file, false)), MarkerCheck::unusable);
  // Opening a FIFO for reading can block until a writer comes, so the call runs under a deadline
  // and a blocking open fails the test instead of hanging it.
  const auto fifo_check = fifo.call_before_deadline(
      "check_marker", [&] { return check_marker(game, marker("fifo.xml", MarkerKind::file, true)); });
  EXPECT_EQ(fifo_check, MarkerCheck::unusable);

  content_rules::FolderRule rule;
  // A rule with no marker groups finds nothing, even in an existing folder.
  EXPECT_FALSE(resolve_folder_by_rule(game.string(), rule).has_value());
  // One fitting group is enough: the first fails on Missing.exe, while both markers of the second
  // hold. The second also mixes a bare marker with one whose content is checked.
  rule.anyOf = {{marker("Missing.exe", MarkerKind::file, false)},
                {marker("Game.exe", MarkerKind::file, false), marker("Config/Settings.xml", MarkerKind::file, true)}};
  EXPECT_EQ(resolve_folder_by_rule(game.string(), rule), game.string());
  // The groups still fit, so the refusal comes from the exclude marker alone.
  rule.exclude = {marker("Config", MarkerKind::directory, false)};
  EXPECT_FALSE(resolve_folder_by_rule(game.string(), rule).has_value());
  // Two exclude markers, the folder holding only the second: refused too;
  // holding neither: found.
  rule.exclude = {marker("Demo", MarkerKind::directory, false), marker("Config", MarkerKind::directory, false)};
  EXPECT_FALSE(resolve_folder_by_rule(game.string(), rule).has_value());
  rule.exclude = {marker("Demo", MarkerKind::directory, false), marker("Gone.exe", MarkerKind::file, false)};
  EXPECT_EQ(resolve_folder_by_rule(game.string(), rule), game.string());
  rule.exclude.clear();
  // One empty group holds no marker that could fail, so the folder is found, unlike with the rule
  // above that had no group.
  rule.anyOf = {{}};
  EXPECT_EQ(resolve_folder_by_rule(game.string(), rule), game.string());
  EXPECT_EQ(normalize_install_root(game.string() + "/"), game.string());
}

TEST(FixedMounts, AFolderOnARemovableDiskIsRefused) {
  const std::string_view mountinfo =
      "22 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
      "31 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "32 22 0:45 / /home rw - btrfs /dev/nvme0n1p3 rw\n";
  // Answers for device 8:17 alone, the one mounted at /media/usb in the table; other numbers get a
  // definite false, not an empty answer.
  const auto removable = [](std::uint32_t major, std::uint32_t minor) -> std::optional<bool> {
    return major == 8 && minor == 17;
  };
  // Finds no device for any path, so the result does not depend on the device nodes of the machine
  // running the test.
  const platform::BlockDeviceLookup no_device_nodes = [](const std::filesystem::path&) {
    return std::optional<platform::DeviceNumber>{};
  };
  EXPECT_TRUE(platform::is_on_removable_mount(mountinfo, "/media/usb/Games/GTA", no_device_nodes, removable));
  // /media/usb2 shares the text of the mount point but is not below it, so a bare prefix
  // comparison would wrongly put it on the removable disk.
  EXPECT_FALSE(platform::is_on_removable_mount(mountinfo, "/media/usb2/Games", no_device_nodes, removable));
  EXPECT_FALSE(platform::is_on_removable_mount(mountinfo, "/home/p/Games", no_device_nodes, removable));
}

TEST(FolderRecognition, LaunchLibraryTable) {
  testing::MachineFixture fixture;
  const auto tool = fixture.root() / "tools.ridod.trellan-launcher";
  struct Case {
    std::string bytes;
    std::optional<std::string> folder;
    bool confirm;
  };
  // 20 bytes before the padding and 2 after it make 65558, which is too long to be read although
  // the JSON is valid.
  const std::string big = R"({"game":"/g","pad":")" + std::string(65536, 'x') + R"("})";
  const std::string exact = [] {
    std::string text = R"({"game":"/g","pad":"")";
    // The text is 21 bytes here, so 65514 fillers go in before its last quote; that makes 65535,
    // and the closing brace brings it to 65536, the size still read.
    text.insert(text.size() - 1, std::string(65536 - text.size() - 1, 'x'));
    return text + "}";
  }();
  // Confirmation is on for a literal true only; "yes" and null leave it off without spoiling the
  // folder. A game that is not a string, a root that is not an object or a cut-off text gives no
  // library.
  const Case cases[] = {
      {R"({"game":"/games/GTA6"})", "/games/GTA6", false},
      {R"({"game":"/games/GTA6","game_confirmation_required":true})", "/games/GTA6", true},
      {R"({"game":"/games/GTA6","game_confirmation_required":"yes"})", "/games/GTA6", false},
      {R"({"game":"/games/GTA6","game_confirmation_required":null})", "/games/GTA6", false},
      {R"({"game":42})", std::nullopt, false},
      {R"(["/games/GTA6"])", std::nullopt, false},
      {R"({"game":"/g")", std::nullopt, false},
      {big, std::nullopt, false},
      {exact, "/g", false},
  };
  for (const auto& c : cases) {
    fixture.write(tool / "launch-library.json", c.bytes);
    const auto library = read_launch_library(tool);
    // Must stop the test on a mismatch, since the lines below dereference the expected folder.
    ASSERT_EQ(library.has_value(), c.folder.has_value()) << c.bytes.substr(0, 80);
    if (!library) continue;
    EXPECT_EQ(library->game_folder, *c.folder);
    EXPECT_EQ(library->confirm, c.confirm);
  }
  EXPECT_EQ(exact.size(), 65536u);
  // A link in place of the file is not read.
  std::filesystem::remove(tool / "launch-library.json");
  fixture.write(fixture.root() / "real.json", R"({"game":"/g"})");
  std::filesystem::create_symlink(fixture.root() / "real.json", tool / "launch-library.json");
  // The link leads to a valid library, so nothing but its being a link can make this empty.
  EXPECT_FALSE(read_launch_library(tool).has_value());
  EXPECT_FALSE(read_launch_library(fixture.root() / "missing").has_value());
}

TEST(FolderRecognition, SlotMarkerAnywhereAboveExcludes) {
  testing::MachineFixture fixture;
  const auto games = fixture.root() / "games";
  std::filesystem::create_directories(games / "slot" / "inner");
  std::filesystem::create_directories(games / "plain" / "inner");
  fixture.write(games / "slot" / ".ridod-gta6-slot.json", "{}");
  // Any kind of entry counts, a dangling link included.
  std::filesystem::create_directories(games / "linked" / "inner");
  // The target is never created, so a check that follows links would take this marker for absent.
  std::filesystem::create_symlink(games / "nowhere", games / "linked" / ".ridod-gta6-slot.json");
  struct Case {
    std::filesystem::path path;
    bool free;
  };
  // A folder that does not exist is not free either, though no marker lies above it: a path that
  // cannot be checked counts as excluded.
  const Case cases[] = {
      {games / "plain" / "inner", true}, {games / "slot", false},   {games / "slot" / "inner", false},
      {games / "linked" / "inner", false}, {games / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_slot_marker_free(c.path), c.free) << c.path;
  // This check is asked about the folder holding the marker itself, while is_slot_marker_free
  // above also looks at its parents.
  EXPECT_TRUE(has_slot_marker(games / "slot"));
  EXPECT_FALSE(has_slot_marker(games / "plain"));
}

}  // namespace
}  // namespace ridod::discovery
