// The save scope of a GTA6 page launch as the program works it out: for
// the runtime folder the installation's slot binding names, by the saves
// page's own rule (the runtime folder's saves, or the active save
// profile's), with the profile state's revision and the store key the
// saves page uses; and the restore left unfinished, which the local
// saves' recovery is asked to settle first.
#include "program/saves/page_launch_scope.hpp"

#include <gtest/gtest.h>

#include "blocks/game/builtin_description.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/crypto/sha256.hpp"
#include "game_world.hpp"
#include "program/saves/local_save_commands.hpp"
#include "games/slots/gta6_slots.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace local = blocks::saves_local;
namespace stdfs = std::filesystem;

const std::string install(12, 'a');

struct ScopeHome {
  testing::TempDir dir;
  stdfs::path local_data = dir / "local";
  stdfs::path slot = dir / "games" / "Page Game-RIDOD";
  stdfs::path runtime = slot / "Vantle";
  std::shared_ptr<local::LocalSaveService> service;

  ScopeHome() {
    stdfs::create_directories(runtime / "data" / "7952987A" / "saves");
    stdfs::create_directories(local_data);
    bind();
    service = open_program_local_saves(local_data, std::make_shared<async::NamedLockTable>());
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::gta6_profile_save_root(local_data, scope.install.value_or(""), runtime);
    };
  }
  // The installation's slot binding, as the managed service records it.
  void bind(const std::string& install_id = install) {
    testing::write_bytes(local_data / "managed-slot-bindings" / (install_id + ".json"),
                         R"({"location":"adjacent","gameRoot":")" + (dir / "games" / "Page Game").string() +
                             R"(","slotDirectory":")" + slot.string() + R"("})");
  }
  local::Gta6ProfilePlace place() const {
    return *local::derive_gta6_profile_place(local_data, local::gta6_store_key(runtime));
  }
  // A second, local profile made active (its folder with "data").
  std::string activate_local_profile() {
    const auto p = place();
    const std::string scope(32, 'b');
    stdfs::create_directories(p.state_folder / "p" / scope / "data");
    auto next = saves::default_profiles_ledger(p.default_scope);
    next.profiles.push_back({scope, "第二个", payload::ProfileKind::local});
    next.active = scope;
    saves::SaveProfileState state(p.state_folder, p.default_scope);
    EXPECT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'c')));
    return scope;
  }
};

TEST(PageLaunchScope, TheScopeNamesTheActiveProfileItsRevisionAndTheStoreTheGameWritesInto) {
  ScopeHome home;
  const auto source = page_launch_save_scope_source(home.local_data);
  auto plain = source(install, 0, std::nullopt);
  ASSERT_TRUE(plain && *plain);
  const auto& d = **plain;
  EXPECT_EQ(d.install_id, install);
  EXPECT_EQ(d.scope, home.place().default_scope);
  EXPECT_EQ(d.revision, "0");
  EXPECT_EQ(d.store_key, local::gta6_store_key(home.runtime));
  EXPECT_FALSE(d.required) << "the default profile needs no scope from the page";
  EXPECT_EQ(d.save_folder, home.runtime / "data" / "7952987A");
  EXPECT_EQ(d.data_root, home.runtime);
  EXPECT_EQ(launch::write_page_launch_save_scope(d.identity),
            R"({"scope":"default","store_key":")" + d.store_key + R"(","durable_revision":0})");

  const std::string profile = home.activate_local_profile();
  auto active = source(install, 5, std::nullopt);
  ASSERT_TRUE(active && *active);
  const auto& a = **active;
  const stdfs::path folder = home.place().state_folder / "p" / profile;
  EXPECT_EQ(a.scope, profile);
  EXPECT_EQ(a.revision, "1");
  EXPECT_EQ(a.store_key, local::gta6_store_key(folder));
  EXPECT_TRUE(a.required);
  EXPECT_EQ(a.data_root, folder);
  EXPECT_EQ(a.restore_record,
            home.local_data / "local-saves" / "restores" / local::gta6_store_key(folder) / "restore.json");
  EXPECT_EQ(launch::write_page_launch_save_scope(a.identity),
            R"({"scope":"local","store_key":")" + a.store_key + R"(","durable_revision":1,"account_generation":5})");

  // A signed-in launch names the host instance and login that launch it.
  auto signed_in = source(install, 5, launch::LaunchLogin{"host-7f", 5});
  ASSERT_TRUE(signed_in && *signed_in);
  EXPECT_EQ(launch::write_page_launch_save_scope((*signed_in)->identity),
            R"({"scope":"local","store_key":")" + a.store_key +
                R"(","durable_revision":1,"launch_login":{"host_instance":"host-7f","login_revision":5},)"
                R"("account_generation":5})");
}

