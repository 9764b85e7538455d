// What the shell hands the game host about an installation's runtime, on
// real files in a temporary home: the VevidovORO build check that a "pbz"
// page's state carries as "compatibility", and the runtime channel the
// managed engine's records give a GTA6 slot, reached through the desktop
// services the program builds.
#include "program/game/managed_runtime_facts.hpp"

#include <gtest/gtest.h>

#include "blocks/game/builtin_description.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/game/installations.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/async/named_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/json/json.hpp"
#include "blocks/managed/engine/target_locks.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/managed/managed_start.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace game = blocks::game;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Tests three things the program supplies about an installation: the build check in a page's
// state, the runtime channel read from the engine's records, and the probe for an interrupted
// change. The state helpers send one request through a real host, using the built-in GTA6
// description with its key replaced, so the game key is what differs between pages. The channel
// tests plant records on disk and ask for them through the desktop services. For that,
// XDG_DATA_HOME has to point into the temporary folder before the data directory is resolved, and
// the planted id, slot and program digest must agree with what is asked later.
std::shared_ptr<const game::GameDescription> runtime_facts_description(const std::string& game_key) {
  auto description = content_rules::parse_and_validate_game_description(game::builtin_gta6_game_description());
  EXPECT_TRUE(description.has_value());
  description->gameKey = game_key;
  return std::make_shared<const game::GameDescription>(std::move(*description));
}

// The state a page of `game_key` gets for the installation in `folder`.
json::Value runtime_facts_state(const std::string& game_key, std::shared_ptr<game::GameHostServices> services,
                                const std::filesystem::path& folder) {
  // Written into the caller's object before the host is made, so a services object passed in here
  // is changed by the call.
  services->coordinator = std::make_shared<async::NamedLockTable>();
  auto host = game::new_game_host(runtime_facts_description(game_key), services);
  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  game::GameCallContext context;
  context.permit = permit;
  context.game_key = game_key;
  // Reading the permit again gives the same release, so the grant does not change during the
  // request.
  context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  auto settings = game::read_game_folder_settings(json::Value(json::Object{
      {"current", json::Object{{"directory", folder.string()}, {"versionId", "pc"}}},
      {"selectedVersionId", "pc"},
      {"remembered", json::Object{}}}));
  EXPECT_TRUE(settings.has_value());
  auto state = game::handle_game_request(*host, *settings, game::Request{game::RequestKind::state, game::Empty{}},
                                         context);
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().message);
  // A failed request gives a null value, which the callers' is_object assertion then reports.
  return state ? *state : json::Value();
}

std::filesystem::path runtime_facts_game_folder(const TempDir& home) {
  const auto folder = home / "games" / "VevidovORO";
  write_bytes(folder / "game_scarlett_master.exe", "MZ");
  write_bytes(folder / "shaders.rpf", "rpf");
  // The canonical path is taken after the files are written, because writing them is what creates
  // the folder.
  return *game::canonicalize_game_directory(folder.string());
}

// A runtime management whose catalogue holds one "pbz" profile listing a
// build; none: not set up.
std::shared_ptr<const runtime_api::RuntimeServices> runtime_facts_services(const TempDir& home) {
  auto services = std::make_shared<runtime_api::RuntimeServices>();
  // The profile is built anew on each call. Its build "1001", base folder and single file are the
  // values the facts test below expects back.
  services->runtime_profiles = [] {
    content_rules::RuntimeProfile profile;
    profile.id = "pbz-runtime";
    profile.kind = "ue4ss";
    profile.game = "pbz";
    profile.version = "1.0.0";
    profile.base = "VevidovORO/Binaries/Win64";
    profile.steam_app_id = "1234560";
    profile.files.push_back(content_rules::RuntimeFile{"dwmapi.dll", std::string(64, 'a'), 1});
    profile.builds.push_back(content_rules::RuntimeBuild{"1001", std::string(64, 'b')});
    return Result<std::vector<content_rules::RuntimeProfile>, std::string>(
        std::vector<content_rules::RuntimeProfile>{profile});
  };
  // The path is copied into the function, so it does not depend on the lifetime of `home`. The
  // ledger is only named here; no file is written for it.
  services->ledger_path = [ledger = home / "data" / "ledger.json"]() -> Result<std::filesystem::path, std::string> {
    return ledger;
  };
  return services;
}

