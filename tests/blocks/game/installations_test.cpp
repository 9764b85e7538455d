// Installations of a game page's versions, on real folders: identifiers,
// the registry, the selection the settings point at, the folder choices and
// the confirmation before an action.
#include <gtest/gtest.h>

#include <filesystem>

#include "blocks/game/builtin_description.hpp"
#include "blocks/game/installations.hpp"
#include "commands/game_folder/folder_scan.hpp"
#include "commands/launch/launch_fixture.hpp"
#include "commands/launch/process_rules.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::game {
namespace {

GameDescription builtin_parsed() {
  auto parsed = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  EXPECT_TRUE(parsed.has_value());
  return parsed ? std::move(*parsed) : GameDescription{};
}

// Real folders of the two stand-in versions.
struct Folders {
  ridod::testing::TempDir home;
  GameDescription description = builtin_parsed();
  std::string a = make("A", "a");
  std::string a2 = make("A2", "a");
  std::string b = make("B", "b");
  std::string plain = make_plain("Plain");
  // One folder that passes the rules of both stand-in versions.
  std::string both = make_both("Both");

  std::string make(const std::string& name, const std::string& id) const {
    const auto folder = home.path() / name;
    ridod::testing::write_bytes(folder / ("ridod-dulmer-" + id + ".marker"), "m");
    launch::fixture::install_stub(folder, "ridod-dulmer-stub.exe");
    return std::filesystem::canonical(folder).string();
  }
  std::string make_both(const std::string& name) const {
    ridod::testing::write_bytes(home.path() / name / "ridod-dulmer-b.marker", "m");
    return make(name, "a");
  }
  std::string make_plain(const std::string& name) const {
    std::filesystem::create_directories(home.path() / name);
    return std::filesystem::canonical(home.path() / name).string();
  }
  VersionRegistry registry(std::vector<FoundInstall> found) const {
    return load_version_registry(description, [&](const GameDescription&) { return found; });
  }
};

Settings settings_of(std::optional<std::string> directory, std::optional<std::string> version_id,
                     std::map<std::string, std::string> remembered = {},
                     std::optional<std::string> selected = std::nullopt) {
  Settings settings;
  if (directory) settings.current = CurrentDirectory{*directory, version_id};
  settings.remembered = std::move(remembered);
  settings.selected_version_id = std::move(selected);
  return settings;
}

TEST(InstallationIdentity, FolderFormsAndVersions) {
  EXPECT_EQ(normalized_install_root("lostark", "C:/Games/LostArk/EFGame/"), "c:\\games\\lostark");
  EXPECT_EQ(normalized_install_root("lostark", "C:\\Games\\LostArk\\NotEFGame"), "c:\\games\\lostark\\notefgame");
  EXPECT_EQ(normalized_install_root("pbz", "C:\\Games\\PBZ\\EFGame"), "c:\\games\\pbz\\efgame");
  const auto id = installation_identifier("gta6", "pc", "D:\\Games\\GTA6\\");
  EXPECT_EQ(id.size(), 64U);
  EXPECT_EQ(id, installation_identifier("gta6", "pc", "d:/games/gta6"));
  EXPECT_NE(id, installation_identifier("gta6", "fixture-a", "d:/games/gta6"));
  EXPECT_NE(id, installation_identifier("pbz", "pc", "d:/games/gta6"));
  EXPECT_TRUE(is_path_inside_installation("gta6", "D:\\G", "d:/g/bin/x.exe"));
  EXPECT_FALSE(is_path_inside_installation("gta6", "D:\\G", "D:\\Gx\\x.exe"));
  EXPECT_FALSE(is_path_inside_installation("gta6", "D:\\G", "D:\\G"));
  EXPECT_TRUE(file_name_in_list({"Game.EXE"}, "/x/game.exe"));
  EXPECT_FALSE(file_name_in_list({"game.exe"}, "/x/"));
  const auto names = collect_description_process_names(builtin_parsed());
  EXPECT_EQ(names.back(), "vantle.exe");
  EXPECT_EQ(names.size(), 11U + 1U + 1U + 1U);
}

TEST(ManagedLaunch, OnlyGta6WithAnInstallation) {
  auto gta6 = builtin_parsed();
  auto other = gta6;
  other.gameKey = "pbz";
  struct Case {
    const GameDescription* description;
    std::string install_id;
    std::optional<GameBlockError> error;
  };
  const std::vector<Case> cases = {
      {&gta6, std::string(64, 'a'), std::nullopt},
      {&gta6, "", block_error(ErrorCode::not_installed, "no verified installation")},
      {&other, std::string(64, 'a'), block_error(ErrorCode::unavailable, "the managed launch is unavailable for this game")},
      {&other, "", block_error(ErrorCode::unavailable, "the managed launch is unavailable for this game")},
  };
  for (const auto& c : cases) {
    auto reference = managed_launch_reference(*c.description, 7, c.install_id);
    if (c.error) {
      ASSERT_FALSE(reference) << c.install_id;
      EXPECT_EQ(reference.error(), *c.error);
    } else {
      ASSERT_TRUE(reference);
      EXPECT_EQ(*reference, (ManagedLaunchReference{"gta6", c.install_id, 7}));
    }
  }
}

TEST(VersionRegistry, KeepsVerifiedFoldersOncePerRoot) {
  Folders f;
  auto registry = f.registry({{"fixture-a", f.a, {}},
                              {"fixture-a", f.a + "/", {}},          // the same root again
                              {"fixture-a", f.b, {}},                // fails the version's rule
                              {"unknown", f.a, {}},                  // not a version
                              {"fixture-b", f.b, {}},
                              {"fixture-b", f.home.path().string() + "/missing", {}}});
  ASSERT_EQ(registry.size(), 2U);
  EXPECT_EQ(registry["fixture-a"].size(), 1U);
  EXPECT_EQ(registry["fixture-a"].begin()->second.folder, f.a);
  EXPECT_EQ(registry["fixture-b"].begin()->second.folder, f.b);
}

struct SelectionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string Folders::*>> found;
  std::function<Settings(const Folders&)> settings;
  std::optional<std::string> explicit_version;
  std::string version;
  InstallState state;
  std::string Folders::*directory;  // null: none
};

