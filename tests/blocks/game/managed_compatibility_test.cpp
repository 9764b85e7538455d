// The managed GTA6 start's compatibility plans, checked before a page's
// launch and taken by one launch, and the managed installation's state
// the game page shows.
#include "blocks/game/managed_launch.hpp"
#include "blocks/game/vantle_plan.hpp"
#include "blocks/game_launch/launch_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/crypto/sha256.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "commands/launch/launch_fixture.hpp"
#include "blocks/game/builtin_description.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/async/named_locks.hpp"
#include "saves/store/save_locks.hpp"
#include "core/json/json.hpp"
#include "game_world.hpp"
#include "support/running_stub_game.hpp"

#include "managed_runtime_slot.hpp"

namespace ridod::blocks::game {
namespace {

using testing_game::add_runtime_components;
using testing_game::environment_of_running;
using testing_game::GameWorld;
using testing_game::recorded_channel_of;
using testing_game::request_of;
using testing_game::settings_with;


std::string member_text(const json::Value& value, std::string_view key) {
  const auto* found = value.as_object().find(key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string("<not a text>");
}

// A GTA6 page with an accepted description (the built-in one, its stand-in
// versions), called as the block host calls it, with an installation whose
// slot holds the stub runtime.
struct PlannedLaunch {
  GameWorld w;
  std::shared_ptr<GameHost> host;
  GameCallContext context;
  std::string a;
  std::string id_a;
  json::Value settings;
  std::filesystem::path slot;
  std::filesystem::path runtime;
  std::vector<std::string> dialogs;

  explicit PlannedLaunch(std::vector<std::string> grants = {"game"}) {
    a = w.stand_in_folder("A", "a").string();
    id_a = installation_identifier("gta6", "fixture-a", a);
    settings = settings_with(a, std::string("fixture-a"));
    slot = w.dir.path() / "slots" / "A-RIDOD";
    runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
    w.services->managed_slot = [this](std::string_view, const std::filesystem::path&) {
      return std::optional<std::filesystem::path>(slot);
    };
    w.services->confirm_launch_warnings = [this](const std::string&, const std::string& text) {
      dialogs.push_back(text);
      return true;
    };
    auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
    EXPECT_TRUE(description);
    host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), w.services,
                         crypto::sha256_hex(builtin_gta6_game_description()));
    block_manifest::Release permit;
    permit.permission_groups = std::move(grants);
    context.permit = permit;
    context.game_key = "gta6";
    context.scope = "preview-test:7:1:release";
    context.epoch = "0";
    context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  }
  ~PlannedLaunch() { end_games(); }

  Result<json::Value, GameBlockError> call(const json::Value& request) {
    auto read = read_game_request_value(request);
    if (!read) return fail(std::move(read).error());
    auto folder = read_game_folder_settings(settings);
    if (!folder) return fail(std::move(folder).error());
    return handle_game_request(*host, *folder, *read, context);
  }
  Result<json::Value, GameBlockError> check(std::string_view mode = "managed") {
    return call(request_of("game.compatibility", json::Object{{"versionId", "fixture-a"}, {"installId", id_a},
                                                              {"mode", std::string(mode)}}));
  }
  Result<json::Value, GameBlockError> launch_with(json::Object extra) {
    json::Object args{{"versionId", "fixture-a"}, {"installId", id_a}};
    for (auto& [key, value] : extra) args.insert_or_assign(key, value);
    return call(request_of("game.launch", std::move(args)));
  }
  bool started() const { return std::filesystem::exists(runtime.string() + ".started"); }
  void end_games() {
    host->with_working([](GameWorking& working) {
      for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
      return 0;
    });
  }
};

TEST(ManagedCompatibility, AnAllowedCheckStoresAPlanThatOneLaunchTakes) {
  PlannedLaunch p;
  add_runtime_components(p.slot);
  auto checked = p.check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(member_text(*checked, "state"), "allowed");
  EXPECT_TRUE(checked->as_object().find("warnings")->as_array().empty());
  EXPECT_TRUE(checked->as_object().find("blockers")->as_array().empty());
  const auto plan = member_text(*checked, "plan");
  ASSERT_EQ(plan.size(), 32U);
  const auto expires = member_text(*checked, "expiresAt");
  EXPECT_EQ(expires.back(), 'Z');
  EXPECT_EQ(p.host->launch_plans().size(), 1U);

  auto launched = p.launch_with({{"compatibilityPlanId", plan}});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
  EXPECT_TRUE(p.dialogs.empty());
  EXPECT_EQ(p.host->launch_plans().size(), 0U);
  p.end_games();

  // Used up: the same id starts nothing again.
  auto again = p.launch_with({{"compatibilityPlanId", plan}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::unavailable);
  EXPECT_EQ(again.error().message, "the compatibility plan is no longer current");
}

TEST(ManagedCompatibility, APlanIsRefusedWhenWhatWouldStartOrWhatThePageSendsDiffers) {
  struct Case {
    std::string name;
    std::function<void(PlannedLaunch&)> between;  // after the check
    json::Object extra;                           // beside the plan id
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the runtime's settings changed", [](PlannedLaunch& p) {
         ridod::testing::write_bytes(p.slot / "Vantle" / "data" / "7952987A" / "settings.ini", "language=en\n");
       }, {}, ErrorCode::unavailable, "the compatibility plan is no longer current"},
      {"the mods switch differs", [](PlannedLaunch&) {}, {{"withoutMods", true}, {"skipSavedLaunchOptions", true}},
       ErrorCode::unavailable, "the compatibility plan is no longer current"},
      {"an unknown plan", [](PlannedLaunch&) {}, {{"compatibilityPlanId", std::string(32, '0')}},
       ErrorCode::unavailable, "the compatibility plan is no longer current"},
      {"a scope the launch does not have", [](PlannedLaunch&) {}, {{"scope", "local"}, {"revision", "1"}},
       ErrorCode::unavailable, "the compatibility plan is no longer current"},
      {"a scope without a revision", [](PlannedLaunch&) {}, {{"scope", ""}},
       ErrorCode::unavailable, "the compatibility plan is no longer current"},
      {"without mods but no plan", [](PlannedLaunch&) {},
       {{"compatibilityPlanId", nullptr}, {"withoutMods", true}, {"skipSavedLaunchOptions", true}},
       ErrorCode::invalid_params, "launch options are outside the current signed catalog or available values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedLaunch p;
    add_runtime_components(p.slot);
    auto checked = p.check();
    ASSERT_TRUE(checked) << checked.error().message;
    c.between(p);
    json::Object extra{{"compatibilityPlanId", member_text(*checked, "plan")}};
    for (const auto& [key, value] : c.extra) {
      if (value.is_null()) extra.erase(key);
      else extra.insert_or_assign(key, value);
    }
    auto launched = p.launch_with(extra);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, c.code);
    EXPECT_EQ(launched.error().message, c.message);
    EXPECT_FALSE(p.started());
  }
}

