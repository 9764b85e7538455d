// Cloud saves as the whole program composes them, against the local
// stand-in of the maker's services: its block list (signed with the maker
// key of this build's block list key) names a GTA6 release that grants
// cloud save backups, the main view mounts that page, and the home holds
// the page's game in a Steam library with the managed engine's records of
// its slot. The availability watcher tells the main view when cloud saves
// come and go with the sign-in; the launch check before a GTA6 page launch
// lists the stand-in's cloud saves, asks the player in the shell's choice
// dialog and keeps what the scripted answer chose. The cloud-save settings
// commands follow the same offer and keep the setting in the home's local
// data folder, and the watcher's passes run on the program's upload worker.
// The host's downloads land in the page install's slot, and its uploads ask
// the consent on record in the home. The same page's local saves calls are
// admitted only for the installation the game page shows at that moment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/launch_check.hpp"
#include "blocks/cloud_saves/host/upload_manual.hpp"
#include "blocks/cloud_saves/host/upload_worker.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/game/installations.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/http/network_settings.hpp"
#include "program/composition/program.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/cloud_save_commands.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/signed_page.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/managed_install_records.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
namespace host = blocks::cloud_host;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class CloudSavesComposition : public ::testing::Test {
protected:
  void SetUp() override {
    auto list_key = testing::block_list_signing_key();
    if (!list_key) GTEST_SKIP() << "this build has no maker key file for its block list key (RIDOD_MAKER_KEY_FILE)";
    ridod::testing::maker::MakerServices::Options options;
    options.maker_key = std::move(*list_key);
    options.cloud_save_grant = true;
    maker_.emplace(std::move(options));
    network_.emplace(maker_->overrides());
    run_.emplace();

    // The page's game in a Steam library of the home, and its managed
    // slot with the runtime's saves, recorded by the engine.
    game_ = testing::plant_steam_game(run_->fixture().home(), ridod::testing::page_game_steam_app_id("gta6"),
                                      "Page Game", std::string(ridod::testing::page_game_executable));
    install_id_ = blocks::game::installation_identifier("gta6", "pc", game_.string());
    planted_.game_root = game_;
    planted_.slot_directory = game_.parent_path() / "GTA6-RIDOD";
    planted_.runtime_artifact_id = std::string(ridod::testing::configured_runtime_artifact);
    planted_.runtime_sha256 = crypto::sha256_hex(ridod::testing::configured_runtime_bytes);
    planted_.install_id = install_id_;
    const auto runtime = planted_.slot_directory / "Vantle";
    ridod::testing::write_bytes(runtime / "bin" / "vantle.exe", ridod::testing::configured_runtime_bytes);
    ridod::testing::write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    ridod::testing::write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");

    ASSERT_TRUE(run_->register_commands());
    run_->run_setup();
    ridod::testing::plant_managed_install(run_->local_data(), planted_);
    sessions_ = run_->ctx().states().sessions->sessions();
    ASSERT_TRUE(sessions_);
  }

  // The main page's sign-in and sign-out, through its own command.
  void sign_in(std::uint64_t generation) {
    const auto set = run_->call("auth_set_session", R"({"session":{"accountId":7,"accessToken":"local-services-account"},)"
                                                    R"("stamp":{"loginInstance":"login-7","tokenGeneration":)" +
                                                        std::to_string(generation) + "}}");
    ASSERT_TRUE(set.ok) << json::to_text(set.value);
    ASSERT_TRUE(sessions_->identity().signed_in);
  }
  void sign_out(std::uint64_t generation) {
    const auto set = run_->call("auth_set_session", R"({"session":null,"stamp":{"loginInstance":"login-7",)"
                                                    R"("tokenGeneration":)" +
                                                        std::to_string(generation) + "}}");
    ASSERT_TRUE(set.ok) << json::to_text(set.value);
    ASSERT_FALSE(sessions_->identity().signed_in);
  }
  // The block id of the page mounted now.
  std::string mounted_block_id() {
    const auto app = run_->ctx().states().signed_states->block_app();
    auto held = app->preview->mount.lock_ignoring_poison();
    return *held ? (*held)->release_id : std::string();
  }
  std::size_t availability_events(bool available) {
    return run_->events_starting(std::string("main:cloud-save-availability-changed ") + (available ? "true" : "false"));
  }

