/*
 * Tests the store that keeps launch options in one JSON file per game and folder, with a previous
 * copy beside it. A save replaces the values that fit the current version, keeps the rest and
 * first asks a callback whether the game mount is still current. Reads treat an unusable file as
 * absent and turn to the copy, while the mods switch reads as off when the file is damaged. The
 * tests write raw file text, go through the store and compare the resulting bytes.
 */
#include "commands/launch/saved_options.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Version A declares "fps" (a number) and "dx" ("11" or "12").
bool fits_version_a(std::string_view id, const json::Value& value) {
  if (id == "fps") return value.is_number();
  if (id == "dx") return value.is_string() && (value.as_string() == "11" || value.as_string() == "12");
  // An id that version A does not declare never fits, whatever its value; this is what makes a
  // save keep "vulkan" as another version's option.
  return false;
}
const OptionFits fits_a = fits_version_a;
const auto always_current = [] { return true; };

TEST(SavedOptions, SavingKeepsOtherVersionsValuesAndThePreviousCopy) {
  TempDir home;
  SavedOptionsStore store(home / "options");
  const auto path = store.options_path("poe1", "/g/PoE");
  // One entry of each sort: "fps" and "dx" fit version A, "vulkan" does not, and the "$" entry is
  // a switch rather than an option.
  write_bytes(path, R"({"fps":60,"dx":"11","vulkan":true,"$gentleAltF4":true})");
  auto saved = store.save("poe1", "/g/PoE", fits_a, {SavedOptions{{"fps", json::Value(144)}}, std::nullopt, std::nullopt},
                          always_current);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (SavedOptions{{"fps", json::Value(144)}}));  // "dx" was replaced away, switches never answered
  // Keys are written in sorted order, so the exact text can be compared. "vulkan" and the switch
  // survive because the save replaces only what fits version A.
  EXPECT_EQ(read_bytes(path), R"({"$gentleAltF4":true,"fps":144,"vulkan":true})");
  // The copy holds the values from before the save but is written anew: its keys are sorted,
  // unlike in the text stored above.
  EXPECT_EQ(read_bytes(home / "options" / (path.stem().string() + ".previous.json")),
            R"({"$gentleAltF4":true,"dx":"11","fps":60,"vulkan":true})");
  EXPECT_TRUE(store.gentle_alt_f4("poe1", "/g/PoE"));
  EXPECT_TRUE(store.mods_enabled("poe1", "/g/PoE"));  // absent reads as on
}

TEST(SavedOptions, OneFileServesEveryWritingOfTheFolder) {
  SavedOptionsStore store("/store");
  // Case, slash direction and a trailing separator must not lead to a second file, or options
  // saved under one writing would be lost under another.
  EXPECT_EQ(store.options_path("poe1", "C:/Games/PoE/"), store.options_path("poe1", "c:\\games\\poe"));
  // lostark's root is the folder above EFGame, so both writings name the same install.
  EXPECT_EQ(store.options_path("lostark", "/g/LostArk/EFGame"), store.options_path("lostark", "/g/LostArk"));
  EXPECT_NE(store.options_path("poe1", "/g/PoE"), store.options_path("poe2", "/g/PoE"));
  EXPECT_EQ(store.options_path("poe1", "/g/PoE").filename().string().size(), 64U + 5U);
}

TEST(SavedOptions, AnUnusableFileCountsAsAbsentAndTheCopyIsRead) {
  TempDir home;
  SavedOptionsStore store(home.path());
  const auto path = store.options_path("poe1", "/g");
  const auto previous = home / (path.stem().string() + ".previous.json");
  write_bytes(previous, R"({"fps":30})");
  // In order: a string one character over the limit, a null, an array as value, an array at the
  // top level, a repeated key and text that is not JSON. A single bad entry makes the whole file
  // unusable, and the read falls back to fps 30 from the copy.
  const std::vector<std::string> unusable = {
      "{\"fps\":\"" + std::string(257, 'x') + "\"}", R"({"fps":null})", R"({"fps":[1]})", R"([1])",
      R"({"fps":1,"fps":2})", "not json"};
  for (const auto& text : unusable) {
    write_bytes(path, text);
    EXPECT_FALSE(SavedOptionsStore::read_file(path).has_value()) << text;
    EXPECT_EQ(store.read_for_version("poe1", "/g", fits_a), (SavedOptions{{"fps", json::Value(30)}})) << text;
  }
  // 256 characters are still accepted, so the limit lies between this and the 257 above.
  write_bytes(path, "{\"dx\":\"" + std::string(256, 'x') + "\"}");
  EXPECT_TRUE(SavedOptionsStore::read_file(path).has_value());
}