// The runtime channel the engine recorded for the slot decides whether the
// slot's program is the runtime it installed: a digest that differs, or a
// record whose package digest is not one, blocks the check (no plan kept)
// and the launch (nothing started); the program it installed is allowed.
TEST(ManagedCompatibility, TheSlotsRuntimeProgramMustBeTheOneItsRecordedPackageInstalled) {
  struct Case {
    std::string name;
    std::function<launch::ChannelRecord(const std::filesystem::path& runtime)> record;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"the program the engine wrote", [](const std::filesystem::path& runtime) { return recorded_channel_of(runtime); },
       "allowed"},
      {"another program in its place",
       [](const std::filesystem::path& runtime) {
         auto record = recorded_channel_of(runtime);
         record.expected_exe_sha256 = crypto::sha256_hex("the program the engine wrote");
         return record;
       },
       "blocked"},
      {"a record that names no digest",
       [](const std::filesystem::path& runtime) {
         auto record = recorded_channel_of(runtime);
         record.expected_exe_sha256.clear();
         return record;
       },
       "blocked"},
      {"a package digest in capitals",
       [](const std::filesystem::path& runtime) {
         auto record = recorded_channel_of(runtime);
         for (auto& c : record.artifact_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return record;
       },
       "blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedLaunch p;
    add_runtime_components(p.slot);
    const auto record = c.record(p.runtime);
    p.w.services->managed_runtime_channel = [record](std::string_view, const std::filesystem::path&) {
      return std::optional<launch::ChannelRecord>(record);
    };
    auto checked = p.check();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(member_text(*checked, "state"), c.state) << json::to_text(*checked);
    auto launched = p.launch_with({});
    if (c.state == "allowed") {
      EXPECT_EQ(p.host->launch_plans().size(), 1U);
      ASSERT_TRUE(launched) << launched.error().message;
      EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
      p.end_games();
      continue;
    }
    EXPECT_EQ(*checked->as_object().find("blockers"),
              json::Value(json::Array{json::Value(json::Object{{"itemIds", json::Array{}},
                                                               {"kind", "invalid_artifact"}})}));
    EXPECT_TRUE(checked->as_object().find("plan")->is_null());
    EXPECT_TRUE(checked->as_object().find("expiresAt")->is_null());
    EXPECT_EQ(p.host->launch_plans().size(), 0U);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, ErrorCode::unavailable);
    EXPECT_EQ(launched.error().message, "the compatibility plan is no longer current");
    EXPECT_FALSE(p.started());
  }
}