// The game page, the running check of the launch commands and the folder
// scan know GTA6 by the same executables.
TEST(Gta6Executables, ThePageTheRunningCheckAndTheScanShareOneList) {
  const GameDescription description = builtin_parsed();
  ASSERT_FALSE(description.versions.empty());
  const auto& page = description.versions.front().processNames;
  const auto running = launch::list_game_process_names("gta6");
  std::vector<std::string> scanned = game_folder::legacy_process_names();
  ASSERT_FALSE(scanned.empty());
  EXPECT_EQ(scanned.back(), "vantle.exe");
  scanned.pop_back();
  ASSERT_EQ(page.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(running.begin(), running.end()), page);
  EXPECT_EQ(scanned, page);
  EXPECT_EQ(page.front(), "game_scarlett_master.exe");
}

TEST(GameSelection, ResolvesThePagesChoice) {
  const std::vector<SelectionCase> cases{
      {"nothing found: the default version is missing", {}, [](const Folders&) { return Settings{}; }, {}, "pc",
       InstallState::missing, nullptr},
      {"one version found: it is chosen", {{"fixture-a", &Folders::a}}, [](const Folders&) { return Settings{}; }, {},
       "fixture-a", InstallState::ready, &Folders::a},
      {"two versions found: the default", {{"fixture-a", &Folders::a}, {"fixture-b", &Folders::b}},
       [](const Folders&) { return Settings{}; }, {}, "pc", InstallState::missing, nullptr},
      {"two folders of one version", {{"fixture-a", &Folders::a}, {"fixture-a", &Folders::a2}},
       [](const Folders&) { return Settings{}; }, {}, "fixture-a", InstallState::select_required, nullptr},
      {"current folder with its version", {},
       [](const Folders& f) { return settings_of(f.b, "fixture-b", {}, "fixture-b"); }, {}, "fixture-b",
       InstallState::ready, &Folders::b},
      {"current folder failing the rule", {},
       [](const Folders& f) { return settings_of(f.plain, "fixture-a", {}, "fixture-a"); }, {}, "fixture-a",
       InstallState::invalid, nullptr},
      {"current folder without version infers it", {{"fixture-b", &Folders::b}, {"fixture-a", &Folders::a}},
       [](const Folders& f) { return settings_of(f.b, std::nullopt); }, {}, "fixture-b", InstallState::ready,
       &Folders::b},
      {"current folder without version holding two versions", {{"fixture-a", &Folders::both}, {"fixture-b", &Folders::both}},
       [](const Folders& f) { return settings_of(f.both, std::nullopt, {}, "fixture-a"); }, {}, "fixture-a",
       InstallState::select_required, nullptr},
      {"unregistered current folder without version", {},
       [](const Folders& f) { return settings_of(f.plain, std::nullopt); }, {}, "pc", InstallState::invalid, nullptr},
      {"remembered folder of the selected version", {},
       [](const Folders& f) { return settings_of(std::nullopt, std::nullopt, {{"fixture-b", f.b}}, "fixture-b"); },
       {}, "fixture-b", InstallState::ready, &Folders::b},
      {"unknown selected version is skipped", {{"fixture-a", &Folders::a}},
       [](const Folders&) { return settings_of(std::nullopt, std::nullopt, {}, "nope"); }, {}, "fixture-a",
       InstallState::ready, &Folders::a},
      {"explicit version wins", {{"fixture-a", &Folders::a}}, [](const Folders&) { return Settings{}; }, "fixture-b",
       "fixture-b", InstallState::missing, nullptr},
  };
  for (const auto& c : cases) {
    Folders f;
    std::vector<FoundInstall> found;
    for (const auto& [version, member] : c.found) found.push_back({version, f.*member, {}});
    const auto registry = f.registry(found);
    auto selection = resolve_game_selection(registry, f.description, c.settings(f), c.explicit_version);
    ASSERT_TRUE(selection.has_value()) << c.name;
    EXPECT_EQ(selection->version_id, c.version) << c.name;
    EXPECT_EQ(selection->install_state, c.state) << c.name;
    if (c.directory) {
      EXPECT_EQ(selection->directory, f.*c.directory) << c.name;
      EXPECT_EQ(selection->install_id, installation_identifier("gta6", c.version, f.*c.directory)) << c.name;
      EXPECT_TRUE(selection->can_launch) << c.name;
    } else {
      EXPECT_FALSE(selection->directory.has_value()) << c.name;
      EXPECT_FALSE(selection->install_id.has_value()) << c.name;
      EXPECT_FALSE(selection->can_launch) << c.name;
    }
  }
}