  std::optional<ridod::testing::maker::MakerServices> maker_;
  std::optional<http::ScopedNetworkOverrides> network_;
  std::optional<testing::HostedProgram> run_;
  std::shared_ptr<sessions::Sessions> sessions_;
  ridod::testing::PlantedManagedInstall planted_;
  stdfs::path game_;
  std::string install_id_;
};

// Available exactly while someone is signed in with the granting page
// mounted: the main view hears each change once, in order.
TEST_F(CloudSavesComposition, TheMainViewHearsCloudSavesComeAndGoWithTheSignIn) {
  const auto page = testing::mount_signed_page(*run_, "gta6");
  ASSERT_TRUE(page) << page.error();
  std::this_thread::sleep_for(1500ms);  // past the watcher's one-second poll
  EXPECT_EQ(availability_events(true), 0u) << "nobody signed in: not available";

  ASSERT_NO_FATAL_FAILURE(sign_in(1));
  EXPECT_TRUE(eventually([&] { return availability_events(true) == 1; }));
  EXPECT_EQ(availability_events(false), 0u);

  ASSERT_NO_FATAL_FAILURE(sign_out(2));
  EXPECT_TRUE(eventually([&] { return availability_events(false) == 1; }));
  EXPECT_EQ(availability_events(true), 1u);
}

// Before a launch of the page's install the check lists the stand-in's
// cloud save and asks in the shell's choice dialog; the scripted local
// choice is kept as the player's dismissal of that save, so it is not
// offered again; a newer save is, and closing the dialog keeps the local
// save as well.
TEST_F(CloudSavesComposition, TheLaunchChecksQuestionIsTheShellsChoiceDialogAndItsAnswerIsKept) {
  ASSERT_NO_FATAL_FAILURE(sign_in(1));
  const auto page = testing::mount_signed_page(*run_, "gta6");
  ASSERT_TRUE(page) << page.error();
  consent::ClientState consent_state;
  const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()), "2026-12-10T08:00:00Z",
                                     consent::ConsentStage::login};
  ASSERT_TRUE(consent::store_consent(run_->local_data(), consent_state, accepted));
  ridod::testing::maker::CloudSavesStandIn::Snapshot snapshot;
  snapshot.backup_id = std::string(32, 'b');
  snapshot.game_key = "gta6";
  snapshot.size_bytes = 10;
  snapshot.sha256 = std::string(64, 'c');
  maker_->cloud_saves().add_snapshot(snapshot);

  const auto services = run_->ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->cloud_launch_check);
  const blocks::game::VerifiedInstallation installation{"pc", install_id_, game_.string()};
  const auto block_id = mounted_block_id();
  ASSERT_FALSE(block_id.empty());
  const auto progress_dir = run_->local_data() / "cloud-saves" / "7" / "gta6";
  const auto chooses = [&] {
    std::size_t n = 0;
    for (const auto& asked : run_->dialogs().asked()) n += asked.kind == "choose" && asked.title == host::choice_title;
    return n;
  };

  run_->dialogs().script_choice(std::string(host::choice_local));
  EXPECT_EQ(services->cloud_launch_check("gta6", installation, block_id), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(chooses(), 1u) << "the cloud's save offered in the shell's dialog";
  auto progress = host::read_cloud_progress(progress_dir);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->dismissed_cloud_id, std::optional<std::string>(snapshot.backup_id));

  // The same save is not offered again.
  EXPECT_EQ(services->cloud_launch_check("gta6", installation, block_id), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(chooses(), 1u);

  // A newer one is; the dialog closed unanswered keeps the local save too.
  snapshot.backup_id = std::string(32, 'd');
  snapshot.created_at = "2026-01-03T03:04:05Z";
  maker_->cloud_saves().add_snapshot(snapshot);
  EXPECT_EQ(services->cloud_launch_check("gta6", installation, block_id), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(chooses(), 2u);
  progress = host::read_cloud_progress(progress_dir);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->dismissed_cloud_id, std::optional<std::string>(snapshot.backup_id));

  // Without a local save the choice is offered again, and the main view is
  // told while the check looks (begun, then ended).
  const auto saves = planted_.slot_directory / "Vantle" / "data" / "7952987A";
  stdfs::remove(saves / "saves" / "slot.sav");
  stdfs::remove(saves / "storage" / "profile.bin");
  run_->dialogs().script_choice(std::string(host::choice_local));
  EXPECT_EQ(services->cloud_launch_check("gta6", installation, block_id), blocks::game::CloudLaunchStep::went_on);
  EXPECT_EQ(chooses(), 3u);
  const std::string told = "main:" + std::string(host::launch_check_event) + " {\"active\":";
  EXPECT_EQ(run_->events_starting(told + "true"), 1u);
  EXPECT_EQ(run_->events_starting(told + "false"), 1u);
}

