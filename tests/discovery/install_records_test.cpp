/*
 * Checks the records that describe found installs: their JSON form, how two records of one folder
 * merge, where a region hint comes from, and how rules and Steam manifests lead to a folder. The
 * tests work on files in a MachineFixture, and the machine read from it is passed to the calls
 * that compare or resolve paths. Several expectations guard against a folder being accepted on a
 * name alone: it has to exist, hold the rule's markers and, for Steam, lie below the library's
 * common folder.
 */
#include "discovery/install_records.hpp"

#include <gtest/gtest.h>

#include "discovery_fixture.hpp"

namespace ridod::discovery {
namespace {

using testing::MachineFixture;

GameInstallView record(std::string path, std::string source) {
  GameInstallView r;
  r.path = std::move(path);
  r.source = std::move(source);
  return r;
}

TEST(InstallJson, AbsentKeysAreLeftOutAndEvidenceIsAlwaysWritten) {
  // With path and source alone, the unset fields give no key at all, while evidence is written as
  // an empty list.
  GameInstallView bare = record("/g", "shortcut");
  std::string out;
  write_game_install_json(bare, out);
  EXPECT_EQ(out, R"({"path":"/g","source":"shortcut","evidence":[]})");
  GameInstallView full = record("/g", "steam");
  full.label = "Steam 版";
  full.evidence = {{"Steam 应用清单", "/g/a.acf"}};
  full.region_hint = FinderKeyBasis{"us", "b"};
  full.platform_name = "Steam";
  full.exe = "/g/x.exe";
  full.note = "n";
  full.launch = games::UrlTarget{"steam://rungameid/1"};
  // Compared as one string, so the order of the keys and the tagged form of the launch target are
  // fixed as well, not just the values.
  EXPECT_EQ(write_game_installs_json({full}),
            R"([{"path":"/g","label":"Steam 版","source":"steam","evidence":[{"label":"Steam 应用清单","value":"/g/a.acf"}],)"
            R"("regionHint":{"key":"us","basis":"b"},"platformName":"Steam","exe":"/g/x.exe","note":"n",)"
            R"("launch":{"kind":"url","url":"steam://rungameid/1"}}])");
}

TEST(InstallMerge, RanksDecideAndTestClientsKeepTheirHint) {
  MachineFixture fx;
  auto m = fx.machine();
  const std::string folder = fx.root().string() + "/Lost Ark";
  std::filesystem::create_directories(folder);
  // The records use the resolved spelling, so a linked temporary folder cannot make two paths of
  // one folder look different.
  const std::string canonical = std::filesystem::canonical(folder).string();

  // Letter case and a trailing separator: one record.
  {
    std::vector<GameInstallView> list;
    add_or_merge_install(*m, list, record(canonical, "registry"));
    add_or_merge_install(*m, list, record(canonical + "/", "registry"));
    // A record without a path names no folder and is dropped, so the count stays at one.
    add_or_merge_install(*m, list, record("", "steam"));
    EXPECT_EQ(list.size(), 1u);
  }
  // Shortcut first, Steam second: Steam's facts, both evidence lists.
  {
    // The later record wins on source, hint and launch target, but its missing exe does not erase
    // the one known from the shortcut. Evidence keeps the order of arrival, so the shortcut row
    // stays first although Steam won.
    std::vector<GameInstallView> list;
    GameInstallView s = record(canonical, "shortcut");
    s.evidence = {{"快捷方式", "/d/a.lnk"}};
    s.launch = games::ShortcutTarget{"/d/a.lnk"};
    s.exe = "/x/short.exe";
    GameInstallView st = record(canonical, "steam");
    st.evidence = {{"Steam 应用清单", "/m.acf"}};
    st.region_hint = FinderKeyBasis{"us", "设置"};
    st.platform_name = "Steam";
    st.launch = games::UrlTarget{"steam://rungameid/1599340"};
    add_or_merge_install(*m, list, s);
    add_or_merge_install(*m, list, st);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].source, "steam");
    EXPECT_EQ(list[0].region_hint, st.region_hint);
    EXPECT_EQ(list[0].launch, st.launch);
    EXPECT_EQ(list[0].exe, "/x/short.exe");  // Steam had none: kept
    EXPECT_EQ(list[0].evidence, (std::vector<FinderEvidence>{{"快捷方式", "/d/a.lnk"}, {"Steam 应用清单", "/m.acf"}}));
  }
  // Steam first, default path second: Steam stays, gaps filled, no duplicates.
  {
    // Three evidence rows come in and two remain, since {"e", "1"} is in both lists. The exe comes
    // from the losing record because the winner has none.
    std::vector<GameInstallView> list;
    GameInstallView st = record(canonical, "steam");
    st.evidence = {{"e", "1"}};
    GameInstallView d = record(canonical, "defaultPath");
    d.evidence = {{"e", "1"}, {"默认安装目录", canonical}};
    d.exe = "/x/PathOfExile.exe";
    add_or_merge_install(*m, list, st);
    add_or_merge_install(*m, list, d);
    EXPECT_EQ(list[0].source, "steam");
    EXPECT_EQ(list[0].exe, "/x/PathOfExile.exe");
    EXPECT_EQ(list[0].evidence.size(), 2u);
  }
  // A beta record keeps its hint, platform and label in either order.
  for (int order = 0; order < 2; ++order) {
    // Steam wins the source, yet the hint, platform and label stay with the beta client. Taking
    // them from the winner would present a test client as the ordinary Steam game.
    std::vector<GameInstallView> list;
    GameInstallView beta = record(canonical, "registry");
    beta.region_hint = FinderKeyBasis{"beta", "beta 测试服客户端"};
    beta.platform_name = "beta 测试服客户端";
    beta.label = "beta 测试服客户端";
    GameInstallView plain = record(canonical, "steam");
    plain.region_hint = FinderKeyBasis{"steam", "Steam 版"};
    plain.platform_name = "Steam";
    add_or_merge_install(*m, list, order == 0 ? beta : plain);
    add_or_merge_install(*m, list, order == 0 ? plain : beta);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].source, "steam");
    EXPECT_EQ(list[0].region_hint, beta.region_hint) << order;
    EXPECT_EQ(list[0].platform_name, beta.platform_name);
    EXPECT_EQ(list[0].label, beta.label);
  }
  // Fixes the relative order of these sources, from vkplay at 0 to defaultPath at 5; renumbering
  // them can change which record's facts win a merge.
  EXPECT_EQ(install_source_rank("vkplay"), 0);
  EXPECT_EQ(install_source_rank("wegame"), 1);
  EXPECT_EQ(install_source_rank("process"), 2);
  EXPECT_EQ(install_source_rank("shortcut"), 3);
  EXPECT_EQ(install_source_rank("astrum"), 4);
  EXPECT_EQ(install_source_rank("defaultPath"), 5);
}