TEST(GameSelection, ExplicitUnknownVersionAndEmptyDescription) {
  Folders f;
  auto unknown = resolve_game_selection({}, f.description, Settings{}, std::string("nope"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), block_error(ErrorCode::invalid_params, "version is not registered for this game"));
  GameDescription none = f.description;
  none.versions.clear();
  none.defaultVersionId.reset();
  auto empty = resolve_game_selection({}, none, Settings{}, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), block_error(ErrorCode::unavailable, "game has no available version"));
}

TEST(RegisteredLaunch, ExecutableChecks) {
  Folders f;
  const auto& version = f.description.versions[1];  // fixture-a, entry ridod-dulmer-stub.exe
  const auto registry = f.registry({});
  auto target = registered_launch(registry, f.description, version, f.a);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(std::get<launch::ExeTarget>(*target).exe, (std::filesystem::path(f.a) / "ridod-dulmer-stub.exe").string());
  // The executable gone: still a ready installation, but nothing to launch.
  std::filesystem::remove(std::filesystem::path(f.a) / "ridod-dulmer-stub.exe");
  auto entry = installation_entry(registry, f.description, version, f.a);
  EXPECT_EQ(entry.install_state, InstallState::ready);
  EXPECT_FALSE(entry.can_launch);
  // A link in place of the executable is no registered launch either.
  std::filesystem::create_symlink(std::filesystem::path(f.b) / "ridod-dulmer-stub.exe",
                                  std::filesystem::path(f.a) / "ridod-dulmer-stub.exe");
  EXPECT_FALSE(registered_launch(registry, f.description, version, f.a).has_value());
  // The "pc" version launches through a tool: never a registered launch.
  EXPECT_FALSE(registered_launch(registry, f.description, f.description.versions[0], f.b).has_value());
}