TEST(ManagedCompatibility, AWarningIsConfirmedAtTheLaunchAndABlockedCheckStoresNoPlan) {
  PlannedLaunch p;
  auto checked = p.check();  // no D3D12 core in the runtime
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(member_text(*checked, "state"), "warning");
  const auto& warnings = checked->as_object().find("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(member_text(warnings[0], "kind"), "missing_d3d12_core");
  auto launched = p.launch_with({{"compatibilityPlanId", member_text(*checked, "plan")}});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(p.dialogs, std::vector<std::string>{"缺少微软 D3D12 组件，游戏很可能启动不了，Windows 10 尤其如此。"});
  EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
  p.end_games();

  // An installation without a slot is blocked, and nothing is stored.
  PlannedLaunch none;
  none.w.services->managed_slot = [](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>{};
  };
  auto blocked = none.check();
  ASSERT_TRUE(blocked) << blocked.error().message;
  EXPECT_EQ(member_text(*blocked, "state"), "blocked");
  EXPECT_TRUE(blocked->as_object().find("plan")->is_null());
  EXPECT_TRUE(blocked->as_object().find("expiresAt")->is_null());
  const auto& blockers = blocked->as_object().find("blockers")->as_array();
  ASSERT_EQ(blockers.size(), 1U);
  EXPECT_EQ(member_text(blockers[0], "kind"), "invalid_artifact");
  EXPECT_EQ(none.host->launch_plans().size(), 0U);
}

// The MOD switch decides at the start: a page launch keeps the runtime's
// mods only when the installation's saved "$modsEnabled" is on, read as
// the launch starts by the store's own rule (a switch never saved is on,
// as the page's launch options show it; without the store it is off). A
// switch changed after the check does not stale the plan (it is not part
// of what the check judged): the confirmed launch starts, with the switch
// as it stands then. A launch that asks for no mods never gets a plan
// from a managed check and starts nothing.
TEST(ManagedCompatibility, TheSavedModSwitchAtTheStartDecidesWhetherTheRuntimeLoadsMods) {
  enum class Started : std::uint8_t { with_mods, without_mods, nothing };
  enum class Store : std::uint8_t { none, kept };
  struct Case {
    std::string name;
    Store store;
    std::optional<bool> saved_at_check;
    std::optional<bool> saved_at_start;
    bool without_mods;
    Started started;
  };
  const std::vector<Case> cases = {
      {"no saved-options store", Store::none, std::nullopt, std::nullopt, false, Started::without_mods},
      {"never saved", Store::kept, std::nullopt, std::nullopt, false, Started::with_mods},
      {"saved off", Store::kept, false, false, false, Started::without_mods},
      {"saved on", Store::kept, true, true, false, Started::with_mods},
      {"turned on after the check", Store::kept, false, true, false, Started::with_mods},
      {"turned off after the check", Store::kept, true, false, false, Started::without_mods},
      {"asked without mods, saved on", Store::kept, true, true, true, Started::nothing},
  };
  for (const auto& c : cases) {
    PlannedLaunch p;
    add_runtime_components(p.slot);
    if (c.store == Store::kept) {
      p.w.services->saved_options = std::make_shared<launch::SavedOptionsStore>(p.w.dir.path() / "game-launch-options");
    }
    const auto save = [&](std::optional<bool> on) {
      if (!on) return;
      auto saved = p.call(request_of("game.setlaunchoptions", json::Object{{"versionId", "fixture-a"},
                                                                          {"installId", p.id_a},
                                                                          {"modsEnabled", *on}}));
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    };
    save(c.saved_at_check);
    auto checked = p.check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
    ASSERT_EQ(member_text(*checked, "state"), "allowed") << c.name;
    if (c.saved_at_start != c.saved_at_check) save(c.saved_at_start);
    json::Object extra{{"compatibilityPlanId", member_text(*checked, "plan")}};
    if (c.without_mods) {
      extra.insert_or_assign("withoutMods", true);
      extra.insert_or_assign("skipSavedLaunchOptions", true);
    }
    auto launched = p.launch_with(std::move(extra));
    if (c.started == Started::nothing) {
      ASSERT_FALSE(launched) << c.name;
      EXPECT_EQ(launched.error().message, "the compatibility plan is no longer current") << c.name;
      EXPECT_FALSE(p.started()) << c.name;
      continue;
    }
    ASSERT_TRUE(launched) << c.name << ": " << launched.error().message;
    ASSERT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty()) << c.name;
    const auto environment = environment_of_running(p.runtime);
    ASSERT_FALSE(environment.empty()) << c.name;
    const auto value_of = [&environment](const std::string& name) {
      const auto found = environment.find(name);
      return found == environment.end() ? std::string("(absent)") : found->second;
    };
    if (c.started == Started::without_mods) {
      EXPECT_EQ(value_of("VANTLE_NO_MODS"), "1") << c.name;
      EXPECT_EQ(value_of("VANTLE_MFG_UNLOCKER"), "0") << c.name;
    } else {
      EXPECT_FALSE(environment.contains("VANTLE_NO_MODS")) << c.name;
      EXPECT_FALSE(environment.contains("VANTLE_MFG_UNLOCKER")) << c.name;
    }
    EXPECT_FALSE(environment.contains("VANTLE_MFG_UNLOCKER_DLL")) << c.name;
    // The rest of the launch is the one the check confirmed.
    EXPECT_EQ(value_of("VANTLE_DATA_DIR"), (p.slot / "Vantle" / "data").string()) << c.name;
    EXPECT_EQ(value_of("VANTLE_LANGUAGE"), "zh-CN") << c.name;
    p.end_games();
    ASSERT_TRUE(launch::fixture::wait_until([&] { return environment_of_running(p.runtime).empty(); })) << c.name;
  }
}

