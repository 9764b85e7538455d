// The whole machine: a home with a native Steam library and a Wine prefix
// (drive table with a second fixed drive, hives, Epic manifests, WeGame,
// VK Play, Purple, shortcuts of both kinds), stub game processes started
// under game executable names, and the built-in finder rules over it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "discovery/environment.hpp"
#include "discovery/finders.hpp"
#include "discovery_fixture.hpp"
#include "platform/fault_injection.hpp"

extern char** environ;

namespace ridod::discovery {
namespace {

using testing::LnkShape;
using testing::MachineFixture;

std::string reg_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\"; else out.push_back(c);
  }
  return out;
}

class StubProcess {
public:
  explicit StubProcess(const std::filesystem::path& image) {
    std::filesystem::create_directories(image.parent_path());
    std::filesystem::copy_file("/bin/sleep", image, std::filesystem::copy_options::overwrite_existing);
    const std::string program = image.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~StubProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

private:
  pid_t pid_ = -1;
};

class MachineDiscovery : public ::testing::Test {
protected:
  void SetUp() override {
    const auto c = fx.drive_c();
    const auto d = fx.drive_d();
    const auto users = c / "users" / "player";
    std::filesystem::create_directories(fx.prefix() / "dosdevices");
    std::filesystem::create_directories(d);
    std::filesystem::create_directory_symlink("../drive_c", fx.prefix() / "dosdevices" / "c:");
    std::filesystem::create_directory_symlink(d, fx.prefix() / "dosdevices" / "d:");
    std::filesystem::create_directories(users / "Desktop");
    std::filesystem::create_directories(c / "users" / "Public" / "Desktop");

    // Native Steam: Lost Ark in a second library listed in the current form.
    const auto native_lib = fx.root() / "SteamLibrary";
    fx.write(fx.native_steam() / "steamapps" / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + fx.native_steam().string() +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + native_lib.string() +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1599340\"\t\t\"123\"\n\t\t}\n\t}\n}\n");
    fx.write(native_lib / "steamapps" / "appmanifest_1599340.acf",
             "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n\t\"buildid\"\t\t\"9\"\n}\n");
    lostark_steam = native_lib / "steamapps" / "common" / "LOST ARK";
    fx.write(lostark_steam / "EFGame" / "Config" / "UserOption.xml",
             "<?xml version=\"1.0\"?><UserOption><RegionID>EA</RegionID></UserOption>");
    std::filesystem::create_directories(fx.home() / ".steam");
    std::filesystem::create_directory_symlink(fx.native_steam(), fx.home() / ".steam" / "root");

    // Steam inside the prefix, the older library file form naming D:.
    fx.write(fx.wine_steam() / "steamapps" / "libraryfolders.vdf",
             "\"LibraryFolders\"\n{\n\t\"1\"\t\t\"D:\\\\Games\\\\Steam\"\n}\n");
    const auto wine_lib = d / "Games" / "Steam";
    fx.write(wine_lib / "steamapps" / "appmanifest_238960.acf",
             "\"AppState\" { \"appid\" \"238960\" \"installdir\" \"Path of Exile\" }");
    poe1 = wine_lib / "steamapps" / "common" / "Path of Exile";
    fx.write(poe1 / "Content.ggpk", "x");

    // Epic: Path of Exile 2 with a Windows install path.
    poe2_epic = c / "Epic" / "PathOfExile2";
    std::filesystem::create_directories(poe2_epic);
    fx.write(c / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests" / "A1.item",
             R"({"FormatVersion":0,"CatalogNamespace":"58A18BE6BBBA41A0BF52B014BB81D33B","CatalogItemId":"x",)"
             R"("AppName":"Ginkgo","InstallLocation":"C:\\Epic\\PathOfExile2","MainGameAppName":""})");
    fx.write(c / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests" / "broken.item", "{");

    // Path of Exile 2 from the official client's registry value.
    poe2_official = c / "Games" / "PoE2";
    fx.write(poe2_official / "PathOfExile.exe", "x");

    // WeGame on D:, identified and not.
    wegame_identified = d / "WeGameApps" / "rail_apps" / "命运方舟(2000811)";
    fx.write(wegame_identified / "EFGame" / "x", "x");
    fx.write(wegame_identified / "rail_files" / "rail_game_identify.json", R"({"game_id":2000811})");
    fx.write(d / "WeGameApps" / "rail_apps" / "Other(2000811)" / "rail_files" / "rail_game_identify.json",
             R"({"game_id":"999"})");

    // VK Play: Throne and Liberty in the games folder of GameCenter.ini.
    fx.write(users / "AppData" / "Local" / "GameCenter" / "GameCenter.ini",
             "[Main]\r\nGamesInstallPath=C:\\VK Games\r\n");
    tl_vkplay = c / "VK Games" / "Throne and Liberty";
    fx.write(tl_vkplay / "TL" / "Binaries" / "Win64" / "TL.exe", "x");

    // Purple: the launcher and AION2 under the default root.
    const auto nc = c / "Program Files (x86)" / "NC";
    fx.write(nc / "Purple" / "PurpleLauncher.exe", "x");
    aion2 = nc / "Aion2";
    fx.write(aion2 / "Binaries" / "Win64" / "AION2.exe", "x");
    fx.write(aion2 / "VersionInfo_AION2.xml", "<x/>");

    // Hives: Steam, uninstall entries, the official PoE2 client, code page.
    fx.write(fx.prefix() / "user.reg",
             "WINE REGISTRY Version 2\n\n"
             "[Software\\\\Valve\\\\Steam] 1\n\"SteamPath\"=\"c:\\\\program files (x86)\\\\steam\"\n\n"
             "[Software\\\\GrindingGearGames\\\\Path of Exile 2] 1\n\"InstallLocation\"=\"" +
                 reg_text("C:\\Games\\PoE2\\") +
                 "\"\n\n"
                 "[Software\\\\GrindingGearGames\\\\Path of Exile] 1\n\"InstallLocation\"=\"" +
                 reg_text("C:\\Games\\PoE1 gone") + "\"\n");
    fx.write(fx.prefix() / "system.reg",
             "WINE REGISTRY Version 2\n\n"
             "[System\\\\CurrentControlSet\\\\Control\\\\Nls\\\\CodePage] 1\n\"ACP\"=\"936\"\n\n"
             "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Steam App 238960] 1\n"
             "\"InstallLocation\"=\"" + reg_text("D:\\Games\\Steam\\steamapps\\common\\Path of Exile") + "\"\n\n"
             "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\GCGAME_0.2001086] 1\n"
             "\"DisplayName\"=\"Lost Ark\"\n\"InstallLocation\"=\" \\\"" + reg_text("C:\\VK Games\\Lost Ark") + "\\\" \"\n\n"
             "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Empty] 1\n\"InstallLocation\"=\"\"\n");

    // Shortcuts: an internet shortcut on the XDG desktop, shell links in
    // the prefix's desktops (one in the ANSI code page, one to a deleted
    // program).
    fx.write(fx.home() / "Desktop" / "Lost Ark.url", "[InternetShortcut]\r\nURL=steam://rungameid/1599340\r\n");
    fx.write(users / "Desktop" / "Path of Exile 2.lnk",
             testing::make_lnk({"C:\\Games\\PoE2\\PathOfExile.exe", "", true, {}, "C:\\Games\\PoE2", true, {}}));
    LnkShape gone;
    gone.unicode_link_info = false;
    gone.base_path = "";
    gone.ansi_base_bytes = std::string("C:\\Games\\\xC3\xFC\xD4\xCB\xB7\xBD\xD6\xDB\\LOSTARK.exe");
    fx.write(c / "users" / "Public" / "Desktop" / "命运方舟.lnk", testing::make_lnk(gone));
    fx.write(c / "Games" / "keep", "x");
    fx.write(users / "Desktop" / "Lost Ark VK.url", "[InternetShortcut]\nURL=vkplay://play/0.2001086/\n");
  }

  std::vector<GameInstallView> installs(std::string_view game) { return service.find_game_install_candidates(game); }
  std::string canonical(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

  MachineFixture fx;
  FinderService service{[this] { return fx.machine(); }};
  std::filesystem::path lostark_steam, poe1, poe2_epic, poe2_official, wegame_identified, tl_vkplay, aion2;
};

const GameInstallView* find_path(const std::vector<GameInstallView>& list, const std::string& path) {
  auto it = std::find_if(list.begin(), list.end(), [&](const GameInstallView& i) { return i.path == path; });
  return it == list.end() ? nullptr : &*it;
}

TEST_F(MachineDiscovery, EnvironmentHoldsEverySource) {
  const auto env = collect_discovery_environment(fx.machine(), *built_in_finder_rules());
  EXPECT_EQ(env.steam_libraries,
            (std::vector<std::string>{canonical(fx.wine_steam()), canonical(fx.drive_d() / "Games" / "Steam"),
                                      canonical(fx.native_steam()), canonical(fx.root() / "SteamLibrary")}));
  EXPECT_EQ(env.wegame_folders, std::vector<std::string>{canonical(fx.drive_d() / "WeGameApps")});
  ASSERT_EQ(env.uninstall_entries.size(), 2u);
  EXPECT_EQ(env.uninstall_entries[0].key_name, "GCGAME_0.2001086");
  EXPECT_EQ(env.uninstall_entries[0].install_location, "C:\\VK Games\\Lost Ark");
  std::map<std::string, std::string> targets;
  for (const auto& s : env.shortcuts) targets[s.name] = s.target;
  EXPECT_EQ(targets["Lost Ark"], "steam://rungameid/1599340");
  EXPECT_EQ(targets["Path of Exile 2"], "C:\\Games\\PoE2\\PathOfExile.exe");
  EXPECT_EQ(targets["命运方舟"], "C:\\Games\\命运方舟\\LOSTARK.exe");  // GBK, the prefix's code page
  EXPECT_EQ(targets["Lost Ark VK"], "vkplay://play/0.2001086/");
}

// The environment the searches hold keeps, of the start menus, only the
// shortcuts the rules can use: one no rule names is read and let go.
TEST_F(MachineDiscovery, EnvironmentLetsGoOfShortcutsNoRuleUses) {
  fx.write(fx.drive_c() / "users" / "Public" / "Desktop" / "Some Program.lnk",
           testing::make_lnk({"C:\\Programs\\some.exe", "", true, {}, "C:\\Programs", true, {}}));
  const auto env = collect_discovery_environment(fx.machine(), *built_in_finder_rules());
  std::set<std::string> names;
  for (const auto& s : env.shortcuts) names.insert(s.name);
  EXPECT_TRUE(names.contains("Lost Ark"));
  EXPECT_FALSE(names.contains("Some Program"));
}

// The rules compare each shortcut's name in its folded form, made once as
// the shortcuts are gathered rather than again for every rule and search.
TEST_F(MachineDiscovery, GatheredShortcutsCarryTheirFoldedNames) {
  const auto env = collect_discovery_environment(fx.machine(), *built_in_finder_rules());
  ASSERT_FALSE(env.shortcuts.empty());
  std::map<std::string, FoldedName> folded;
  for (const auto& s : env.shortcuts) folded[s.name] = s.folded;
  EXPECT_EQ(folded["Lost Ark"].lowered, "lost ark");
  EXPECT_EQ(folded["Lost Ark"].compact, "lostark");
  EXPECT_EQ(folded["Path of Exile 2"].compact, "pathofexile2");
  EXPECT_EQ(folded["命运方舟"].lowered, "命运方舟");
}

// The environment is held between searches: of a start menu's shortcuts it
// keeps those a rule can use, by name or by target, and no other.
TEST(UsableShortcuts, OnlyShortcutsARuleCanUseAreKept) {
  FinderRuleMap rules;
  content_rules::FinderRule by_name;
  by_name.kind = "shortcut";
  by_name.names = {"LOSTARK"};
  by_name.compact_match = true;
  content_rules::FinderRule other_kind;
  other_kind.kind = "steam";
  other_kind.names = {"Notepad"};
  rules["lostark"] = {by_name, other_kind};
  struct Case {
    std::string name;
    std::string target;
    bool kept;
  };
  const Case cases[] = {
      {"Lost Ark", "C:\\Games\\LOSTARK.exe", true},        // named by a shortcut rule (compact)
      {"Notepad", "C:\\Windows\\notepad.exe", false},      // named only by a rule of another kind
      {"Tool", "vkplay://play/0.2001086/", true},             // a VK Play link
      {"Launcher", "C:\\Program Files\\NCSOFT\\Purple\\PurpleLauncher.exe", true},  // a Purple launcher
      {"Some Program", "C:\\Programs\\some.exe", false},
      {"", "", false},
  };
  std::vector<ShortcutEntry> shortcuts;
  for (const auto& c : cases) shortcuts.push_back({"C:\\" + c.name + ".lnk", c.name, c.target, fold_name(c.name)});
  std::set<std::string> kept;
  for (const auto& s : keep_usable_shortcuts(shortcuts, rules)) kept.insert(s.name);
  for (const auto& c : cases) {
    EXPECT_EQ(kept.contains(c.name), c.kept) << c.name << " -> " << c.target;
  }
}

// A start menu at the walk's budget is never held whole: each shortcut is
// decided as the walk reads it, before the next file is read, and only the
// kept ones stay. The keep rewrites every other shortcut to name another
// program, so a scan that read them all before deciding would show each
// the first program.
TEST(UsableShortcuts, EachShortcutIsDecidedBeforeTheNextIsRead) {
  MachineFixture fx;
  const auto desktop = fx.drive_c() / "users" / "Public" / "Desktop";
  const std::vector<std::string> names{"a.lnk", "b.lnk", "c.lnk", "d.lnk"};
  const auto link_to = [](const std::string& exe) {
    return testing::make_lnk({"C:\\Games\\" + exe, "", true, {}, "C:\\Games", true, {}});
  };
  for (const auto& name : names) fx.write(desktop / name, link_to("first.exe"));
  auto m = fx.machine();
  std::vector<std::string> decided;  // each target as the keep was asked about it
  const auto kept = scan_shortcuts(*m, shortcut_folders(*m), [&](const ShortcutEntry& s) {
    decided.push_back(s.target);
    for (const auto& name : names) {
      if (std::filesystem::path(s.path).filename() != name) fx.write(desktop / name, link_to("later.exe"));
    }
    return decided.size() % 2 == 1;
  });
  ASSERT_EQ(decided.size(), names.size());
  EXPECT_EQ(decided.front(), "C:\\Games\\first.exe");
  for (std::size_t i = 1; i < decided.size(); ++i) EXPECT_EQ(decided[i], "C:\\Games\\later.exe") << i;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].target, "C:\\Games\\first.exe");
  EXPECT_EQ(kept[1].target, "C:\\Games\\later.exe");
}

TEST_F(MachineDiscovery, LostArkFromSteamTheShortcutAndWeGame) {
  const auto list = installs("lostark");
  const auto* steam = find_path(list, canonical(lostark_steam));
  ASSERT_NE(steam, nullptr);
  EXPECT_EQ(steam->source, "steam");
  EXPECT_EQ(steam->region_hint, (FinderKeyBasis{"us", "游戏设置里的区服（EA）"}));
  EXPECT_EQ(steam->launch, LaunchTargetView(games::UrlTarget{"steam://rungameid/1599340"}));
  ASSERT_EQ(steam->evidence.size(), 2u);  // the manifest, then the desktop shortcut's
  EXPECT_EQ(steam->evidence[0].label, "Steam 应用清单");
  EXPECT_EQ(steam->evidence[1], (FinderEvidence{"快捷方式", (fx.home() / "Desktop" / "Lost Ark.url").string()}));
  const auto* wegame = find_path(list, canonical(wegame_identified));
  ASSERT_NE(wegame, nullptr);
  EXPECT_EQ(wegame->source, "wegame");
  EXPECT_EQ(wegame->region_hint, (FinderKeyBasis{"cn", "WeGame 版"}));
  EXPECT_EQ(wegame->evidence.back(), (FinderEvidence{"身份文件", "rail_files\\rail_game_identify.json"}));
  EXPECT_EQ(list.size(), 2u);  // the other WeGame entry names another game id
}

TEST_F(MachineDiscovery, PathOfExileFromSteamWithUninstallEntryAndRunningProcess) {
  StubProcess stub(poe1 / "PathOfExileSteam.exe");
  const auto list = installs("poe1");
  const auto* steam = find_path(list, canonical(poe1));
  ASSERT_NE(steam, nullptr);
  EXPECT_EQ(steam->source, "steam");
  ASSERT_GE(steam->evidence.size(), 3u);
  EXPECT_EQ(steam->evidence[0].label, "Steam 应用清单");
  EXPECT_EQ(steam->evidence[1],
            (FinderEvidence{"Steam 卸载项",
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 238960"}));
  EXPECT_EQ(steam->evidence[2].label, "正在运行的程序");
  EXPECT_EQ(steam->exe, canonical(poe1 / "PathOfExileSteam.exe"));
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(MachineDiscovery, PathOfExile2FromEpicRegistryAndShortcut) {
  const auto list = installs("poe2");
  ASSERT_EQ(list.size(), 2u);
  const auto* epic = find_path(list, canonical(poe2_epic));
  ASSERT_NE(epic, nullptr);
  EXPECT_EQ(epic->source, "epic");
  EXPECT_FALSE(epic->launch.has_value());  // the rule has no catalog item id
  const auto* official = find_path(list, canonical(poe2_official));
  ASSERT_NE(official, nullptr);
  EXPECT_EQ(official->source, "registry");
  EXPECT_EQ(official->exe, canonical(poe2_official / "PathOfExile.exe"));
  EXPECT_EQ(official->launch, LaunchTargetView(games::ExeTarget{canonical(poe2_official / "PathOfExile.exe"), {}}));
  ASSERT_EQ(official->evidence.size(), 2u);
  EXPECT_EQ(official->evidence[1].label, "快捷方式");
}

TEST_F(MachineDiscovery, ThroneAndLibertyFromVkPlayAndAion2FromPurple) {
  const auto tl = installs("throneAndLiberty");
  ASSERT_EQ(tl.size(), 1u);
  EXPECT_EQ(tl[0].source, "vkplay");
  EXPECT_EQ(tl[0].launch, LaunchTargetView(games::UrlTarget{"vkplay://play/0.3000012"}));
  const auto aion = installs("aion2");
  ASSERT_EQ(aion.size(), 1u);
  EXPECT_EQ(aion[0].path, canonical(aion2));
  EXPECT_EQ(aion[0].source, "purple");
  EXPECT_EQ(aion[0].launch,
            LaunchTargetView(games::ExeTarget{canonical(fx.drive_c() / "Program Files (x86)" / "NC" / "Purple" /
                                                        "PurpleLauncher.exe"),
                                              {"--game-id", "AION2"}}));
}

TEST_F(MachineDiscovery, LeadsForWhatIsGone) {
  const auto leads = service.find_game_lead_candidates("lostark");
  // Installs with regions "us" and "cn" were found: the VK Play lead ("ru")
  // stays, the deleted shortcut's lead ("cn") goes.
  ASSERT_EQ(leads.size(), 1u);
  EXPECT_EQ(leads[0].source, "vkplay");
  EXPECT_EQ(leads[0].reason, "noGameFiles");
  EXPECT_EQ(leads[0].label, "VK Play 的安装记录");
  EXPECT_EQ(leads[0].pick_from, canonical(fx.drive_c() / "VK Games"));
  EXPECT_EQ(leads[0].id, "vkplay:noGameFiles:" + canonical(fx.drive_c() / "VK Games") + ":vkplay://play/0.2001086");
  EXPECT_EQ(service.find_lead_launch_target("lostark", leads[0].id),
            std::optional<LaunchTargetView>(games::UrlTarget{"vkplay://play/0.2001086"}));
  EXPECT_FALSE(service.find_lead_launch_target("lostark", "VKPLAY" + leads[0].id.substr(6)).has_value());

  const auto poe1_leads = service.find_game_lead_candidates("poe1");
  // The official client's value names a deleted folder; its region
  // ("official") is not that of the Steam install found, so the lead stays.
  ASSERT_EQ(poe1_leads.size(), 1u);
  EXPECT_EQ(poe1_leads[0].source, "registry");
  EXPECT_EQ(poe1_leads[0].label, "官方客户端的注册表记录");
  EXPECT_EQ(poe1_leads[0].region_hint, (FinderKeyBasis{"official", "官方客户端"}));
  EXPECT_EQ(poe1_leads[0].pick_from, canonical(fx.drive_c() / "Games"));
}

TEST_F(MachineDiscovery, LaunchTargetOfAFolderAndTheEnvironmentCache) {
  const std::string folder = lostark_steam.string() + "/";
  EXPECT_EQ(service.find_install_launch_target("lostark", folder),
            std::optional<LaunchTargetView>(games::UrlTarget{"steam://rungameid/1599340"}));
  EXPECT_FALSE(service.find_install_launch_target("lostark", fx.root().string()).has_value());
  EXPECT_FALSE(service.find_install_launch_target("poe1", folder).has_value());
  EXPECT_TRUE(service.find_game_install_candidates("gta6").empty());
  EXPECT_TRUE(service.find_game_install_candidates("LOSTARK").empty());
  const auto manifest = service.read_steam_app_manifest_for_install("lostark", folder);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_NE(manifest->find("\"buildid\""), std::string::npos);
  EXPECT_FALSE(service.read_steam_app_manifest_for_install("aion2", folder).has_value());
  // Every call above shared one scan of the machine.
  EXPECT_EQ(service.environments_built(), 1u);
}

// Two Steam rules name the same folder. The first rule's manifest reads
// well while the library is listed and then fails when the lookup opens it
// (the lookup opens the file by its resolved path, the listing through the
// library's link); the lookup then takes the second rule's manifest.
TEST_F(MachineDiscovery, ManifestLookupPassesAnUnreadableManifestToTheNextRule) {
  const auto steamapps = fx.root() / "SteamLibrary" / "steamapps";
  const auto first_manifest = fx.root() / "kept" / "appmanifest_777.acf";
  fx.write(first_manifest, "\"AppState\"\n{\n\t\"appid\"\t\t\"777\"\n\t\"installdir\"\t\t\"LOST ARK\"\n"
                           "\t\"buildid\"\t\t\"1\"\n}\n");
  std::filesystem::create_symlink(first_manifest, steamapps / "appmanifest_777.acf");
  content_rules::FinderRule first;
  first.kind = "steam";
  first.app_id = "777";
  content_rules::FinderRule second;
  second.kind = "steam";
  second.app_id = "1599340";
  ASSERT_TRUE(service.fill_remote_rules(lay_over_built_in({{"lostark", {first, second}}})));

  const std::string folder = lostark_steam.string();
  const auto whole = service.read_steam_app_manifest_for_install("lostark", folder);
  ASSERT_TRUE(whole.has_value());
  EXPECT_NE(whole->find("\"777\""), std::string::npos);  // the first rule answers while it can be read

  struct Case {
    std::int32_t code;
  };
  for (const Case c : {Case{win_error::sharing_violation}, Case{win_error::access_denied}}) {
    SCOPED_TRACE(c.code);
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::open_read, std::filesystem::canonical(first_manifest), c.code);
    const auto manifest = service.read_steam_app_manifest_for_install("lostark", folder);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_NE(manifest->find("\"1599340\""), std::string::npos);
    EXPECT_NE(manifest->find("\"buildid\"\t\t\"9\""), std::string::npos);
  }
}

TEST_F(MachineDiscovery, DescriptionCandidatesUseTheDescriptionsOwnRules) {
  content_rules::GameDescription description;
  content_rules::GameVersion global;
  content_rules::FinderRule steam;
  steam.kind = "steam";
  steam.app_id = "1599340";
  steam.region_hint = "global";
  global.findRules.rules = {steam};
  content_rules::GameVersion official;
  content_rules::FinderRule defaults;
  defaults.kind = "defaultPath";
  defaults.paths = {"%ProgramFiles(x86)%\\NC\\Aion2", "%NOT_SET%\\x", "relative\\x"};
  defaults.exes = {"Binaries\\Win64\\AION2.exe"};
  defaults.platform = "官方客户端";
  content_rules::FinderRule scan;
  scan.kind = "folderScan";
  official.findRules.rules = {defaults, scan};
  description.versions = {global, official};
  const auto list = find_install_candidates_for_description(description, fx.machine());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, canonical(lostark_steam));
  EXPECT_EQ(list[1].path, canonical(aion2));
  EXPECT_EQ(list[1].source, "defaultPath");
  EXPECT_EQ(list[1].platform_name, "官方客户端");
  EXPECT_EQ(list[1].launch,
            LaunchTargetView(games::ExeTarget{canonical(aion2 / "Binaries" / "Win64" / "AION2.exe"), {}}));

  content_rules::GameDescription only_scan;
  only_scan.versions = {official};
  only_scan.versions[0].findRules.rules = {scan};
  EXPECT_TRUE(find_install_candidates_for_description(only_scan, fx.machine()).empty());
}

TEST(FinderServiceCache, RescansAfterTenSecondsOrWhenTheRulesChange) {
  MachineFixture fx;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FinderService service([&] { return fx.machine(); }, [&] { return now; });
  (void)service.find_game_install_candidates("lostark");
  now += std::chrono::seconds(9);
  (void)service.find_game_install_candidates("poe1");
  EXPECT_EQ(service.environments_built(), 1u);
  now += std::chrono::seconds(1);
  (void)service.find_game_install_candidates("poe1");
  EXPECT_EQ(service.environments_built(), 2u);
  EXPECT_TRUE(service.fill_remote_rules(lay_over_built_in({{"lostark", {}}})));
  EXPECT_FALSE(service.fill_remote_rules({}));
  EXPECT_TRUE(service.find_game_install_candidates("lostark").empty());  // listed with no rules
  (void)service.find_game_install_candidates("poe1");
  EXPECT_EQ(service.environments_built(), 3u);
}

}  // namespace
}  // namespace ridod::discovery