// The cloud-save settings commands answer from the program's own offer and
// local data folder: refused (set) and empty (get) while nobody is signed
// in, then, once cloud saves are offered, the setting is written to the
// home's local data folder and read back from there. The availability
// watcher's passes, meanwhile, reach the program's real upload worker.
TEST_F(CloudSavesComposition, TheSettingsAndTheUploadPassesFollowTheProgramsOfferAndLocalData) {
  const auto page = testing::mount_signed_page(*run_, "gta6");
  ASSERT_TRUE(page) << page.error();
  const auto settings_file = run_->local_data() / "cloud-save-settings.json";
  const auto refused = run_->call("cloud_save_settings_set", R"({"enabled":true})");
  EXPECT_FALSE(refused.ok) << "nobody signed in: not offered";
  EXPECT_FALSE(stdfs::exists(settings_file));
  const auto none = run_->call("cloud_save_settings_get", "{}");
  ASSERT_TRUE(none.ok) << json::to_text(none.value);
  EXPECT_EQ(json::to_text(none.value), "null");
  const auto watcher = run_->ctx().states().cloud_watcher;
  const auto uploads = run_->ctx().states().cloud_uploads;
  ASSERT_TRUE(watcher && uploads);
  EXPECT_EQ(uploads->steps(), 0u) << "no pass before cloud saves are offered";

  ASSERT_NO_FATAL_FAILURE(sign_in(1));
  ASSERT_TRUE(eventually([&] { return availability_events(true) == 1; }));
  const auto stored = run_->call("cloud_save_settings_set", R"({"enabled":false})");
  ASSERT_TRUE(stored.ok) << json::to_text(stored.value);
  EXPECT_TRUE(stdfs::is_regular_file(settings_file)) << "written to the program's local data folder";
  const auto read = run_->call("cloud_save_settings_get", "{}");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  EXPECT_EQ(json::to_text(read.value), R"({"automaticCloudBackup":false})");

  // The watcher's pass for the sign-in ran on the program's upload worker.
  EXPECT_TRUE(eventually([&] { return uploads->steps() >= 1; }));
  const auto identities = watcher->pass_identities();
  ASSERT_FALSE(identities.empty());
  const auto identity = sessions_->identity();
  EXPECT_EQ(identities.front(), (program::CloudAvailabilityWatcher::Identity{7, identity.generation}));
}