TEST(FolderChoices, VersionsAtADirectoryAndThePathLimit) {
  Folders f;
  const auto registry = f.registry({});
  EXPECT_EQ(*find_versions_at_directory(registry, f.description, {f.a, std::nullopt}),
            std::vector<std::string>{"fixture-a"});
  EXPECT_EQ(*find_versions_at_directory(registry, f.description, {f.a, "fixture-b"}), std::vector<std::string>{});
  EXPECT_EQ(*find_versions_at_directory(registry, f.description, {f.a, "nope"}), std::vector<std::string>{});
  EXPECT_EQ(*find_versions_at_directory(registry, f.description, {f.plain, std::nullopt}), std::vector<std::string>{});
  // 225 + 1 + 24 = 250 passes; one more unit is refused; the verbatim
  // prefix is not counted.
  const std::string fits = "D:\\" + std::string(222, 'x');
  ASSERT_EQ(folder_length_utf16(fits), 225U);
  EXPECT_TRUE(find_versions_at_directory(registry, f.description, {fits, std::nullopt}).has_value());
  EXPECT_TRUE(find_versions_at_directory(registry, f.description, {"\\\\?\\" + fits, std::nullopt}).has_value());
  auto over = find_versions_at_directory(registry, f.description, {fits + "y", std::nullopt});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), block_error(ErrorCode::path_too_long, "the selected game directory path is too long"));
  EXPECT_EQ(folder_length_utf16("\xF0\x9F\x8E\xAE"), 2U);  // one supplementary character
  // Another game has no limit.
  GameDescription other = f.description;
  other.gameKey = "pbz";
  EXPECT_TRUE(find_versions_at_directory(registry, other, {fits + "y", std::nullopt}).has_value());
}

TEST(FolderChoices, SelectGameTarget) {
  Folders f;
  const auto registry = f.registry({{"fixture-a", f.a, {}}});
  const auto id_a = installation_identifier("gta6", "fixture-a", f.a);
  auto verified = select_game_target(registry, f.description, Settings{}, std::nullopt, "fixture-a", id_a);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->folder, f.a);

  struct Refusal {
    const char* name;
    std::string version;
    std::string install_id;
    GameBlockError expected;
  };
  const std::vector<Refusal> refusals{
      {"unknown version", "nope", id_a, block_error(ErrorCode::invalid_params, "version is not registered for this game")},
      {"empty id", "fixture-a", "", block_error(ErrorCode::invalid_params, "invalid installation identifier")},
      {"129 bytes", "fixture-a", std::string(129, 'a'), block_error(ErrorCode::invalid_params, "invalid installation identifier")},
      {"128 bytes", "fixture-a", std::string(128, 'a'), block_error(ErrorCode::invalid_params, "installation selection changed")},
      {"other version", "fixture-b", id_a, block_error(ErrorCode::invalid_params, "version selection changed")},
  };
  for (const auto& r : refusals) {
    auto result = select_game_target(registry, f.description, Settings{}, std::nullopt, r.version, r.install_id);
    ASSERT_FALSE(result.has_value()) << r.name;
    EXPECT_EQ(result.error(), r.expected) << r.name;
  }
  // The last verified installation fills in when the selection has no folder.
  const auto empty_registry = f.registry({});
  const auto id_b = installation_identifier("gta6", "fixture-b", f.b);
  const Settings pick_b = settings_of(std::nullopt, std::nullopt, {}, "fixture-b");
  auto none = select_game_target(empty_registry, f.description, pick_b, std::nullopt, "fixture-b", id_b);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), block_error(ErrorCode::not_installed, "no verified installation"));
  auto last = select_game_target(empty_registry, f.description, pick_b, VerifiedInstallation{"fixture-b", id_b, f.b},
                                 "fixture-b", id_b);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->folder, f.b);
}