TEST(RegionHints, LostArkSettingsThenTheRule) {
  // Element names match in any letter case and the value is trimmed: " Ru " gives key ru, while
  // the shown text keeps Ru. EA is translated to us. An empty RegionID still gives a hint, with an
  // empty key, whereas a missing one gives none.
  const std::pair<std::string, std::optional<FinderKeyBasis>> cases[] = {
      {"<UserOption><RegionID>EA</RegionID></UserOption>", FinderKeyBasis{"us", "游戏设置里的区服（EA）"}},
      {"<userOption><REGIONID> Ru </regionid></userOption>", FinderKeyBasis{"ru", "游戏设置里的区服（Ru）"}},
      {"<UserOption><RegionID/></UserOption>", FinderKeyBasis{"", "游戏设置里的区服（）"}},
      {"<UserOption></UserOption>", std::nullopt},
  };
  for (const auto& [text, hint] : cases) EXPECT_EQ(lostark_region_from_user_option(text), hint) << text;

  MachineFixture fx;
  const auto game = fx.root() / "LOST ARK";
  fx.write(game / "EFGame" / "Config" / "UserOption.xml", "<UserOption><RegionID>EA</RegionID></UserOption>");
  content_rules::FinderRule rule;
  rule.kind = "steam";
  rule.label = "Steam 版";
  rule.region_probe = "lostarkUserOption";
  EXPECT_EQ(rule_region_hint(rule, game.string()), (FinderKeyBasis{"us", "游戏设置里的区服（EA）"}));
  // This folder has no settings file and the rule has no hint of its own yet, so there is nothing
  // to report.
  EXPECT_FALSE(rule_region_hint(rule, (fx.root() / "other").string()).has_value());
  // The rule's own hint now fills in where the probe finds nothing, with the rule's label as its
  // basis.
  rule.region_hint = "global";
  EXPECT_EQ(rule_region_hint(rule, (fx.root() / "other").string()), (FinderKeyBasis{"global", "Steam 版"}));
  // With no label left, the rule's kind serves as the basis.
  rule.label.clear();
  EXPECT_EQ(rule_region_hint(rule, (fx.root() / "other").string()), (FinderKeyBasis{"global", "steam"}));
}

