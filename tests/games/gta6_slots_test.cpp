// The game-path fallback over real slot records in a temporary home: a
// local data folder with binding files, a LocalAppData folder, game folders
// and slot folders with their markers and "Vantle" folders.
#include "games/slots/gta6_slots.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::games {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

const std::string own_id(64, 'a');

struct SlotHome {
  TempDir home;
  stdfs::path app_data = home / "data/com.ridod.tidewell";
  stdfs::path local = home / "local";
  stdfs::path game = home / "games/gta6";

  SlotHome() {
    stdfs::create_directories(app_data);
    stdfs::create_directories(local);
    stdfs::create_directories(game);
  }
  SlotFoldersSource source(SlotBuild build = SlotBuild::production) const {
    return [folders = SlotFolders{app_data, local, build}] { return std::optional<SlotFolders>(folders); };
  }
  void bind(const std::string& install_id, const std::string& text) const {
    write_bytes(slot_bindings_path(app_data, install_id), text);
  }
  // A slot folder with its marker and, unless told otherwise, its runtime.
  void make_slot(const stdfs::path& slot, const std::string& owner, bool test, bool with_vantle = true) const {
    write_bytes(slot / ".ridod-gta6-slot.json",
                "{\"schema\":1,\"install_id\":\"" + owner + "\",\"test\":" + (test ? "true" : "false") + "}");
    if (with_vantle) stdfs::create_directories(slot / "Vantle");
  }
  stdfs::path adjacent_slot(bool test = false) const {
    return home / (std::string("games/gta6") + (test ? "-RIDOD-test" : "-RIDOD"));
  }
};

std::string binding_text(std::string_view location, const stdfs::path& root, const stdfs::path& slot,
                         std::string_view previous = {}) {
  std::string text = "{\"location\":\"" + std::string(location) + "\",\"gameRoot\":\"" + root.string() +
                     "\",\"slotDirectory\":\"" + slot.string() + "\"";
  if (!previous.empty()) text += ",\"previousOwner\":\"" + std::string(previous) + "\"";
  return text + "}";
}

TEST(SlotIdTest, LengthAndDigits) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(12, 'a'), true},  {std::string(11, 'a'), false}, {std::string(128, 'F'), true},
      {std::string(129, '0'), false}, {"0123456789ag", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_slot_id(c.text), c.ok) << c.text;
}

TEST(SavedBindingTest, BothFormsAndRefusals) {
  auto binding = parse_saved_binding(R"({"location":"previous","gameRoot":"/g","slotDirectory":"/s","previousOwner":"ab"})");
  ASSERT_TRUE(binding);
  EXPECT_EQ(std::get<SlotBinding>(*binding),
            (SlotBinding{SlotLocation::previous, "/g", "/s", std::string("ab")}));
  auto array = parse_saved_binding(R"(["fallback","/g","/s"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<SlotBinding>(*array).location, SlotLocation::fallback);
  auto older = parse_saved_binding("\"fallback\"");
  ASSERT_TRUE(older);
  EXPECT_EQ(std::get<SlotLocation>(*older), SlotLocation::fallback);
  for (const auto* bad : {R"({"location":"adjacent","gameRoot":"/g","slotDirectory":"/s","extra":1})",
                          R"({"location":"adjacent","gameRoot":"/g"})", "\"Adjacent\"",
                          R"({"location":"adjacent","gameRoot":"/g","gameRoot":"/h","slotDirectory":"/s"})"}) {
    auto read = parse_saved_binding(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), untagged_binding_text);
  }
  auto written = json::to_json_text(SlotBinding{SlotLocation::adjacent, "/g", "/s", std::nullopt});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"location":"adjacent","gameRoot":"/g","slotDirectory":"/s"})");
}