// A start without mods is refused while a proxy DLL lies where the game
// would load it (the runtime's "bin", the runtime folder, the game's folder),
// in any letter case, also one put there after the launch was prepared, and
// while a folder cannot be verified; a start with mods is not checked.
TEST(ManagedCompatibility, AStartWithoutModsIsRefusedWhileAProxyDllCouldStillLoad) {
  constexpr std::string_view proxy = "启动目录存在代理 DLL 或无法检查，请停用代理 MOD 后再试纯净启动";
  constexpr std::string_view unverified = "无法核实纯净启动目录，请检查安装后再试";
  EXPECT_EQ(clean_launch_unverified_text, unverified);
  struct Case {
    std::string name;
    std::function<void(const PlannedLaunch&)> plant;
    bool mods_on;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {"clean folders", [](const PlannedLaunch&) {}, false, std::nullopt},
      {"xinput1_4.dll in the runtime's bin",
       [](const PlannedLaunch& p) { ridod::testing::write_bytes(p.slot / "Vantle" / "bin" / "xinput1_4.dll", "MZ"); }, false, proxy},
      {"WINMM.DLL in the runtime folder",
       [](const PlannedLaunch& p) { ridod::testing::write_bytes(p.slot / "Vantle" / "WINMM.DLL", "MZ"); }, false, proxy},
      {"dxgi.dll beside the game", [](const PlannedLaunch& p) { ridod::testing::write_bytes(std::filesystem::path(p.a) / "dxgi.dll", "MZ"); },
       false, proxy},
      {"dxgi.dll beside the game, mods on",
       [](const PlannedLaunch& p) { ridod::testing::write_bytes(std::filesystem::path(p.a) / "dxgi.dll", "MZ"); }, true, std::nullopt},
      // Put in place after the launch was prepared, while the start is made
      // (the graphics preference is the start's last step before the process).
      {"dxgi.dll beside the game once the launch is prepared",
       [](const PlannedLaunch& p) {
         p.w.services->prefer_discrete_gpu = [folder = std::filesystem::path(p.a)](const std::filesystem::path&) {
           ridod::testing::write_bytes(folder / "dxgi.dll", "MZ");
         };
       },
       false, proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedLaunch p;
    add_runtime_components(p.slot);
    p.w.services->saved_options = std::make_shared<launch::SavedOptionsStore>(p.w.dir.path() / "game-launch-options");
    auto saved = p.call(request_of("game.setlaunchoptions", json::Object{{"versionId", "fixture-a"},
                                                                        {"installId", p.id_a},
                                                                        {"modsEnabled", c.mods_on}}));
    ASSERT_TRUE(saved) << saved.error().message;
    auto checked = p.check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_EQ(member_text(*checked, "state"), "allowed");
    c.plant(p);
    auto launched = p.launch_with(json::Object{{"compatibilityPlanId", member_text(*checked, "plan")}});
    if (c.refusal) {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message, *c.refusal);
      EXPECT_FALSE(p.started());
      continue;
    }
    ASSERT_TRUE(launched) << launched.error().message;
    ASSERT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
    p.end_games();
    ASSERT_TRUE(launch::fixture::wait_until([&] { return environment_of_running(p.runtime).empty(); }));
  }
}

// The folders a start without mods must verify: a link or a missing folder
// gives the first text, a proxy DLL the second; a start with mods is not
// checked at all.
TEST(ManagedCompatibility, TheCleanLaunchCheckVerifiesEachFolderBeforeLookingForProxyDlls) {
  ridod::testing::TempDir dir;
  const auto runtime = dir.path() / "slot" / "Vantle";
  const auto game_folder = dir.path() / "game";
  std::filesystem::create_directories(runtime / "bin");
  std::filesystem::create_directories(game_folder);
  const std::map<std::string, std::string> without_mods{{"VANTLE_NO_MODS", ""}};
  EXPECT_EQ(check_clean_launch_folders(without_mods, runtime, game_folder), std::nullopt);
  EXPECT_EQ(check_clean_launch_folders(without_mods, runtime, dir.path() / "gone"), clean_launch_unverified_text);
  ridod::testing::write_bytes(game_folder / "Dxgi.dll", "MZ");
  EXPECT_EQ(check_clean_launch_folders(without_mods, runtime, game_folder), clean_launch_proxy_text);
  EXPECT_EQ(check_clean_launch_folders({}, runtime, game_folder), std::nullopt);
  std::filesystem::rename(runtime / "bin", dir.path() / "real-bin");
  std::filesystem::create_directory_symlink(dir.path() / "real-bin", runtime / "bin");
  EXPECT_EQ(check_clean_launch_folders(without_mods, runtime, game_folder), clean_launch_unverified_text);
}

// A version that names its game program by digest cannot be started
// managed: the runtime is handed the program by its file stamp. The launch
// is refused before any file is read (a slot without its runtime program
// gives the same answer), the check answers with the options text as for
// any launch that cannot be built, and nothing starts.
TEST(ManagedCompatibility, AVersionThatNamesItsGameProgramByDigestIsRefused) {
  {
    ridod::testing::TempDir dir;
    ManagedLaunchDeclaration declaration;
    declaration.executable_identity = content_rules::ExecutableIdentity::sha256;
    // No slot, no game: nothing to read.
    const auto game = dir.path() / "game" / "game_scarlett_master.exe";
    auto refused = build_managed_gta6_launch_with(dir.path() / "no-slot", game, dir.path() / "prefix",
                                                  ManagedLaunchOptions{}, declaration);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ManagedLaunchRefusal::program_by_digest);
    declaration.executable_identity = content_rules::ExecutableIdentity::fileMetadata;
    auto missing = build_managed_gta6_launch_with(dir.path() / "no-slot", game, dir.path() / "prefix",
                                                  ManagedLaunchOptions{}, declaration);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ManagedLaunchRefusal::no_runtime);
  }
  struct Case {
    content_rules::ExecutableIdentity identity;
    bool starts;
  };
  for (const auto& c : {Case{content_rules::ExecutableIdentity::fileMetadata, true},
                        Case{content_rules::ExecutableIdentity::sha256, false}}) {
    const std::string name = c.starts ? "by file stamp" : "by digest";
    PlannedLaunch p;
    add_runtime_components(p.slot);
    auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
    ASSERT_TRUE(description);
    for (auto& version : description->versions) version.executableIdentity = c.identity;
    p.host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), p.w.services,
                           crypto::sha256_hex(builtin_gta6_game_description()));
    auto checked = p.check();
    auto launched = p.launch_with({});
    if (c.starts) {
      ASSERT_TRUE(checked) << name << ": " << checked.error().message;
      EXPECT_EQ(member_text(*checked, "state"), "allowed") << name;
      ASSERT_TRUE(launched) << name << ": " << launched.error().message;
      EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty()) << name;
      p.end_games();
      continue;
    }
    for (const auto* answer : {&checked, &launched}) {
      ASSERT_FALSE(*answer) << name;
      EXPECT_EQ(answer->error().code, ErrorCode::invalid_params) << name;
      EXPECT_EQ(answer->error().message, "launch options are outside the current signed catalog or available values")
          << name;
    }
    EXPECT_EQ(p.host->launch_plans().size(), 0U) << name;
    EXPECT_FALSE(p.started()) << name;
  }
}