TEST(RuleHelpers, InstallRootsRegistryHivesAndEvidence) {
  MachineFixture fx;
  const auto game = fx.root() / "PoE";
  fx.write(game / "PathOfExile.exe", "x");
  fx.write(game / "Content.ggpk", "x");
  auto m = fx.machine();
  content_rules::FinderRule rule;
  rule.kind = "registry";
  rule.exes = {"PathOfExile_x64.exe", "PathOfExile.exe"};
  rule.root_markers = {"Content.ggpk"};
  // Registry text may come with quotes, outer spaces and a trailing slash; they are removed before
  // the folder is looked up. Of the two exes the first is absent, so the second is the one
  // reported.
  auto root = resolve_rule_install_root(*m, " \"" + game.string() + "/\" ", rule);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->folder, std::filesystem::canonical(game).string());
  EXPECT_EQ(root->exe, std::filesystem::canonical(game / "PathOfExile.exe").string());
  // Once a list of exes is given, the single exe is no fallback: PathOfExile.exe exists in the
  // folder, but the rule still fails.
  rule.exes = {"Missing.exe"};
  rule.exe = "PathOfExile.exe";
  EXPECT_FALSE(resolve_rule_install_root(*m, game.string(), rule).has_value());

  // In the file itself each backslash is doubled, as Wine writes its hives. Read back, the value
  // has single backslashes and no outer spaces.
  fx.write(fx.prefix() / "user.reg", "[Software\\\\Rail\\\\Lostark] 1\n\"InstallPath\"=\" D:\\\\x \"\n");
  // The machine is read again after the hive is written, because m was taken before the file
  // existed.
  auto m2 = fx.machine();
  // The hive name is accepted in lower case too.
  EXPECT_EQ(read_rule_registry_value(*m2, "hkcu", "Software\\Rail\\Lostark", "InstallPath"), "D:\\x");
  EXPECT_FALSE(read_rule_registry_value(*m2, "HKCR", "Software\\Rail\\Lostark", "InstallPath").has_value());
  // The two names are joined by a middle dot and the third value, a path, is left out; with an
  // empty second name the dot goes as well.
  EXPECT_EQ(uninstall_evidence({"NC AION2", "AION2", "C:\\x"}), (FinderEvidence{"卸载信息", "NC AION2 \u00B7 AION2"}));
  EXPECT_EQ(uninstall_evidence({"NC AION2", "", "C:\\x"}), (FinderEvidence{"卸载信息", "NC AION2"}));
}

TEST(SteamApps, InstallsNeedTheirFolderUnderCommon) {
  MachineFixture fx;
  const auto lib = fx.root() / "lib";
  // These manifests have no appid key, so the ids asked for below can only come from the file
  // names.
  fx.write(lib / "steamapps" / "appmanifest_10.acf", "\"AppState\" { \"installdir\" \"Game\" }");
  fx.write(lib / "steamapps" / "appmanifest_11.acf", "\"AppState\" { \"installdir\" \"Missing\" }");
  // Below common this name leads to steamapps, which exists, so checking for an existing folder
  // would not be enough to refuse it.
  fx.write(lib / "steamapps" / "appmanifest_12.acf", "\"AppState\" { \"installdir\" \"..\" }");
  std::filesystem::create_directories(lib / "steamapps" / "common" / "Game");
  auto m = fx.machine();
  const std::vector<std::string> libs{lib.string()};
  auto installs = find_steam_app_installs(*m, libs, "10");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].folder, std::filesystem::canonical(lib / "steamapps" / "common" / "Game").string());
  EXPECT_TRUE(find_steam_app_installs(*m, libs, "11").empty());
  EXPECT_TRUE(find_steam_app_installs(*m, libs, "12").empty());
  content_rules::FinderRule rule;
  rule.app_id = "10";
  // The Game folder has no EFGame entry, so the rule drops an install that the plain search above
  // returned.
  rule.root_markers = {"EFGame"};
  EXPECT_TRUE(steam_app_installs_for_rule(*m, rule, libs).empty());
  rule.root_markers.clear();
  EXPECT_EQ(steam_app_installs_for_rule(*m, rule, libs).size(), 1u);
}

