// The small steps a found game's record is built with, over real files: the
// shortcut rows of its evidence from shell links the machine scan finds, and
// the pick of a Steam app manifest by the install folder's key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/environment.hpp"
#include "discovery/install_records.hpp"
#include "discovery/steam_library.hpp"
#include "discovery_fixture.hpp"

namespace ridod::discovery {
namespace {

// One run of the evidence step: the rows already there and the links whose rows must follow them.
struct EvidenceRowsCase {
  const char* name;
  std::vector<FinderEvidence> before;
  std::vector<std::string> link_names;  // shell links written to the desktop, in this order
};

// Takes paths from a real scan and checks that their rows are appended in the order given, behind
// the rows already present. In the second case the manifest row stays at index 0 and the shortcut
// comes at 1; in the third b, a and "c d" keep that order and are not sorted.
TEST(FoundGameSteps, ShortcutRowsFollowTheGivenPaths) {
  const EvidenceRowsCase cases[] = {
      {"no shortcuts", {{"卸载信息", "NC AION2"}}, {}},
      {"one after a manifest row", {{"Steam 应用清单", "/lib/appmanifest_1.acf"}}, {"游戏.lnk"}},
      {"several, in the order given", {}, {"b.lnk", "a.lnk", "c d.lnk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so links of an earlier case cannot turn up in the scan.
    testing::MachineFixture fx;
    const auto desktop = fx.drive_c() / "users" / "Public" / "Desktop";
    std::filesystem::create_directories(desktop);
    for (const auto& name : c.link_names) {
      // The values go by position in LnkShape: base path, empty suffix, Unicode LinkInfo, no ANSI
      // bytes, working folder, Unicode strings, no share name. A field added in the middle of the
      // struct would shift them.
      fx.write(desktop / name,
               testing::make_lnk({"C:\\Games\\PoE2\\PathOfExile.exe", "", true, {}, "C:\\Games\\PoE2", true, {}}));
    }
    auto m = fx.machine();
    const auto found = scan_shortcuts(*m, shortcut_folders(*m));
    // The paths as the scan gives them, put in the case's order.
    std::vector<std::string> paths;
    for (const auto& name : c.link_names) {
      // Looked up by file name, because the test does not rely on the order in which the scan
      // returns links.
      auto it = std::find_if(found.begin(), found.end(), [&](const ShortcutEntry& s) {
        return std::filesystem::path(s.path).filename() == name;
      });
      // Stops before the iterator is dereferenced when the scan missed a link.
      ASSERT_NE(it, found.end()) << name;
      EXPECT_EQ(it->target, "C:\\Games\\PoE2\\PathOfExile.exe");
      paths.push_back(it->path);
    }
    auto evidence = c.before;
    add_shortcut_evidence_rows(paths, evidence);
    ASSERT_EQ(evidence.size(), c.before.size() + paths.size());
    EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), evidence.begin()));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(evidence[c.before.size() + i], (FinderEvidence{"快捷方式", paths[i]}));
    }
  }
}

// Both libraries hold app 10 with the same install folder name, so neither the id nor that name
// can tell the manifests apart; the key of the full folder must.
TEST(FoundGameSteps, ManifestPickedByFolderKey) {
  testing::MachineFixture fx;
  const auto first = fx.root() / "first";
  const auto second = fx.root() / "Second";
  fx.write(first / "steamapps" / "appmanifest_10.acf", "\"AppState\" { \"appid\" \"10\" \"installdir\" \"Game\" }");
  fx.write(second / "steamapps" / "appmanifest_10.acf", "\"AppState\" { \"appid\" \"10\" \"installdir\" \"Game\" }");
  fx.write(second / "steamapps" / "appmanifest_20.acf", "\"AppState\" { \"appid\" \"20\" \"installdir\" \"Other\" }");
  std::filesystem::create_directories(first / "steamapps" / "common" / "Game");
  std::filesystem::create_directories(second / "steamapps" / "common" / "Game");
  std::filesystem::create_directories(second / "steamapps" / "common" / "Other");
  auto m = fx.machine();
  const std::vector<std::string> libraries{first.string(), second.string()};
  std::vector<SteamAppInstall> candidates = find_steam_app_installs(*m, libraries, "10");
  const auto others = find_steam_app_installs(*m, libraries, "20");
  candidates.insert(candidates.end(), others.begin(), others.end());
  // App 10 is found in both libraries and app 20 in the second, which makes three.
  ASSERT_EQ(candidates.size(), 3u);

  // Resolves links, as the folder of a found install is a canonical path too; otherwise a linked
  // temporary folder would give another key.
  const auto folder_of = [](const std::filesystem::path& library, const char* dir) {
    return std::filesystem::canonical(library / "steamapps" / "common" / dir).string();
  };
  const auto lowered = [](std::string text) {
    // Changes A to Z only, so the bytes of non-ASCII characters in the path stay as they are.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
    return text;
  };
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::filesystem::path> manifest;  // none: no candidate matches
  };
  // The key must fit exactly. The raw folder text fails because "Second" and "Game" hold capitals,
  // the same kind of text lowered succeeds, and one added slash is enough to lose the match.
  const Case cases[] = {
      {"first library", install_path_key(*m, folder_of(first, "Game")),
       first / "steamapps" / "appmanifest_10.acf"},
      {"second library", install_path_key(*m, folder_of(second, "Game")),
       second / "steamapps" / "appmanifest_10.acf"},
      {"other app", install_path_key(*m, folder_of(second, "Other")), second / "steamapps" / "appmanifest_20.acf"},
      {"key not lowered", folder_of(second, "Game"), std::nullopt},
      {"lowered text of the folder", lowered(folder_of(second, "Other")), second / "steamapps" / "appmanifest_20.acf"},
      {"trailing separator", install_path_key(*m, folder_of(first, "Game")) + "/", std::nullopt},
      {"unknown folder", install_path_key(*m, (fx.root() / "elsewhere").string()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_manifest_for_folder_key(*m, candidates, c.key);
    ASSERT_EQ(found.has_value(), c.manifest.has_value());
    if (!found) continue;
    // Compares the files themselves, so two spellings of one manifest path count as equal.
    EXPECT_TRUE(std::filesystem::equivalent(found->manifest, *c.manifest)) << found->manifest;
    EXPECT_EQ(install_path_key(*m, found->folder), c.key);
  }
  // With no candidates the result is empty, even for a key that matched above.
  EXPECT_FALSE(find_manifest_for_folder_key(*m, {}, install_path_key(*m, folder_of(first, "Game"))));
}

}  // namespace
}  // namespace ridod::discovery