TEST(PageLaunchScope, SavesNobodyCanCheckStopTheLaunchAndNoInstallationHasNoScope) {
  struct Case {
    const char* what;
    void (*prepare)(ScopeHome&);
    bool scope_none;  // success without a scope; otherwise a failure
  } cases[] = {
      {"no slot binding",
       [](ScopeHome& h) { stdfs::remove(h.local_data / "managed-slot-bindings" / (install + ".json")); }, true},
      {"a damaged profile state",
       [](ScopeHome& h) {
         const auto p = h.place();
         testing::write_bytes(p.state_folder / "active.json", "{not json");
       },
       false},
      {"the active profile's folder is gone",
       [](ScopeHome& h) {
         const std::string scope = h.activate_local_profile();
         stdfs::remove_all(h.place().state_folder / "p" / scope);
       },
       false},
  };
  for (const auto& c : cases) {
    ScopeHome home;
    c.prepare(home);
    auto answer = page_launch_save_scope_source(home.local_data)(install, 0, std::nullopt);
    if (c.scope_none) {
      ASSERT_TRUE(answer) << c.what;
      EXPECT_FALSE(*answer) << c.what;
      continue;
    }
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().message, "the compatibility plan is no longer current") << c.what;
  }
}

// An installation without a binding of its own launches on the saves of
// the slot recorded for its game folder under another version's
// installation; the slot must be this build's and hold its runtime.
TEST(PageLaunchScope, AnInstallationWithoutItsOwnSlotTakesTheScopeOfTheSlotRecordedForItsFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> versions;
    bool test_marker;
    bool expect_scope;
  } cases[] = {
      {"the other version's slot", {"pc", "next"}, false, true},
      {"no version whose installation is recorded", {"next"}, false, false},
      {"a slot of the other build kind", {"pc", "next"}, true, false},
  };
  for (const auto& c : cases) {
    ScopeHome home;
    testing::TempDir local_app_data;
    testing::ScopedEnv data_home("XDG_DATA_HOME", local_app_data.path().c_str());
    const auto game = home.dir / "games" / "Page Game";
    stdfs::create_directories(game);
    stdfs::remove(home.local_data / "managed-slot-bindings" / (install + ".json"));
    const std::string pc_id = games::installation_identifier("gta6", "pc", game.string());
    testing::write_bytes(games::slot_bindings_path(home.local_data, pc_id),
                         R"({"location":"adjacent","gameRoot":")" + game.string() + R"(","slotDirectory":")" +
                             home.slot.string() + R"("})");
    testing::write_bytes(home.slot / ".ridod-gta6-slot.json", R"({"schema":1,"install_id":")" + pc_id +
                                                                  R"(","test":)" + (c.test_marker ? "true" : "false") +
                                                                  "}");
    const FindInstalledGameFolder find = [&](const std::string& id) -> std::optional<InstalledGameFolder> {
      if (id != install) return std::nullopt;
      return InstalledGameFolder{game, c.versions};
    };
    auto without_finder = page_launch_save_scope_source(home.local_data)(install, 0, std::nullopt);
    ASSERT_TRUE(without_finder) << c.what;
    EXPECT_FALSE(*without_finder) << c.what << ": only the own binding is asked";
    auto answer = page_launch_save_scope_source(home.local_data, find)(install, 0, std::nullopt);
    ASSERT_TRUE(answer) << c.what;
    ASSERT_EQ(answer->has_value(), c.expect_scope) << c.what;
    if (!c.expect_scope) continue;
    EXPECT_EQ((*answer)->store_key, local::gta6_store_key(home.runtime)) << c.what;
    EXPECT_EQ((*answer)->save_folder, home.runtime / "data" / "7952987A") << c.what;
  }
}

TEST(PageLaunchScope, ARestoreRecordTheRecoveryCannotSettleStaysAndStopsTheLaunch) {
  ScopeHome home;
  auto scope = page_launch_save_scope_source(home.local_data)(install, 0, std::nullopt);
  ASSERT_TRUE(scope && *scope);
  const auto finish = finish_page_launch_restore(home.service);
  EXPECT_FALSE(finish(**scope)) << "nothing to finish";
  // A record that cannot be read is never settled by guessing.
  testing::write_bytes((*scope)->restore_record, "damaged");
  EXPECT_TRUE(finish(**scope));
  EXPECT_TRUE(stdfs::exists((*scope)->restore_record));
}