// The graphics selection is read through the call's graphics reader and
// taken by the options answer, the check and the start: the options answer
// names its channel and, for a page holding the hardware grant, its
// adapter; the check's declaration names the channel; the plan pins it, so a launch under another adapter is refused
// and one checked under that adapter starts; a selection that changes
// between the approval and the start starts nothing.
TEST(ManagedCompatibility, TheCallsGraphicsSelectionIsPartOfWhatIsCheckedAndStarted) {
  // A page holding the hardware grant whose reader answers `selection`,
  // counting its reads.
  struct Reading {
    PlannedLaunch p{{"game", "hardware"}};
    std::shared_ptr<launch::GraphicsSelection> selection = std::make_shared<launch::GraphicsSelection>();
    std::shared_ptr<int> reads = std::make_shared<int>(0);
    Reading() {
      add_runtime_components(p.slot);
      p.context.read_graphics = [selection = selection, reads = reads] {
        ++*reads;
        return *selection;
      };
    }
  };
  {
    Reading r;
    *r.selection = launch::GraphicsSelection{std::string("gta6-beta"), std::string("gpu-1"), std::nullopt};
    auto options =
        r.p.call(request_of("game.launchoptions", json::Object{{"versionId", "fixture-a"}, {"installId", r.p.id_a}}));
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_EQ(*options->as_object().find("channelId"), json::Value("gta6-beta"));
    EXPECT_EQ(*options->as_object().find("gpuRef"), json::Value("gpu-1"));
    // The selected channel is the declaration's: the slot's runtime was
    // not installed from it, so the check is blocked and keeps no plan.
    auto other_channel = r.p.check();
    ASSERT_TRUE(other_channel) << other_channel.error().message;
    EXPECT_EQ(member_text(*other_channel, "state"), "blocked");
    ASSERT_EQ(other_channel->as_object().find("blockers")->as_array().size(), 1U);
    EXPECT_EQ(member_text(other_channel->as_object().find("blockers")->as_array()[0], "kind"), "base_mismatch");
    EXPECT_TRUE(other_channel->as_object().find("plan")->is_null());
  }

  struct Case {
    std::string name;
    std::optional<std::string> gpu_at_check;
    std::optional<std::string> gpu_at_launch;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the same adapter", "gpu-1", "gpu-1", true},
      {"another adapter", "gpu-1", "gpu-2", false},
      {"an adapter no longer known", "gpu-1", std::nullopt, false},
      {"an adapter known only at the launch", std::nullopt, "gpu-1", false},
  };
  for (const auto& c : cases) {
    Reading r;
    r.selection->gpu_ref = c.gpu_at_check;
    auto checked = r.p.check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
    ASSERT_EQ(member_text(*checked, "state"), "allowed") << c.name << ": " << json::to_text(*checked);
    r.selection->gpu_ref = c.gpu_at_launch;
    auto launched = r.p.launch_with({{"compatibilityPlanId", member_text(*checked, "plan")}});
    if (!c.starts) {
      ASSERT_FALSE(launched) << c.name;
      EXPECT_EQ(launched.error().message, "the compatibility plan is no longer current") << c.name;
      EXPECT_FALSE(r.p.started()) << c.name;
      continue;
    }
    ASSERT_TRUE(launched) << c.name << ": " << launched.error().message;
    EXPECT_FALSE(launch::fixture::wait_for_start_record(r.p.runtime).empty()) << c.name;
  }

  // Without a plan: the approval reads the selection, and the start reads
  // it again; an adapter that changed in between starts nothing.
  Reading r;
  r.selection->gpu_ref = "gpu-1";
  r.p.context.read_graphics = [selection = r.selection, reads = r.reads] {
    auto now = *selection;
    if (++*reads > 1) now.gpu_ref = "gpu-3";
    return now;
  };
  auto moved = r.p.launch_with({});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "the compatibility plan is no longer current");
  EXPECT_EQ(*r.reads, 2);
  EXPECT_FALSE(r.p.started());
}