// The cloud-save host's download lands in the save root the program
// resolves for the mounted page's install (its managed slot's runtime and
// save data folders, from the engine's records in the home), and a manual
// upload asks the consent on record in the home's local data folder.
TEST_F(CloudSavesComposition, TheCloudHostsDownloadLandsInThePageInstallsSlotAndUploadsAskTheHomesConsent) {
  ASSERT_NO_FATAL_FAILURE(sign_in(1));
  const auto page = testing::mount_signed_page(*run_, "gta6");
  ASSERT_TRUE(page) << page.error();
  const auto service = run_->ctx().states().cloud_host_states->service();
  ASSERT_TRUE(service && service->neighbours.restore_target);
  ASSERT_TRUE(service->uploads && service->uploads->consent_given);
  EXPECT_FALSE(service->uploads->consent_given()) << "no consent on record";
  consent::ClientState consent_state;
  const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()), "2026-12-10T08:00:00Z",
                                     consent::ConsentStage::login};
  ASSERT_TRUE(consent::store_consent(run_->local_data(), consent_state, accepted));
  EXPECT_TRUE(service->uploads->consent_given()) << "the consent stored in the home's local data";

  const auto admitted = [](std::string install) {
    host::CloudAdmission admission;
    admission.caller.binding.scope.account = 7;
    admission.caller.binding.scope.game = "gta6";
    admission.caller.binding.scope.install = std::move(install);
    return admission;
  };
  const auto target = service->neighbours.restore_target(admitted(install_id_));
  ASSERT_TRUE(target) << "the page's install resolves";
  const auto runtime = planted_.slot_directory / "Vantle";
  EXPECT_EQ(target->install_folder, runtime);
  EXPECT_EQ(target->save_folder, runtime / "data" / "7952987A");
  EXPECT_TRUE(target->locks);
  EXPECT_FALSE(service->neighbours.restore_target(admitted(std::string(12, 'a')))) << "an install the page lacks";
}

// The local saves page's calls go through the program's own admission:
// the gate, then the game page the program's game host keeps. Until the
// page asked for its state there is no page to show an installation; then
// only the installation it shows is admitted.
TEST_F(CloudSavesComposition, TheLocalSavesAdmitOnlyTheInstallationTheGamePageShows) {
  const auto page = testing::mount_signed_page(*run_, "gta6");
  ASSERT_TRUE(page) << page.error();
  const std::string envelope = R"("generation":1,"seq":1,"pageSha256":")" + *page + "\"";
  const auto save_read = [&](const std::string& install) {
    return run_->call("block_preview_save", "{" + envelope + R"(,"installId":")" + install +
                                                R"(","request":{"name":"save.read","args":{"installId":")" + install +
                                                R"("}}})");
  };
  const auto refused = [](const auto& answer) {
    const auto* code = answer.value.is_object() ? answer.value.as_object().find("code") : nullptr;
    return !answer.ok && code && code->is_string() ? code->as_string() : "(" + json::to_text(answer.value) + ")";
  };
  EXPECT_EQ(refused(save_read(install_id_)), "unavailable") << "no game page yet";

  const json::Object settings{
      {"current", json::Object{{"directory", json::Value(game_.string())}, {"versionId", json::Value("pc")}}},
      {"selectedVersionId", json::Value("pc")},
      {"remembered", json::Object{}}};
  const auto state = run_->call("block_preview_game", "{" + envelope + R"(,"settings":)" +
                                                          json::to_text(json::Value(settings)) +
                                                          R"(,"request":{"name":"game.state","args":{}}})");
  ASSERT_TRUE(state.ok) << json::to_text(state.value);
  const auto* selection = state.value.as_object().find("selection");
  ASSERT_TRUE(selection && selection->is_object()) << json::to_text(state.value);
  ASSERT_EQ(json::to_text(*selection->as_object().find("installId")), "\"" + install_id_ + "\"");

  const auto shown = save_read(install_id_);
  EXPECT_TRUE(shown.ok) << json::to_text(shown.value);
  const std::string elsewhere =
      blocks::game::installation_identifier("gta6", "pc", (game_.parent_path() / "Other Game").string());
  EXPECT_EQ(refused(save_read(elsewhere)), "not_permitted") << "an installation the page does not show";
}

}  // namespace
}  // namespace ridod::program