// A missing file or a missing switch reads as on, but a damaged file reads as off, because it may
// have held a false that can no longer be read.
TEST(SavedOptions, TheModsSwitchTurnsOffWhenTheFileIsDamaged) {
  struct Row {
    const char* what;
    std::optional<std::string> file;
    bool reads_on;
    // After damage the save must write false itself. It leaves an intact file behind, and without
    // the entry the switch would then read as on.
    std::optional<bool> saved_switch;  // after a save without the switch
  };
  const std::vector<Row> rows = {
      {"no files at all", std::nullopt, true, std::nullopt},
      {"switch absent", R"({})", true, std::nullopt},
      {"switch on", R"({"$modsEnabled":true})", true, true},
      {"switch a number", R"({"$modsEnabled":1})", false, std::nullopt},
      {"damaged file", R"({"$modsEnabled":)", false, false},
  };
  for (const Row& row : rows) {
    TempDir home;
    SavedOptionsStore store(home.path());
    const auto path = store.options_path("gta6", "/g/GTA6");
    if (row.file) write_bytes(path, *row.file);
    EXPECT_EQ(store.mods_enabled("gta6", "/g/GTA6"), row.reads_on) << row.what;
    // No mods switch is passed, so whatever stands under "$modsEnabled" afterwards comes from the
    // old file or its damage.
    ASSERT_TRUE(store.save("gta6", "/g/GTA6", fits_a, {std::nullopt, false, std::nullopt}, always_current).has_value())
        << row.what;
    const auto saved = SavedOptionsStore::read_file(path);
    ASSERT_TRUE(saved.has_value()) << row.what;
    const auto it = saved->find("$modsEnabled");
    // The row with a number checks only that the saved file can be read again.
    if (row.saved_switch) {
      ASSERT_NE(it, saved->end()) << row.what;
      EXPECT_EQ(it->second, json::Value(*row.saved_switch)) << row.what;
    } else if (std::string(row.what) != "switch a number") {
      EXPECT_EQ(it, saved->end()) << row.what;
    }
  }
}

TEST(SavedOptions, RefusesOversizedMapsAndAMountThatChangedAndLeavesTheFilesAlone) {
  TempDir home;
  SavedOptionsStore store(home.path());
  const auto path = store.options_path("poe1", "/g");
  write_bytes(path, R"({"fps":60})");
  SavedOptions big;
  // Each value has 250 characters and would be accepted alone; together they come to 1200 * 250 =
  // 300000, so it is the map as a whole that is refused.
  for (int i = 0; i < 1200; ++i) big.emplace("option" + std::to_string(i), json::Value(std::string(250, 'v')));
  auto refused = store.save("poe1", "/g", fits_a, {big, std::nullopt, std::nullopt}, always_current);
  EXPECT_EQ(refused.error(), game_error(ErrorCode::invalid_params, "saved launch options exceed the size limit"));
  // The options themselves are fine here; the callback answering false is what stops the save.
  auto gone = store.save("poe1", "/g", fits_a, {SavedOptions{{"fps", json::Value(1)}}, std::nullopt, std::nullopt},
                         [] { return false; });
  EXPECT_EQ(gone.error(), game_error(ErrorCode::unavailable, "the game mount is no longer current"));
  // Checked after both refusals, so neither may have touched the file.
  EXPECT_EQ(read_bytes(path), R"({"fps":60})");
  EXPECT_TRUE(SavedOptionsStore::files_absent(home / "none.json"));
}

}  // namespace
}  // namespace ridod::launch