TEST(FolderChoices, ConfirmSelectedInstallation) {
  const Selection ready{"v", "id", "/g", InstallState::ready, true};
  auto session = [](std::optional<std::string> version, std::optional<std::string> install) {
    launch::RunningSession s;
    s.session_id = "s";
    s.version_id = std::move(version);
    s.install_id = std::move(install);
    return s;
  };
  struct Case {
    const char* name;
    SelectionView view;
    std::string version;
    std::string install;
    std::optional<GameBlockError> expected;
  };
  const std::vector<Case> cases{
      {"confirmed", {ready, false, {}}, "v", "id", std::nullopt},
      {"other version", {ready, false, {}}, "w", "id", block_error(ErrorCode::invalid_params, "version selection changed")},
      {"not observed", {std::nullopt, false, {}}, "v", "id",
       block_error(ErrorCode::unavailable, "game installation or running state is uncertain")},
      {"uncertain", {ready, true, {}}, "v", "id",
       block_error(ErrorCode::unavailable, "game installation or running state is uncertain")},
      {"no folder", {Selection{"v", std::nullopt, std::nullopt, InstallState::missing, false}, false, {}}, "v", "id",
       block_error(ErrorCode::not_installed, "the selected installation is unavailable")},
      {"other installation", {ready, false, {}}, "v", "other",
       block_error(ErrorCode::invalid_params, "installation selection changed")},
      {"running by id", {ready, false, {session(std::nullopt, "id")}}, "v", "id",
       block_error(ErrorCode::busy, "this installation is already running")},
      {"running by version", {ready, false, {session("v", std::nullopt)}}, "v", "id",
       block_error(ErrorCode::busy, "this installation is already running")},
      {"running without either", {ready, false, {session(std::nullopt, std::nullopt)}}, "v", "id",
       block_error(ErrorCode::busy, "this installation is already running")},
      {"another installation runs", {ready, false, {session("v", "other")}}, "v", "id", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = confirm_selected_installation(c.view, c.version, c.install);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, (VerifiedInstallation{"v", "id", "/g"})) << c.name;
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::game

#include "discovery/discovery_fixture.hpp"

namespace ridod::blocks::game {
namespace {

// Discovery over a whole machine in a temporary home: a stand-in version
// found by its default-path rule, kept in the registry with the launch
// discovery found, and launched through it.
TEST(VersionRegistry, DiscoveryOfAFixtureHome) {
  discovery::testing::MachineFixture machine;
  const auto folder = machine.home() / "Games" / "StandIn";
  machine.write(folder / "ridod-dulmer-a.marker", "m");
  launch::fixture::install_stub(folder, "ridod-dulmer-stub.exe");
  machine.write(machine.home() / "Games" / "Elsewhere" / "ridod-dulmer-stub.exe", "no marker here");

  auto description = builtin_parsed();
  auto& version = description.versions[1];  // fixture-a
  content_rules::FinderRule rule;
  rule.kind = "defaultPath";
  rule.label = "stand-in";
  rule.exe = "ridod-dulmer-stub.exe";
  rule.paths = {folder.string(), (machine.home() / "Games" / "Elsewhere").string(), (machine.home() / "Gone").string()};
  version.findRules.rules = {rule};
  version.launch.form.emplace<1>();  // through what discovery found

  const auto found = discover_description_installs(description, machine.machine());
  ASSERT_EQ(found.size(), 2U);  // both existing folders; the rule check comes next
  const auto registry = load_version_registry(description, [&](const GameDescription& d) {
    return discover_description_installs(d, machine.machine());
  });
  ASSERT_EQ(registry.size(), 1U);
  const auto canonical = std::filesystem::canonical(folder).string();
  ASSERT_EQ(registry.at("fixture-a").size(), 1U);
  EXPECT_EQ(registry.at("fixture-a").begin()->second.folder, canonical);

  auto selection = resolve_game_selection(registry, description, Settings{}, std::nullopt);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->version_id, "fixture-a");
  EXPECT_EQ(selection->install_state, InstallState::ready);
  EXPECT_TRUE(selection->can_launch);
  const auto target = registered_launch(registry, description, version, canonical);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(std::filesystem::canonical(std::get<launch::ExeTarget>(*target).exe),
            std::filesystem::canonical(folder / "ridod-dulmer-stub.exe"));
}

}  // namespace
}  // namespace ridod::blocks::game