// The quit hotkey follows the installation's saved switch from the start
// on: a launch with "$gentleAltF4" on arms it for the runtime's session,
// one with it off or never saved does not; the switch saved while the
// runtime runs arms or disarms its session.
TEST(ManagedCompatibility, TheSavedQuitHotkeyIsArmedForTheStartedRuntime) {
  struct Case {
    std::string name;
    std::optional<bool> saved;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"never saved", std::nullopt, false}, {"saved off", false, false}, {"saved on", true, true}};
  for (const auto& c : cases) {
    PlannedLaunch p;
    add_runtime_components(p.slot);
    p.w.services->saved_options = std::make_shared<launch::SavedOptionsStore>(p.w.dir.path() / "game-launch-options");
    if (c.saved) {
      auto saved = p.call(request_of("game.setlaunchoptions", json::Object{{"versionId", "fixture-a"},
                                                                          {"installId", p.id_a},
                                                                          {"gentleAltF4", *c.saved}}));
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    }
    auto checked = p.check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
    auto launched = p.launch_with({{"compatibilityPlanId", member_text(*checked, "plan")}});
    ASSERT_TRUE(launched) << c.name << ": " << launched.error().message;
    ASSERT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty()) << c.name;
    const auto armed = [&p] {
      return p.host->with_working([](GameWorking& working) {
        std::size_t sessions = 0;
        std::size_t with_hotkey = 0;
        for (const auto& [key, session] : working.game.sessions.managed) {
          ++sessions;
          if (session.hotkey) ++with_hotkey;
        }
        return std::pair{sessions, with_hotkey};
      });
    };
    EXPECT_EQ(armed().first, 1U) << c.name;
    EXPECT_EQ(armed().second, c.armed ? 1U : 0U) << c.name;
    for (const bool on : {!c.armed, c.armed}) {
      auto saved = p.call(request_of("game.setlaunchoptions", json::Object{{"versionId", "fixture-a"},
                                                                          {"installId", p.id_a},
                                                                          {"gentleAltF4", on}}));
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
      EXPECT_EQ(armed().second, on ? 1U : 0U) << c.name << " switched " << (on ? "on" : "off") << " while running";
    }
  }
}

TEST(ManagedCompatibility, AnInstallationHeldForWritingIsBusy) {
  PlannedLaunch p;
  add_runtime_components(p.slot);
  ASSERT_TRUE(p.check());  // the host and its lock table exist
  auto held = async::try_lock_named_exclusive(*p.w.services->coordinator, "gta6", p.id_a);
  ASSERT_TRUE(held);
  auto checked = p.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, ErrorCode::busy);
  EXPECT_EQ(checked.error().message, "installation is busy");
}

TEST(ManagedCompatibility, ALaunchWaitsForNoSaveWriteOfItsSlot) {
  PlannedLaunch p;
  add_runtime_components(p.slot);
  ASSERT_TRUE(p.check());  // the host exists
  {
    auto writing = saves::try_lock_gta6_save_files(p.w.services->coordinator.get(),
                                                   p.slot / "Vantle" / "data" / "7952987A");
    ASSERT_TRUE(writing);
    auto refused = p.launch_with({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::busy);
    EXPECT_EQ(refused.error().message, "本机存档正在写入");
    EXPECT_FALSE(p.started());
  }
  auto launched = p.launch_with({});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
  // The launch answered: the save files are free again.
  EXPECT_TRUE(saves::try_lock_gta6_save_files(p.w.services->coordinator.get(),
                                              p.slot / "Vantle" / "data" / "7952987A"));
}

// A version that declares saves is checked and launched under the save
// scope of the player's profile: the plan pins the scope, revision and
// store key worked out at the check, a launch whose scope moved in between
// starts nothing (whether the page sends the texts it checked or the new
// ones), and without the saves' scope lookup no plan is formed at all.
TEST(ManagedCompatibility, ASaveDeclaringVersionsPlanPinsTheSaveScopeOfItsCheck) {
  struct Case {
    std::string name;
    bool scope_lookup;
    std::function<void(launch::PageLaunchSaveScope&)> between;  // the scope after the check
    bool page_sends_new_texts;  // the page read its saves again before the launch
    std::optional<std::string> refused;  // none: the launch starts
  };
  const std::vector<Case> cases = {
      {"the scope unchanged", true, [](launch::PageLaunchSaveScope&) {}, false, std::nullopt},
      {"another profile switched on, the checked texts sent", true,
       [](launch::PageLaunchSaveScope& s) { s.scope = std::string(32, 'd'); }, false,
       "the compatibility plan is no longer current"},
      {"another profile switched on, its texts sent", true,
       [](launch::PageLaunchSaveScope& s) { s.scope = std::string(32, 'd'); }, true,
       "the compatibility plan is no longer current"},
      {"the revision moved, the new one sent", true, [](launch::PageLaunchSaveScope& s) { s.revision = "4"; }, true,
       "the compatibility plan is no longer current"},
      {"the store key moved under the same texts", true,
       [](launch::PageLaunchSaveScope& s) { s.store_key = std::string(64, 'e'); }, false,
       "the compatibility plan is no longer current"},
      {"no save scope lookup", false, [](launch::PageLaunchSaveScope&) {}, false,
       "the compatibility plan is no longer current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedLaunch p;
    add_runtime_components(p.slot);
    auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
    ASSERT_TRUE(description);
    for (auto& version : description->versions) version.saveSync = content_rules::VersionSaveSync{};
    p.host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), p.w.services,
                           crypto::sha256_hex(builtin_gta6_game_description()));
    const auto profile = p.w.dir.path() / "profiles" / "p1";
    std::filesystem::create_directories(profile / "data" / "7952987A");
    ridod::testing::write_bytes(profile / "controls.ini", "[keys]\n");
    launch::PageLaunchSaveScope current;
    current.install_id = p.id_a;
    current.scope = std::string(32, 'a');
    current.revision = "3";
    current.store_key = std::string(64, 'c');
    current.required = true;
    current.data_root = profile;
    current.save_folder = profile / "data" / "7952987A";
    current.restore_record = p.w.dir.path() / "profiles" / "restore.json";
    if (c.scope_lookup) {
      p.w.services->page_launch_save_scope = [&current](const std::string&, std::uint64_t,
                                                        const std::optional<launch::LaunchLogin>&)
          -> Result<std::optional<launch::PageLaunchSaveScope>, GameBlockError> {
        return std::optional<launch::PageLaunchSaveScope>(current);
      };
    }
    auto checked = p.check();
    if (!c.scope_lookup) {
      // Refused as before: no scope could be checked, so no plan is kept
      // and a launch without one starts nothing either.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, ErrorCode::unavailable);
      EXPECT_EQ(checked.error().message, *c.refused);
      EXPECT_EQ(p.host->launch_plans().size(), 0U);
      auto launched = p.launch_with({});
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message, *c.refused);
      EXPECT_FALSE(p.started());
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(member_text(*checked, "state"), "allowed");
    const auto plan = member_text(*checked, "plan");
    ASSERT_EQ(plan.size(), 32U);
    const auto seen = current;
    c.between(current);
    const auto& sent = c.page_sends_new_texts ? current : seen;
    auto launched = p.launch_with({{"compatibilityPlanId", plan}, {"scope", sent.scope}, {"revision", sent.revision}});
    if (!c.refused) {
      ASSERT_TRUE(launched) << launched.error().message;
      EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
      EXPECT_EQ(environment_of_running(p.runtime).at("VANTLE_DATA_DIR"), (profile / "data").string());
      EXPECT_EQ(p.host->launch_plans().size(), 0U);
      continue;
    }
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, ErrorCode::unavailable);
    EXPECT_EQ(launched.error().message, *c.refused);
    EXPECT_FALSE(p.started());
  }
}