TEST(ShellPbzBuildCheck, APbzPagesStateCarriesTheBuildCheckOfTheRuntimeManagementItIsGiven) {
  TempDir home;
  // Keeps the test away from the data of the user who runs it.
  ScopedEnv data_home("XDG_DATA_HOME", (home / "xdg").c_str());
  const auto folder = runtime_facts_game_folder(home);
  const auto runtime = runtime_facts_services(home);
  struct Case {
    const char* name;
    // The case holds a function and not the services themselves, so "not set up" is a function
    // that returns a null pointer, not an empty function.
    RuntimeServicesSource source;
    json::Value expected;
  };
  // Both expected views have a null current build and the state "unknown"; the reason alone tells
  // them apart, "build_unknown" with the catalogue and null without it.
  const auto view = [](json::Value reason) {
    return json::Value(json::Object{{"build", json::Object{{"current", json::Value()}}},
                                    {"runtime", json::Object{{"state", "unknown"}, {"reason", std::move(reason)}}}});
  };
  const std::vector<Case> cases = {
      // No Steam library holds the folder: the build is unknown once the
      // package is there.
      {"catalogue with the package", [runtime] { return runtime; }, view(json::Value("build_unknown"))},
      {"runtime management not set up", [] { return std::shared_ptr<const runtime_api::RuntimeServices>(); },
       view(json::Value())},
  };
  for (const auto& c : cases) {
    // Each case gets new services, as the state helper writes its lock table into them.
    auto services = std::make_shared<game::GameHostServices>();
    services->pbz_build_check = program_pbz_build_check(c.source);
    const auto state = runtime_facts_state("pbz", services, folder);
    ASSERT_TRUE(state.is_object()) << c.name;
    ASSERT_TRUE(state.as_object().contains("compatibility")) << c.name;
    EXPECT_EQ(*state.as_object().find("compatibility"), c.expected) << c.name;
  }
  // Another game's state has none, whatever the host is given.
  auto services = std::make_shared<game::GameHostServices>();
  // This source is the one that gave a "pbz" page its check above, so a missing member here comes
  // from the game key and not from missing runtime data.
  services->pbz_build_check = program_pbz_build_check([runtime] { return runtime; });
  const auto gta6 = runtime_facts_state("gta6", services, folder);
  ASSERT_TRUE(gta6.is_object());
  EXPECT_FALSE(gta6.as_object().contains("compatibility"));
}

TEST(ShellPbzBuildCheck, TheFactsNameThePackagesFilesBelowItsBaseAndItsOwnMarker) {
  TempDir home;
  const auto runtime = runtime_facts_services(home);
  auto facts = program_pbz_runtime_facts([runtime] { return runtime; });
  auto package = facts.find_package();
  ASSERT_TRUE(package);
  ASSERT_TRUE(package->builds);
  // Only the build's id is listed; the digest the profile holds beside it is not part of this
  // list.
  EXPECT_EQ(*package->builds, std::vector<std::string>{"1001"});
  ASSERT_EQ(package->files.size(), 1u);
  // The folder is the profile's base as written, still relative to the game's root, and the file
  // name is kept apart from it.
  EXPECT_EQ(package->files[0].folder, "VevidovORO/Binaries/Win64");
  EXPECT_EQ(package->files[0].name, "dwmapi.dll");
  EXPECT_FALSE(package->extra_file);
  // No marker under the root: the record names no package.
  EXPECT_FALSE(facts.record_names_package((home / "root").string()));
}

// An installation with its engine records planted in a temporary data directory. The member order
// matters: `temp` must exist before `data_home` uses its path, and both are ready when the
// constructor body resolves the data directory.
struct ChannelFixture {
  TempDir temp;
  ScopedEnv data_home{"XDG_DATA_HOME", (temp / "xdg").c_str()};
  ridod::testing::PlantedManagedInstall planted;
  std::filesystem::path data;

  ChannelFixture() {
    data = *fs::resolve_local_data_dir();
    // The folder is created first so that its canonical path can be taken on the next line.
    std::filesystem::create_directories(temp / "games/GTA6");
    planted.game_root = *game::canonicalize_game_directory((temp / "games/GTA6").string());
    // The slot lies beside the game folder: for games/GTA6 it is games/GTA6-RIDOD.
    planted.slot_directory = planted.game_root.parent_path() / "GTA6-RIDOD";
    // This must be the digest of the very bytes written to vantle.exe below, since the channel
    // reports it as the expected program.
    planted.runtime_sha256 = crypto::sha256_hex("runtime");
    // Derived from the canonical root and the version "pc"; another version or another spelling of
    // the path would be another installation.
    planted.install_id = game::installation_identifier("gta6", "pc", planted.game_root.string());
    write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe", "runtime");
    // Comes last because the records are made from the fields filled in above.
    ridod::testing::plant_managed_install(data, planted);
  }
};

