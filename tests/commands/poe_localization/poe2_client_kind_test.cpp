// The second game's client kind over real folders with the game library's
// answers played by the test, and the Steam build id over manifest texts.
#include <gtest/gtest.h>

#include "commands/poe_localization/poe2_client_kind.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_localization::test {
namespace {

namespace stdfs = std::filesystem;

// Wraps the body in the quoted AppState block, so a case spells out only its key lines. Nothing is
// put between the body and the closing brace, so each key line has to bring its own newline.
std::string poe2_manifest(std::string_view body) {
  return "\"AppState\"\n{\n" + std::string(body) + "}\n";
}

TEST(Poe2SteamBuildId, Table) {
  const std::string app = "\t\"appid\"\t\t\"2694490\"\n";
  struct Case {
    std::string name;
    std::string manifest;
    std::optional<std::string> expected;
  };
  // The build id stays text: 32 nines, far more than a 64-bit integer holds, come back unchanged,
  // and a 33rd digit gives no value. Doubled keys also give no value instead of the first or the
  // last one, and a good build id counts only beside exactly one app id of this game.
  const std::vector<Case> cases = {
      {"build id", poe2_manifest(app + "\t\"buildid\"\t\t\"19871234\"\n"), "19871234"},
      {"key in another case", poe2_manifest(app + "\t\"BuildID\"\t\t\"7\"\n"), "7"},
      {"32 digits", poe2_manifest(app + "\t\"buildid\"\t\t\"" + std::string(32, '9') + "\"\n"),
       std::string(32, '9')},
      {"33 digits", poe2_manifest(app + "\t\"buildid\"\t\t\"" + std::string(33, '9') + "\"\n"), std::nullopt},
      {"two build ids", poe2_manifest(app + "\t\"buildid\"\t\t\"1\"\n\t\"buildid\"\t\t\"2\"\n"), std::nullopt},
      {"empty build id", poe2_manifest(app + "\t\"buildid\"\t\t\"\"\n"), std::nullopt},
      {"letters", poe2_manifest(app + "\t\"buildid\"\t\t\"12a\"\n"), std::nullopt},
      {"another game", poe2_manifest("\t\"appid\"\t\t\"238960\"\n\t\"buildid\"\t\t\"1\"\n"), std::nullopt},
      {"two app ids", poe2_manifest(app + app + "\t\"buildid\"\t\t\"1\"\n"), std::nullopt},
      {"no app id", poe2_manifest("\t\"buildid\"\t\t\"1\"\n"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(poe2_steam_build_id(c.manifest), c.expected) << c.name;
}

TEST(Poe2ClientKind, Table) {
  testing::TempDir home;
  // The manifest lookup below answers only when the asked path equals this one, and path equality
  // compares spelling, not the folder on disk. Resolving links in the temp path first keeps one
  // folder from having two spellings.
  const auto folder = stdfs::canonical(home.path()) / "Path of Exile 2";
  const std::string steam_manifest = poe2_manifest("\t\"appid\"\t\t\"2694490\"\n\t\"buildid\"\t\t\"42\"\n");
  struct Case {
    std::string name;
    std::vector<std::string> marks;
    std::optional<std::string> manifest;
    std::vector<Poe2InstallCandidate> candidates;
    Poe2ClientFacts expected;
  };
  // The cases fix the order of decision. A mark in the folder wins over a Steam manifest, and the
  // build is then dropped; a manifest with a build wins next; candidates come last. A manifest
  // without a build id decides nothing, so that case falls through to the candidate and ends as
  // epic.
  const std::vector<Case> cases = {
      {"nothing known", {}, std::nullopt, {}, {}},
      {"official folder", {"Content.ggpk"}, steam_manifest, {}, {Poe2ClientKind::official, std::nullopt}},
      {"Epic folder", {".egstore"}, steam_manifest, {}, {Poe2ClientKind::epic, std::nullopt}},
      {"Steam", {}, steam_manifest, {}, {Poe2ClientKind::steam, "42"}},
      {"Steam manifest without a build",
       {},
       poe2_manifest("\t\"appid\"\t\t\"2694490\"\n"),
       {{folder.string(), "epic"}},
       {Poe2ClientKind::epic, std::nullopt}},
      {"first candidate at the folder decides",
       {},
       std::nullopt,
       {{(folder.parent_path() / "other").string(), "epic"}, {folder.string(), "official"}, {folder.string(), "epic"}},
       {Poe2ClientKind::official, std::nullopt}},
      {"candidate of another region", {}, std::nullopt, {{folder.string(), "tencent"}}, {}},
  };
  for (const auto& c : cases) {
    // Without this a mark would outlive its case: Content.ggpk from the official case would still
    // stand beside .egstore in the Epic one.
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    // Marks are made as directories, even Content.ggpk, so the name being there is enough whatever
    // its type.
    for (const auto& mark : c.marks) stdfs::create_directories(folder / mark);
    Poe2InstallLookups lookups{
        [&](const stdfs::path& asked) { return asked == folder ? c.manifest : std::nullopt; },
        [&] { return c.candidates; }};
    auto facts = find_poe2_install_for_check(folder, lookups);
    ASSERT_TRUE(facts) << c.name << ": " << facts.error();
    EXPECT_EQ(*facts, c.expected) << c.name;
  }
}

TEST(Poe2ClientKind, MissingFoldersAndLinksAreRefused) {
  testing::TempDir home;
  const auto base = stdfs::canonical(home.path());
  auto facts = find_poe2_install_for_check(base / "missing", {});
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), "未找到游戏目录");
  // A path that exists but is a plain file gets the same answer as a missing one.
  testing::write_bytes(base / "file", "x");
  facts = find_poe2_install_for_check(base / "file", {});
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), "未找到游戏目录");
  stdfs::create_directories(base / "real");
  stdfs::create_directory_symlink(base / "real", base / "link");
  // The base is already canonical, so the last component is the only link in the path. Its target
  // is a real folder, which means the refusal comes from the link itself and not from a missing
  // folder.
  facts = find_poe2_install_for_check(base / "link", {});
  ASSERT_FALSE(facts);
  EXPECT_NE(facts.error().find("reparse point"), std::string::npos) << facts.error();
}

}  // namespace
}  // namespace ridod::poe_localization::test