// The program's own save scope as the shell hands it to the game host: a
// version that declares saves is checked under the scope of its slot's
// saves, so the plan pins the profile the saves page shows. A profile made
// active after the check refuses that plan, even with the new texts; a
// check under the new profile gives the plan its launch takes, and the
// runtime then works in that profile's folder.
TEST(PageLaunchScope, ACompatibilityPlanIsTakenOnlyByALaunchOnTheProfileItWasCheckedOn) {
  ScopeHome home;
  blocks::game::testing_game::GameWorld w;
  const std::string folder = w.stand_in_folder("A", "a").string();
  const std::string id = blocks::game::installation_identifier("gta6", "fixture-a", folder);
  home.bind(id);
  const auto runtime = launch::fixture::install_stub(home.runtime / "bin", "vantle.exe");
  testing::write_bytes(home.runtime / "bin" / "D3D12" / "D3D12Core.dll", "core");
  testing::write_bytes(home.runtime / "bin" / "DLSS" / "nvngx_dlss.dll", "dlss");
  testing::write_bytes(home.runtime / "bin" / "DLSS" / "nvngx_dlssg.dll", "dlssg");
  testing::write_bytes(home.runtime / "controls.ini", "[keys]\n");
  w.services->managed_slot = [&home](std::string_view, const stdfs::path&) {
    return std::optional<stdfs::path>(home.slot);
  };
  w.services->page_launch_save_scope = page_launch_save_scope_source(home.local_data);
  w.services->finish_pending_profile_restore = finish_page_launch_restore(home.service);
  auto description = content_rules::parse_and_validate_game_description(blocks::game::builtin_gta6_game_description());
  ASSERT_TRUE(description);
  for (auto& version : description->versions) version.saveSync = content_rules::VersionSaveSync{};
  auto host = blocks::game::new_game_host(std::make_shared<const blocks::game::GameDescription>(std::move(*description)),
                                          w.services,
                                          crypto::sha256_hex(blocks::game::builtin_gta6_game_description()));
  blocks::game::GameCallContext context = blocks::game::testing_game::gta6_page_context_with_game_grant();
  const auto call = [&](std::string name, json::Object args) {
    args.insert_or_assign("versionId", "fixture-a");
    args.insert_or_assign("installId", id);
    auto request = blocks::game::read_game_request_value(blocks::game::testing_game::request_of(std::move(name), std::move(args)));
    EXPECT_TRUE(request);
    auto settings = blocks::game::read_game_folder_settings(blocks::game::testing_game::settings_with(folder, std::string("fixture-a")));
    EXPECT_TRUE(settings);
    return blocks::game::handle_game_request(*host, *settings, *request, context);
  };
  const auto plan_of = [](const json::Value& answer) {
    const auto* plan = answer.as_object().find("plan");
    return plan != nullptr && plan->is_string() ? plan->as_string() : std::string();
  };
  const auto shown = [&] {
    auto scope = page_launch_save_scope_source(home.local_data)(id, 0, std::nullopt);
    EXPECT_TRUE(scope && *scope);
    return **scope;
  };

  const auto before = shown();
  auto checked = call("game.compatibility", json::Object{{"mode", "managed"}});
  ASSERT_TRUE(checked) << checked.error().message;
  const auto first_plan = plan_of(*checked);
  ASSERT_EQ(first_plan.size(), 32U);

  // Another profile is made active: the page reads its saves again and
  // sends their texts, but the plan was checked on the default profile.
  const std::string profile = home.activate_local_profile();
  const auto after = shown();
  ASSERT_EQ(after.scope, profile);
  ASSERT_NE(after.revision, before.revision);
  auto refused = call("game.launch", json::Object{{"compatibilityPlanId", first_plan},
                                                  {"scope", after.scope},
                                                  {"revision", after.revision}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, payload::ErrorCode::unavailable);
  EXPECT_EQ(refused.error().message, "the compatibility plan is no longer current");
  EXPECT_FALSE(stdfs::exists(runtime.string() + ".started"));

  // Checked again on the new profile, the launch takes the plan and the
  // runtime works in the profile's folder.
  testing::write_bytes(after.data_root / "controls.ini", "[keys]\n");
  auto again = call("game.compatibility", json::Object{{"mode", "managed"}});
  ASSERT_TRUE(again) << again.error().message;
  auto launched = call("game.launch", json::Object{{"compatibilityPlanId", plan_of(*again)},
                                                   {"scope", after.scope},
                                                   {"revision", after.revision}});
  ASSERT_TRUE(launched) << launched.error().message;
  const auto record = launch::fixture::wait_for_start_record(runtime);
  EXPECT_FALSE(record.empty());
  EXPECT_EQ(host->launch_plans().size(), 1U) << "only the refused plan is left";
  host->with_working([](blocks::game::GameWorking& working) {
    for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
    return 0;
  });
}

}  // namespace
}  // namespace ridod::program