TEST(ShellRuntimeChannel, TheDesktopServicesKnowTheChannelTheEngineRecordedForTheSlot) {
  ChannelFixture f;
  async::Runtime runtime(async::Runtime::Options{1, 1});
  auto services = desktop_game_host_services(std::make_shared<async::NamedLockTable>(), std::nullopt, runtime, {});
  // Checked before the first call, as calling an empty std::function throws.
  ASSERT_TRUE(services->managed_runtime_channel);
  auto channel = services->managed_runtime_channel(f.planted.install_id, f.planted.slot_directory);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->channel_id, "gta6");
  // The installed package and the digest its program was written with,
  // which a managed start compares with the slot's program.
  EXPECT_EQ(channel->version, "1.0.0");
  EXPECT_EQ(channel->artifact_id, "vantle-nvidia");
  // Two digests are kept apart: this one belongs to the installed package, the next one to the
  // program inside the slot.
  EXPECT_EQ(channel->artifact_sha256, std::string(64, 'a'));
  EXPECT_EQ(channel->expected_exe_sha256, crypto::sha256_hex("runtime"));
  // The runtime's DLSS files are not in the slot.
  EXPECT_TRUE(channel->dlss_files_missing);
  // The files appear after the first answer and the same services are asked again, so the second
  // answer must come from the disk as it is now. One letter in each is enough for them to count as
  // present.
  write_bytes(f.planted.slot_directory / "Vantle/bin/DLSS/nvngx_dlss.dll", "d");
  write_bytes(f.planted.slot_directory / "Vantle/bin/DLSS/nvngx_dlssg.dll", "g");
  channel = services->managed_runtime_channel(f.planted.install_id, f.planted.slot_directory);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->dlss_files_missing);

  struct Case {
    const char* name;
    std::function<void(ChannelFixture&)> arrange;
    std::string install_id;
    std::filesystem::path slot;
  };
  // The first two cases change one argument each while the ledger is still in place, so both the
  // id and the slot have to match. The ledger case must stay last, because its removal is not
  // undone.
  const std::vector<Case> cases = {
      {"another slot", [](ChannelFixture&) {}, f.planted.install_id, f.planted.game_root.parent_path() / "elsewhere"},
      {"another installation", [](ChannelFixture&) {}, std::string(64, 'c'), f.planted.slot_directory},
      {"no ledger",
       [](ChannelFixture& x) { std::filesystem::remove(ridod::testing::planted_ledger_path(x.data, x.planted)); },
       f.planted.install_id, f.planted.slot_directory},
  };
  for (const auto& c : cases) {
    c.arrange(f);
    EXPECT_FALSE(services->managed_runtime_channel(c.install_id, c.slot)) << c.name;
  }
}