TEST(SlotContextTest, CandidateNames) {
  SlotHome home;
  const std::string id = "0123456789abcdef0123";
  auto production = build_slot_context(home.app_data, home.local, home.game, id, SlotBuild::production);
  ASSERT_TRUE(production);
  EXPECT_EQ(production->adjacent.slot_folder(), home.adjacent_slot());
  EXPECT_EQ(production->fallback.slot_folder(), home.local / "RIDOD Games/gta6/0123456789ab");
  auto test = build_slot_context(home.app_data, home.local, home.game / "", id, SlotBuild::test);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->adjacent.slot_folder(), home.adjacent_slot(true));
  EXPECT_EQ(test->fallback.slot_folder(), home.local / "RIDOD Games/gta6-test/0123456789ab");
  auto root = build_slot_context(home.app_data, home.local, "/", id, SlotBuild::production);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->adjacent.slot_folder(), stdfs::path("/GTA6-RIDOD"));
  EXPECT_FALSE(build_slot_context(home.app_data, home.local, "relative/game", id, SlotBuild::production));
  EXPECT_FALSE(build_slot_context(home.app_data, home.local, home.game, "0123456789a", SlotBuild::production));
}

TEST(SlotBuildTest, ProductionOnlyForTheProgramsOwnIdentifier) {
  EXPECT_EQ(slot_build_of("com.ridod.tidewell"), SlotBuild::production);
  EXPECT_EQ(slot_build_of("com.ridod.tidewell.rc"), SlotBuild::test);
  EXPECT_EQ(slot_build_of(""), SlotBuild::test);
}

// The installation of the page's version at the game folder, as the
// fallback computes it for each version it is given.
std::string pc_id(const SlotHome& home) { return installation_identifier("gta6", "pc", home.game.string()); }

struct FallbackCase {
  std::string name;
  std::function<void(const SlotHome&)> plant;
  std::string install_id;  // the caller's identifier
  SlotBuild build;
  std::function<std::optional<stdfs::path>(const SlotHome&)> expected;  // none: path unchanged
};

TEST(GamePathFallbackTest, RecordedSlotsReplaceThePath) {
  const auto adjacent = [](const SlotHome& h) { return std::optional<stdfs::path>(h.adjacent_slot()); };
  const auto none = [](const SlotHome&) { return std::optional<stdfs::path>(); };
  const std::vector<FallbackCase> cases = {
      {"nothing recorded", [](const SlotHome&) {}, own_id, SlotBuild::production, none},
      {"adjacent slot bound to the version's installation",
       [](const SlotHome& h) {
         h.bind(pc_id(h), binding_text("adjacent", h.game, h.adjacent_slot()));
         h.make_slot(h.adjacent_slot(), std::string(40, 'c'), false);
       },
       own_id, SlotBuild::production, adjacent},
      {"slot bound to the caller's own installation",
       [](const SlotHome& h) {
         h.bind(own_id, binding_text("adjacent", h.game, h.adjacent_slot()));
         h.make_slot(h.adjacent_slot(), own_id, false);
       },
       own_id, SlotBuild::production, adjacent},
      {"older binding form naming the fallback slot",
       [](const SlotHome& h) {
         const auto slot = h.local / "RIDOD Games/gta6" / pc_id(h).substr(0, 12);
         h.bind(pc_id(h), "\"fallback\"");
         h.make_slot(slot, pc_id(h), false);
       },
       own_id, SlotBuild::production,
       [](const SlotHome& h) { return std::optional<stdfs::path>(h.local / "RIDOD Games/gta6" / pc_id(h).substr(0, 12)); }},
      {"fallback slot whose marker names another installation",
       [](const SlotHome& h) {
         const auto slot = h.local / "RIDOD Games/gta6" / pc_id(h).substr(0, 12);
         h.bind(pc_id(h), "\"fallback\"");
         h.make_slot(slot, std::string(40, 'd'), false);
       },
       own_id, SlotBuild::production, none},
      {"previous slot of its recorded previous owner",
       [](const SlotHome& h) {
         const auto slot = h.home / "old/Grand-RIDOD";
         h.bind(pc_id(h), binding_text("previous", h.game, slot, std::string(20, 'e')));
         h.make_slot(slot, std::string(20, 'e'), false);
       },
       own_id, SlotBuild::production,
       [](const SlotHome& h) { return std::optional<stdfs::path>(h.home / "old/Grand-RIDOD"); }},
      {"marker of the other build kind",
       [](const SlotHome& h) {
         h.bind(pc_id(h), binding_text("adjacent", h.game, h.adjacent_slot()));
         h.make_slot(h.adjacent_slot(), pc_id(h), true);
       },
       own_id, SlotBuild::production, none},
      {"test build with its own slot name",
       [](const SlotHome& h) {
         h.bind(pc_id(h), binding_text("adjacent", h.game, h.adjacent_slot(true)));
         h.make_slot(h.adjacent_slot(true), pc_id(h), true);
       },
       own_id, SlotBuild::test, [](const SlotHome& h) { return std::optional<stdfs::path>(h.adjacent_slot(true)); }},
      {"slot without its runtime folder",
       [](const SlotHome& h) {
         h.bind(pc_id(h), binding_text("adjacent", h.game, h.adjacent_slot()));
         h.make_slot(h.adjacent_slot(), pc_id(h), false, false);
       },
       own_id, SlotBuild::production, none},
      {"binding written for another game root",
       [](const SlotHome& h) {
         h.bind(pc_id(h), binding_text("adjacent", h.home / "elsewhere", h.adjacent_slot()));
         h.make_slot(h.adjacent_slot(), pc_id(h), false);
       },
       own_id, SlotBuild::production, none},
      {"binding file that is a link",
       [](const SlotHome& h) {
         write_bytes(h.home / "real.json", binding_text("adjacent", h.game, h.adjacent_slot()));
         stdfs::create_directories(slot_bindings_path(h.app_data, pc_id(h)).parent_path());
         stdfs::create_symlink(h.home / "real.json", slot_bindings_path(h.app_data, pc_id(h)));
         h.make_slot(h.adjacent_slot(), pc_id(h), false);
       },
       own_id, SlotBuild::production, none},
  };
  for (const auto& c : cases) {
    SlotHome home;
    c.plant(home);
    const auto path = home.game.string();
    const auto answer = resolve_game_path_with_fallback(home.source(c.build), "gta6", {"pc", "fixture-a"}, path,
                                                        c.install_id);
    const auto expected = c.expected(home);
    EXPECT_EQ(answer, expected ? expected->string() : path) << c.name;
    EXPECT_EQ(lookup_recorded_game_folder(home.source(c.build), "gta6", {"pc", "fixture-a"}, path, c.install_id)
                  .has_value(),
              expected.has_value())
        << c.name;
  }
}