// ---- The managed installation's state ------------------------------------------------

TEST(ManagedInstallState, TheSlotsRuntimeProgramDecidesWhetherTheInstallationCanLaunch) {
  PlannedLaunch p;
  std::vector<std::string> asked;
  p.w.services->latest_run_exit_code = [&](std::string_view install_id, const std::filesystem::path& root) {
    asked.push_back(std::string(install_id) + " " + root.string());
    return std::optional<std::int32_t>(3);
  };
  auto can_launch = [&](const Result<json::Value, GameBlockError>& state) {
    return state->as_object().find("selection")->as_object().find("canLaunch")->as_bool();
  };
  auto with_program = p.call(request_of("game.state"));
  ASSERT_TRUE(with_program) << with_program.error().message;
  EXPECT_TRUE(can_launch(with_program));
  std::filesystem::remove(p.runtime);
  auto without = p.call(request_of("game.state"));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_FALSE(can_launch(without));
  EXPECT_EQ(without->as_object().find("revision")->as_unsigned(),
            with_program->as_object().find("revision")->as_unsigned() + 1);
  // A page without the logs grant is never asked for the last run.
  launch::fixture::install_stub(p.slot / "Vantle" / "bin", "vantle.exe");
  add_runtime_components(p.slot);
  ASSERT_TRUE(p.launch_with({}));
  auto plain = p.call(request_of("game.state"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(plain->as_object().find("lastOperation")->as_object().find("exitCode"), nullptr);

  // A page that may read logs sees the latest run's exit code on the last
  // operation.
  p.context.permit.permission_groups = {"game", "logsread"};
  const auto permit = p.context.permit;
  p.context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  auto state = p.call(request_of("game.state"));
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(asked, std::vector<std::string>{p.id_a + " " + (p.slot / "Vantle").string()});
  EXPECT_EQ(state->as_object().find("lastOperation")->as_object().find("exitCode")->as_unsigned(), 3U);

  // Another sign-in epoch than the call's own is outside the scope.
  p.context.epoch = "007";
  auto outside = p.call(request_of("game.state"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, ErrorCode::not_permitted);
  EXPECT_EQ(outside.error().message, "the installed launch is outside the current scope");

  // Without a slot the plain state answers.
  p.context.epoch = "0";
  p.w.services->managed_slot = [](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>{};
  };
  auto unslotted = p.call(request_of("game.state"));
  ASSERT_TRUE(unslotted) << unslotted.error().message;
  EXPECT_EQ(unslotted->as_object().find("lastOperation")->as_object().find("exitCode"), nullptr);
}

TEST(ManagedInstallState, TheLatestRunsExitCodeIsDiagnosedByTheVersionsExitRules) {
  PlannedLaunch p({"game", "logsread"});
  auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(description);
  auto rule = [](std::int64_t code, std::string id) {
    content_rules::ExitRule made;
    made.code = code;
    made.diagnosisId = std::move(id);
    made.zh = "诊断";
    made.action = "处理";
    return made;
  };
  for (auto& version : description->versions) {
    version.exitCodeRules = {rule(3, "save_locked"), rule(7, "seven_a"), rule(7, "seven_b"), rule(2289696773LL, "gpu")};
  }
  p.host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), p.w.services,
                           crypto::sha256_hex(builtin_gta6_game_description()));
  add_runtime_components(p.slot);
  ASSERT_TRUE(p.launch_with({}));
  std::optional<std::int32_t> latest;
  p.w.services->latest_run_exit_code = [&](std::string_view, const std::filesystem::path&) { return latest; };
  struct Case {
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> diagnosis_id;
  };
  const std::vector<Case> cases = {
      {3, "save_locked"},
      {7, std::nullopt},  // two plain rules: the logs would have to tell
      {-2005270523, "graphics_failure"},
      {0, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    latest = c.exit_code;
    auto state = p.call(request_of("game.state"));
    ASSERT_TRUE(state) << state.error().message;
    const auto& last = state->as_object().find("lastOperation")->as_object();
    const auto* code = last.find("exitCode");
    const auto* diagnosis = last.find("diagnosisId");
    EXPECT_EQ(code != nullptr, c.exit_code.has_value());
    if (code != nullptr && c.exit_code) {
      EXPECT_EQ(json::to_text(*code), std::to_string(*c.exit_code));
    }
    ASSERT_EQ(diagnosis != nullptr, c.diagnosis_id.has_value()) << (c.exit_code ? *c.exit_code : -1);
    if (diagnosis != nullptr) {
      EXPECT_EQ(diagnosis->as_string(), *c.diagnosis_id);
    }
  }
  // Without the logs grant neither is shown.
  p.context.permit.permission_groups = {"game"};
  const auto permit = p.context.permit;
  p.context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  latest = 3;
  auto plain = p.call(request_of("game.state"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->as_object().find("lastOperation")->as_object().find("diagnosisId"), nullptr);
}

TEST(ManagedInstallState, AnUnfinishedManagedChangeHoldsTheInstallationBack) {
  PlannedLaunch p;
  add_runtime_components(p.slot);
  bool unfinished = false;
  std::vector<std::string> asked;
  p.w.services->managed_install_unfinished = [&](std::string_view install_id) {
    asked.push_back(std::string(install_id));
    return unfinished;
  };
  const auto marked = p.call(request_of("game.state"));
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_TRUE(marked->as_object().find("selection")->as_object().find("canLaunch")->as_bool());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), p.id_a);

  unfinished = true;
  struct Case {
    const char* name;
    bool with_plan;
    std::string message;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"without a plan", false, "上次安装还没收尾", std::string("install_recovery_pending")},
      {"with a plan", true, "the compatibility plan is no longer current", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Object extra;
    std::string plan;
    if (c.with_plan) {
      unfinished = false;
      auto checked = p.check();
      ASSERT_TRUE(checked) << checked.error().message;
      plan = member_text(*checked, "plan");
      extra.insert_or_assign("compatibilityPlanId", plan);
      unfinished = true;
    }
    auto refused = p.launch_with(extra);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, ErrorCode::unavailable) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().reason, c.reason) << c.name;
    EXPECT_FALSE(p.started()) << c.name;
    if (c.with_plan) {
      // The plan was used up by the refused launch.
      unfinished = false;
      auto again = p.launch_with(extra);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, "the compatibility plan is no longer current");
      EXPECT_FALSE(p.started());
      unfinished = true;
    }
  }
  // The state falls back to the plain one meanwhile.
  const auto asked_before = asked.size();
  auto plain = p.call(request_of("game.state"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_GT(asked.size(), asked_before);

  // Once the change is finished the launch starts.
  unfinished = false;
  auto launched = p.launch_with({});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
}

// A managed change whose recovery the managed service tried and had
// refused (a file held, the game running) answers files in use; the
// service's answer decides over the plain journal probe.
TEST(ManagedInstallState, AChangeWhoseRecoveryMeetsAHeldFileAsksToCloseWhatHoldsIt) {
  PlannedLaunch p;
  add_runtime_components(p.slot);
  p.w.services->managed_install_unfinished = [](std::string_view) { return true; };
  ManagedInterruption state = ManagedInterruption::files_in_use;
  std::vector<std::string> asked;
  p.w.services->managed_install_interruption = [&](std::string_view install_id) {
    asked.push_back(std::string(install_id));
    return state;
  };
  struct Case {
    const char* name;
    ManagedInterruption state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"files in use", ManagedInterruption::files_in_use, "有文件被占用，请关掉游戏或杀毒软件后再试"},
      {"still unfinished", ManagedInterruption::unfinished, "上次安装还没收尾"},
  };
  for (const auto& c : cases) {
    state = c.state;
    auto refused = p.launch_with({});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, ErrorCode::unavailable) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().reason, std::optional<std::string>("install_recovery_pending")) << c.name;
    EXPECT_FALSE(p.started()) << c.name;
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), p.id_a);
  // Recovered: the launch starts although the plain probe still sees a
  // journal.
  state = ManagedInterruption::none;
  auto launched = p.launch_with({});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_FALSE(launch::fixture::wait_for_start_record(p.runtime).empty());
}

}  // namespace
}  // namespace ridod::blocks::game