// A GTA6 page's compatibility check under the channel the desktop services
// read from the engine's records: the slot's program the engine wrote is
// allowed; another program in its place is blocked as invalid_artifact and
// leaves no plan.
TEST(ShellRuntimeChannel, ACheckIsBlockedWhenTheSlotsProgramIsNotTheOneTheEngineWrote) {
  TempDir temp;
  // Set before the data directory is resolved, so that the planted records and the desktop
  // services use the same temporary place.
  ScopedEnv data_home{"XDG_DATA_HOME", (temp / "xdg").c_str()};
  const auto data = *fs::resolve_local_data_dir();
  const auto folder = temp / "games" / "GTA6";
  write_bytes(folder / "ridod-dulmer-a.marker", "marker");
  write_bytes(folder / "ridod-dulmer-stub.exe", "#!/bin/sh\nexit 0\n");
  // The game's own program, which the managed start hands the runtime.
  write_bytes(folder / "game_scarlett_master.exe", "game");
  ridod::testing::PlantedManagedInstall planted;
  planted.game_root = *game::canonicalize_game_directory(folder.string());
  planted.slot_directory = planted.game_root.parent_path() / "GTA6-RIDOD";
  // The version here has to be the one that the settings and the compatibility request name below;
  // with another version the id would differ and the records would belong to another installation.
  planted.install_id = game::installation_identifier("gta6", "fixture-a", planted.game_root.string());
  planted.runtime_sha256 = crypto::sha256_hex("runtime");
  write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe", "runtime");
  // The DLSS files are left out on purpose of this slot, and the first check is still expected to
  // be allowed: their absence alone does not block a start.
  write_bytes(planted.slot_directory / "Vantle/bin/D3D12/D3D12Core.dll", "core");
  ridod::testing::plant_managed_install(data, planted);

  async::Runtime runtime(async::Runtime::Options{1, 1});
  // Copied so that the slot lookup can be replaced; the channel lookup remains the desktop
  // services' own, as it is what this test is about.
  auto services = std::make_shared<game::GameHostServices>(
      *desktop_game_host_services(std::make_shared<async::NamedLockTable>(), std::nullopt, runtime, {}));
  services->managed_slot = [slot = planted.slot_directory](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>(slot);
  };
  auto host = game::new_game_host(runtime_facts_description("gta6"), services,
                                  crypto::sha256_hex(game::builtin_gta6_game_description()));
  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  game::GameCallContext context;
  context.permit = permit;
  context.game_key = "gta6";
  context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  auto settings = game::read_game_folder_settings(json::Value(json::Object{
      {"current", json::Object{{"directory", planted.game_root.string()}, {"versionId", "fixture-a"}}},
      {"selectedVersionId", "fixture-a"},
      {"remembered", json::Object{}}}));
  ASSERT_TRUE(settings.has_value());
  // Both checks use the same host, settings and request, so the program file on disk is the one
  // thing that differs between them.
  auto check = [&] {
    auto answer = game::handle_game_request(
        *host, *settings,
        game::Request{game::RequestKind::compatibility, game::CompatibilityArgs{"fixture-a", planted.install_id}},
        context);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
    return answer ? *answer : json::Value();
  };
  auto allowed = check();
  ASSERT_TRUE(allowed.is_object());
  EXPECT_EQ(*allowed.as_object().find("state"), json::Value("allowed")) << json::to_text(allowed);
  EXPECT_TRUE(allowed.as_object().find("plan")->is_string());

  // Only the file changes. The engine's records still hold the digest of "runtime", which the
  // digest of "another program" does not match.
  write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe", "another program");
  auto blocked = check();
  ASSERT_TRUE(blocked.is_object());
  EXPECT_EQ(*blocked.as_object().find("state"), json::Value("blocked")) << json::to_text(blocked);
  // The whole list is compared, so a second blocker beside invalid_artifact would fail the test
  // too.
  EXPECT_EQ(*blocked.as_object().find("blockers"),
            json::Value(json::Array{json::Value(json::Object{{"itemIds", json::Array{}}, {"kind", "invalid_artifact"}})}));
  EXPECT_TRUE(blocked.as_object().find("plan")->is_null());
  EXPECT_EQ(host->launch_plans().size(), 1U);  // only the allowed check's
}

// The interrupted change of an installation through the managed service the
// program starts: nothing to settle, a journal its recovery cannot use, and
// the installation held by another writer.
TEST(ShellManagedInterruption, TheServiceTriesTheChangeAgainAndSaysWhatIsLeft) {
  using game::ManagedInterruption;
  TempDir home;
  const auto data = home / "local";
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto states = std::make_shared<SignedCommandStates>();
  // The probe is made before the service exists and shares `states` with it, so it has to look for
  // the service at each call to notice the later start.
  const auto probe = managed_install_interruption_probe(states);
  const std::string install = "abcdef0123456789";
  EXPECT_EQ(probe(install), ManagedInterruption::none);  // no service yet
  ASSERT_TRUE(start_managed_service(states, data, runtime, ManagedStartParts{}));
  EXPECT_EQ(probe(install), ManagedInterruption::none);
  // The installation's folder is named by the SHA-256 of its id, not by the id itself, so the test
  // has to hash it to put the journal where the service looks.
  const auto journal = data / "managed-installs" / "gta6" / crypto::sha256_hex(install) / "active.json";
  // A journal that does not verify is never touched: it stays unfinished.
  write_bytes(journal, "{}");
  EXPECT_EQ(probe(install), ManagedInterruption::unfinished);
  EXPECT_TRUE(std::filesystem::exists(journal));
  // This id hashes to another folder, so the journal planted above does not concern it.
  EXPECT_EQ(probe("0123456789abcdef"), ManagedInterruption::none);  // another installation
  EXPECT_EQ(probe(""), ManagedInterruption::none);
  {
    // Another writer holds the installation: nothing is tried.
    auto held = managed::TargetLocks::process_table().try_lock("gta6", install, managed::TargetLockMode::exclusive);
    ASSERT_TRUE(held);
    EXPECT_EQ(probe(install), ManagedInterruption::unfinished);
  }
  // With the journal gone the same probe answers none again, so an earlier "unfinished" is not
  // remembered.
  std::filesystem::remove(journal);
  EXPECT_EQ(probe(install), ManagedInterruption::none);
}

}  // namespace
}  // namespace ridod::program