TEST(GamePathFallbackTest, NoDataFolderKeepsThePath) {
  SlotHome home;
  home.bind(pc_id(home), binding_text("adjacent", home.game, home.adjacent_slot()));
  home.make_slot(home.adjacent_slot(), pc_id(home), false);
  const SlotFoldersSource unavailable = [] { return std::optional<SlotFolders>(); };
  EXPECT_EQ(resolve_game_path_with_fallback(unavailable, "gta6", {"pc"}, home.game.string(), own_id),
            home.game.string());
  EXPECT_EQ(resolve_game_path_with_fallback(SlotFoldersSource{}, "gta6", {"pc"}, home.game.string(), own_id),
            home.game.string());
  // Folders that reach the records but are not fit for use as data folders.
  const std::vector<SlotFolders> unusable = {
      {home.home / "data/../data/com.ridod.tidewell", home.local, SlotBuild::production},
      {home.app_data, home.home / "games/../local", SlotBuild::production},
  };
  for (const auto& folders : unusable) {
    const SlotFoldersSource source = [folders] { return std::optional<SlotFolders>(folders); };
    EXPECT_EQ(resolve_game_path_with_fallback(source, "gta6", {"pc"}, home.game.string(), own_id), home.game.string())
        << folders.app_data << " " << folders.local_app_data;
  }
  // The same records found through the real folders of the home.
  EXPECT_EQ(resolve_game_path_with_fallback(home.source(), "gta6", {"pc"}, home.game.string(), own_id),
            home.adjacent_slot().string());
}

TEST(InstallationIdentifierTest, SameFolderSameIdentifier) {
  EXPECT_EQ(installation_identifier("gta6", "pc", "D:\\Games\\GTA6\\"), installation_identifier("gta6", "pc", "d:/games/gta6"));
  EXPECT_NE(installation_identifier("gta6", "pc", "D:\\Games\\GTA6"), installation_identifier("gta6", "fixture-a", "D:\\Games\\GTA6"));
  EXPECT_EQ(installation_identifier("gta6", "pc", "x").size(), 64U);
}

}  // namespace
}  // namespace ridod::games