// A manifest naming its install folder as given; the reader takes "\\" in a
// quoted value as one backslash.
std::string manifest_with_install_folder(const std::string& id, std::string_view folder) {
  std::string quoted;
  for (const char c : folder) {
    // Doubled for the manifest's quoting: ..\Outside is written as ..\\Outside and read back with
    // one backslash.
    if (c == '\\') quoted += '\\';
    quoted += c;
  }
  return "\"AppState\" { \"appid\" \"" + id + "\" \"installdir\" \"" + quoted + "\" }";
}

TEST(SteamApps, AnInstallFolderThatClimbsOutOfCommonIsNeverAnInstall) {
  // Every folder the climbing names would reach exists, so only the check
  // of the manifest's name can keep them out.
  MachineFixture fx;
  const auto lib = fx.root() / "lib";
  const auto common = lib / "steamapps" / "common";
  for (const auto& folder : {common / "Game" / "Inner", lib / "steamapps" / "Outside", lib / "Above"}) {
    std::filesystem::create_directories(folder);
  }
  // Climbing names with either separator, alone and mixed, and names that start at a root. From
  // common, "../Outside" is steamapps/Outside and "../../Above" is lib/Above. "Game/.." ends at
  // common itself, which is no install either.
  const std::string climbing[] = {
      "..",          "../..",          "..\\..",          "../Outside",         "..\\Outside",
      "../../Above", "..\\..\\Above",  "Game/..",         "Game\\..",           "Game/../..",
      "Game\\..\\..", "Game/../Outside", "Game\\..\\..\\Above", "Game/Inner/../../../Outside",
      "Game/Inner\\..\\..\\..\\Outside", "./../Outside", ".\\..\\Outside", "Game/Inner/../..",
      "/",           "\\",             "/tmp",            "\\Game",
  };
  auto m = fx.machine();
  const std::vector<std::string> libs{lib.string()};
  // The closing slash matters: without it common itself, or a sibling whose name starts with
  // "common", would pass as inside.
  const auto inside = std::filesystem::canonical(common).string() + "/";
  for (std::size_t i = 0; i < std::size(climbing); ++i) {
    SCOPED_TRACE(climbing[i]);
    // Each name gets its own id, from 100 to 121, so a manifest of an earlier round cannot answer
    // for this one.
    const std::string id = std::to_string(100 + i);
    // Written after the machine was read; the search looks at the manifests when it is called, so
    // m need not be rebuilt.
    fx.write(lib / "steamapps" / ("appmanifest_" + id + ".acf"), manifest_with_install_folder(id, climbing[i]));
    const auto installs = find_steam_app_installs(*m, libs, id);
    EXPECT_TRUE(installs.empty()) << "gave " << (installs.empty() ? "" : installs[0].folder);
    // Adds nothing when the list is empty; after a failure it tells whether the wrongly found
    // folder also lies outside common.
    for (const auto& install : installs) EXPECT_TRUE(install.folder.starts_with(inside)) << install.folder;
    content_rules::FinderRule rule;
    rule.app_id = id;
    // The rule-based search must refuse the same names, not just the plain one.
    EXPECT_TRUE(steam_app_installs_for_rule(*m, rule, libs).empty());
  }
  // Names that stay inside, two dots within a name included, still count.
  std::filesystem::create_directories(common / "Game..Two");
  // Two dots climb only as a whole path component, so "Game..Two" is an ordinary folder name; a
  // search for ".." anywhere in the text would lose this game.
  for (const std::string name : {"Game", "Game..Two"}) {
    SCOPED_TRACE(name);
    fx.write(lib / "steamapps" / "appmanifest_200.acf", manifest_with_install_folder("200", name));
    const auto installs = find_steam_app_installs(*m, libs, "200");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].folder, std::filesystem::canonical(common / name).string());
  }
}

}  // namespace
}  // namespace ridod::discovery
