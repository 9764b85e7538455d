// The cloud-save host's commands as the shell dispatches them: the wiring
// table's owner, the answers before the service exists, the state call and
// a watch through `block_preview_savecloud` and
// `block_preview_savecloud_watch` on real folders with the program's own
// service filling, the unwatch refused to any caller but the main view,
// and the launch-check skip resolving null in every case; the forms of
// their answers and of the launch check's and availability's events
// recorded for the front end.
#include "program/saves/cloud_host_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "commands/sessions/sessions.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"
#include "core/crypto/sha256.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "program/saves/cloud_launch_check.hpp"
#include "program/saves/cloud_save_commands.hpp"
#include "blocks/cloud_saves/host/launch_check.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/wiring_check.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/body_answers.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
using shell::command_owner;
using shell::command_owner_library;
using shell::register_not_built_commands;
namespace {

using namespace std::chrono_literals;
namespace host = blocks::cloud_host;

using Answer = testing::wire::BodyReply;

const CallerInfo main_page{"main", "ridod://localhost"};

class CloudHostCommandsTest : public ::testing::Test {
protected:
  CloudHostCommandsTest() {
    EXPECT_TRUE(register_cloud_host_commands(dispatcher_, states_, runtime_,
                                             [this](const std::string& label, const std::string& script) {
                                               std::lock_guard lock(mutex_);
                                               scripts_.emplace_back(label, script);
                                               return true;
                                             }));
    EXPECT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", 1}));
  }
  // A page's watch ends at its next look once its page is gone; the page
  // goes before the runtime, as in the program, so no watch is left
  // waiting when the runtime stops. Nothing else here looks at the page: a
  // test that started no watch has nothing to wait for.
  ~CloudHostCommandsTest() override {
    permit_->unmount();
    if (watched_) std::this_thread::sleep_for(700ms);
    runtime_.shutdown();
  }

  Answer call(std::string name, std::string_view payload, CallerInfo caller = main_page) {
    if (name.find("watch") != std::string::npos) watched_ = true;
    return testing::wire::call_dispatched(dispatcher_, std::move(name), payload, std::move(caller));
  }

  // The local saves the cloud host reads, with the GTA6 installation's
  // runtime folder under the temporary home.
  std::shared_ptr<blocks::saves_local::LocalSaveService> open_local_saves() {
    auto local = blocks::saves_local::open_local_save_service(
        dir_ / "local", *blocks::open_save_store(dir_ / "local"), std::make_shared<async::NamedLockTable>());
    local->neighbours.resolve_root = [this](const payload::Scope& scope)
        -> Result<blocks::saves_local::SaveRoot, payload::TaskError> {
      return blocks::saves_local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
    };
    return local;
  }

  // What the shell hands the launch check of the install: its managed
  // installation with the runtime folder under the temporary home, and
  // the GTA6 block's entry declaring the two save folders.
  CloudInstallSources install_sources() const {
    CloudInstallSources install;
    install.managed_install = [game = dir_ / "game", runtime = dir_ / "runtime"](
                                  const payload::Scope&) -> blocks::config::ManagedInstallAnswer {
      blocks::config::ManagedInstallFacts facts;
      facts.game_folder = game;
      facts.runtime_root = runtime;
      return std::optional(facts);
    };
    install.install_entry = [game = dir_ / "game"](const payload::Scope&)
        -> Result<std::optional<CloudInstallEntry>, payload::TaskError> {
      return std::optional(CloudInstallEntry{game, "v1", {"saves", "storage"}});
    };
    return install;
  }

  // The program's cloud host over those local saves, with the shell's own
  // job runner and dialogs.
  void start_host_over(std::shared_ptr<blocks::saves_local::LocalSaveService> local) {
    auto service = host::open_cloud_host_service(dir_ / "local");
    ASSERT_TRUE(service);
    CloudHostStart start;
    start.sessions = sessions_;
    start.local_saves = std::move(local);
    start_program_cloud_host(*states_, service, std::move(start));
  }

  // The player's consent, stored where the launch check reads it.
  void store_consent() {
    consent::ClientState state;
    const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()),
                                       "2026-12-10T08:00:00Z", consent::ConsentStage::login};
    ASSERT_TRUE(consent::store_consent(dir_ / "local", state, accepted));
  }

  // One GTA6 save in the stand-in's catalogue.
  static void add_cloud_save(testing::maker::MakerServices& maker) {
    testing::maker::CloudSavesStandIn::Snapshot snapshot;
    snapshot.backup_id = std::string(32, 'b');
    snapshot.game_key = "gta6";
    snapshot.size_bytes = 10;
    snapshot.sha256 = std::string(64, 'c');
    maker.cloud_saves().add_snapshot(snapshot);
  }

  // The program's launch check over those local saves: the host's states,
  // the install's sources, the account allowed for an hour and the work
  // run on the runtime's blocking pool. Each test gives it its dialogs
  // and its event sink.
  CloudLaunchCheckStart launch_check_start(const std::shared_ptr<blocks::saves_local::LocalSaveService>& local) {
    CloudLaunchCheckStart check;
    check.data_folder = dir_ / "local";
    check.sessions = sessions_;
    check.local_saves = local;
    check.cloud_host = states_;
    check.install = install_sources();
    check.locks = local->named_locks;
    check.available = [] { return std::optional(std::chrono::system_clock::now() + std::chrono::hours(1)); };
    check.run_in_background = [this](std::function<void()> work) {
      asio::post(runtime_.blocking_executor(), std::move(work));
    };
    return check;
  }

  // The block app's gate replaced: the page whose digest is all "a" (or
  // every page) is admitted for account 7's GTA6 installation.
  enum class AdmittedPages : std::uint8_t { digest_all_a, any };
  auto admit_pages(AdmittedPages pages) {
    return [permit = permit_, pages](const host::CloudPageCall& page, std::string_view install,
                                     payload::PermissionGroup group) -> Result<host::CloudAdmission, payload::TaskError> {
      if (pages == AdmittedPages::digest_all_a && page.page_sha256 != std::string(64, 'a'))
        return fail(payload::TaskError::not_permitted);
      blocks::Binding binding;
      binding.scope.account = 7;
      binding.scope.game = "gta6";
      binding.scope.install = std::string(install);
      return host::CloudAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                  [permit] { return permit->mounted(); }};
    };
  }

  // The program's filling, with the block app's gate replaced by a page
  // whose digest is all "a" and the GTA6 installation's runtime folder
  // under the temporary home.
  void start_service() {
    auto local = open_local_saves();
    auto service = host::open_cloud_host_service(dir_ / "local");
    ASSERT_TRUE(service);
    CloudHostStart start;
    start.sessions = sessions_;
    start.local_saves = local;
    start_program_cloud_host(*states_, service, std::move(start));
    // No block app in this test: the page is admitted here.
    service->neighbours.admit = admit_pages(AdmittedPages::digest_all_a);
  }


  std::vector<std::string> scripts_for(std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [label, script] : scripts_) {
      if (label == "main" && script.find("runCallback(" + std::to_string(channel) + ",") != std::string::npos)
        found.push_back(script);
    }
    return found;
  }

  testing::TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<CloudHostStates> states_ = std::make_shared<CloudHostStates>();
  // Set by a call of a watch command (see the destructor).
  bool watched_ = false;
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  std::shared_ptr<blocks::PagePermit> permit_ = std::make_shared<blocks::PagePermit>();
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> scripts_;
};

const std::string page_args = R"("generation":3,"seq":7,"pageSha256":")" + std::string(64, 'a') + R"(")";
const std::string state_request = R"(,"request":{"name":"savecloud.state","args":{"installId":"inst1"}})";

TEST_F(CloudHostCommandsTest, TheRegisteredBodiesAgreeWithTheWiringTable) {
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  // The cloud host is one group of the saves feature: the local saves' and
  // the cloud-save settings' commands are the only ones left without a
  // body here.
  const std::array owners{shell::CommandOwner::saves};
  EXPECT_TRUE(ridod::testing::group_wiring_holds(dispatcher_, owners,
                                                 {"block_preview_savecloud", "block_preview_savecloud_watch",
                                                  "block_preview_savecloud_unwatch", "block_preview_skip_cloud_check"}));
  for (const char* name : {"block_preview_savecloud", "block_preview_savecloud_watch",
                           "block_preview_savecloud_unwatch", "block_preview_skip_cloud_check"})
    EXPECT_EQ(command_owner(name), shell::CommandOwner::saves) << name;
  EXPECT_EQ(command_owner_library(shell::CommandOwner::saves), "ridod_program_saves");
}

TEST_F(CloudHostCommandsTest, StateAndWatchGoThroughTheCommands) {
  const auto early = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(json::to_text(early.value), R"("unavailable")");

  start_service();
  const auto missing = call("block_preview_savecloud", "{" + page_args + "}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(json::to_text(missing.value).find("request"), std::string::npos) << "the shell's argument text";
  const auto bad = call("block_preview_savecloud",
                        "{" + page_args + R"(,"request":{"name":"savecloud.nothing","args":{}}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(json::to_text(bad.value), R"("invalid_params")");
  const auto foreign = call("block_preview_savecloud", "{" + page_args + state_request + "}",
                            CallerInfo{"block", "ridod://localhost"});
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(json::to_text(foreign.value), R"("not_permitted")");

  const auto state = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  ASSERT_TRUE(state.ok) << json::to_text(state.value);
  EXPECT_EQ(json::to_text(state.value),
            R"({"lastUploadAt":null,"tasks":[],"uploadFailure":null,"uploadMessage":null})");

  const auto watch = call("block_preview_savecloud_watch",
                          "{" + page_args + R"(,"installId":"inst1","channel":"__CHANNEL__:41"})");
  ASSERT_TRUE(watch.ok) << json::to_text(watch.value);
  ASSERT_TRUE(watch.value.is_string());
  const std::string subscription = watch.value.as_string();
  EXPECT_EQ(subscription.size(), 32u);
  EXPECT_EQ(states_->service()->watches->size(), 1u);

  const auto refused = call("block_preview_savecloud_unwatch", R"({"subscriptionId":")" + subscription + R"("})",
                            CallerInfo{"block", "ridod://localhost"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::to_text(refused.value), R"("not_permitted")");
  const auto unwatched = call("block_preview_savecloud_unwatch", R"({"subscriptionId":")" + subscription + R"("})");
  EXPECT_TRUE(unwatched.ok);
  EXPECT_TRUE(unwatched.value.is_null());
  EXPECT_EQ(states_->service()->watches->size(), 0u);
  EXPECT_TRUE(call("block_preview_savecloud_unwatch", R"({"subscriptionId":")" + subscription + R"("})").ok);
}

// The forms the front end's relay reads of these commands, from the bodies
// the program registers (see support/wire/recorded_forms.hpp): the state a
// page lists, with and without the too-large warning, the watch's id, and
// the bare code words and argument text every refusal is.
TEST_F(CloudHostCommandsTest, TheCommandsFormsAreRecordedForTheFrontEnd) {
  const auto early = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  start_service();
  const auto missing = call("block_preview_savecloud", "{" + page_args + "}");
  const auto bad = call("block_preview_savecloud", "{" + page_args + R"(,"request":{"name":"savecloud.nothing","args":{}}})");
  const auto foreign = call("block_preview_savecloud", "{" + page_args + state_request + "}",
                            CallerInfo{"block", "ridod://localhost"});
  const auto state = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  // An upload the cloud refused as too large, as the upload worker leaves
  // it in the game's progress file.
  const auto game_dir = host::resolve_cloud_game_dir(dir_ / "local", 7, "gta6");
  ASSERT_TRUE(game_dir);
  host::Progress progress;
  progress.upload_failure = "too_large";
  progress.last_upload_at = "2026-12-30T20:15:00Z";
  const auto progress_text = host::progress_file_text(progress);
  ASSERT_TRUE(progress_text) << progress_text.error();
  testing::write_bytes(*game_dir / "progress.json", *progress_text);
  const auto too_large = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  const auto watch = call("block_preview_savecloud_watch",
                          "{" + page_args + R"(,"installId":"inst1","channel":"__CHANNEL__:41"})");
  ASSERT_TRUE(state.ok && too_large.ok && watch.ok) << json::to_text(too_large.value);
  ASSERT_FALSE(early.ok || missing.ok || bad.ok || foreign.ok);
  ASSERT_TRUE(watch.value.is_string());
  const auto subscription = watch.value.as_string();
  const auto refused_unwatch = call("block_preview_savecloud_unwatch", R"({"subscriptionId":")" + subscription + R"("})",
                                    CallerInfo{"block", "ridod://localhost"});
  const auto unwatched = call("block_preview_savecloud_unwatch", R"({"subscriptionId":")" + subscription + R"("})");
  const auto no_id = call("block_preview_savecloud_unwatch", "{}");
  const auto watch_without_channel = call("block_preview_savecloud_watch", "{" + page_args + R"(,"installId":"inst1"})");
  ASSERT_TRUE(unwatched.ok);
  using ridod::testing::wire::RecordedForms;
  EXPECT_TRUE(RecordedForms::command("block_preview_savecloud")
                  .answer("state", state.value)
                  .answer("tooLarge", too_large.value)
                  .error("unavailable", early.value)
                  .error("invalidParams", bad.value)
                  .error("notPermitted", foreign.value)
                  .error("invalidArgs", missing.value)
                  .matches_checked_in());
  // The id is a fresh random one each time: recorded in its form, 32
  // lower-case hexadecimal digits.
  EXPECT_EQ(subscription.size(), 32U);
  EXPECT_TRUE(RecordedForms::command("block_preview_savecloud_watch")
                  .answer("watching", json::Value(std::string(subscription.size(), 'e')))
                  .error("invalidArgs", watch_without_channel.value)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("block_preview_savecloud_unwatch")
                  .answer("unwatched", unwatched.value)
                  .error("notPermitted", refused_unwatch.value)
                  .error("invalidArgs", no_id.value)
                  .matches_checked_in());
  const std::string check(32, 'c');
  states_->launch_checks().begin(check);
  const auto skipped = call("block_preview_skip_cloud_check", R"({"id":")" + check + R"("})");
  const auto skip_without_id = call("block_preview_skip_cloud_check", R"({"id":5})");
  ASSERT_TRUE(skipped.ok);
  EXPECT_TRUE(RecordedForms::command("block_preview_skip_cloud_check")
                  .answer("skipped", skipped.value)
                  .error("invalidArgs", skip_without_id.value)
                  .matches_checked_in());
  // What the launch check and the availability watcher tell the main view.
  EXPECT_TRUE(RecordedForms::event(std::string(host::launch_check_event))
                  .payload("begun", host::launch_check_payload(check, true))
                  .payload("ended", host::launch_check_payload(check, false))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::event(std::string(cloud_availability_event))
                  .payload("available", cloud_availability_payload(true))
                  .payload("unavailable", cloud_availability_payload(false))
                  .matches_checked_in());
}

// A download through the command with the program's filling: the job runs
// on the blocking pool the shell hands it, lists the stand-in's catalogue
// with the player's credential and ends its row; the page reads it with
// "savecloud.state".
TEST_F(CloudHostCommandsTest, ADownloadRunsAsATaskTheStateCallShows) {
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  auto local = open_local_saves();
  auto service = host::open_cloud_host_service(dir_ / "local");
  ASSERT_TRUE(service);
  CloudHostStart start;
  start.sessions = sessions_;
  start.local_saves = local;
  std::atomic<int> jobs{0};
  start.run_job = [this, &jobs](std::function<void()> work) {
    ++jobs;
    asio::post(runtime_.blocking_executor(), std::move(work));
  };
  start_program_cloud_host(*states_, service, std::move(start));
  service->neighbours.admit = admit_pages(AdmittedPages::any);
  const auto started = call("block_preview_savecloud",
                            "{" + page_args + R"(,"request":{"name":"savecloud.download","args":{"installId":"inst1","cloudId":")" +
                                std::string(32, 'd') + R"(","requestId":"dl1"}}})");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  EXPECT_EQ(jobs.load(), 1);
  const auto operation = started.value.as_object().find("operationId")->as_string();
  std::string row;
  for (int i = 0; i < 200; ++i) {
    const auto state = call("block_preview_savecloud", "{" + page_args + state_request + "}");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    row = json::to_text(state.value.as_object().find("tasks")->as_array().at(0));
    if (row.find("\"failed\"") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(row.find(R"("error":{"code":"unavailable","reason":"not_found"})"), std::string::npos) << row;
  EXPECT_NE(row.find(operation), std::string::npos);
  bool listed = false;
  for (const auto& r : maker.requests()) listed = listed || r.path.starts_with("/v1/save-backups");
  EXPECT_TRUE(listed) << "the catalogue was asked with the player's credential";
}

// The program's control-plane clients share one credential per sign-in:
// a second call is made with the ticket the first one fetched.
TEST_F(CloudHostCommandsTest, TheProgramsClientsShareOneTicketPerSignIn) {
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  auto service = host::open_cloud_host_service(dir_ / "local");
  ASSERT_TRUE(service);
  CloudHostStart start;
  start.sessions = sessions_;
  start.local_saves = open_local_saves();
  start_program_cloud_host(*states_, service, std::move(start));
  ASSERT_TRUE(service->neighbours.make_client);
  for (int call = 0; call < 2; ++call) {
    auto client = service->neighbours.make_client("gta6", [] { return true; });
    ASSERT_TRUE(client) << call;
    auto page = client->list_snapshots(false, std::nullopt);
    ASSERT_TRUE(page) << call;
  }
  EXPECT_EQ(maker.cloud_saves().credentials_issued(), 1u) << "each client fetched its own credential";
}

// The page works under its installation's default profile, as the
// program's filling works it out: a task is bound to the identity of
// [install, [account, sign-in generation], login text, profile id, ledger
// revision]; a ledger write ends that identity, so the task's row fails as
// interrupted at the next call; with a local profile active the calls are
// refused and an open watch ends within a tick.
TEST_F(CloudHostCommandsTest, TheCallsWorkUnderTheInstallsDefaultCloudProfile) {
  auto local = open_local_saves();
  auto service = host::open_cloud_host_service(dir_ / "local");
  ASSERT_TRUE(service);
  CloudHostStart start;
  start.sessions = sessions_;
  start.local_saves = local;
  start.host_instance = "preview-41";
  std::vector<std::function<void()>> held;
  start.run_job = [&held](std::function<void()> work) { held.push_back(std::move(work)); };
  start_program_cloud_host(*states_, service, std::move(start));
  service->neighbours.admit = admit_pages(AdmittedPages::any);

  // A download whose job is held: its row stays unfinished.
  const auto started = call("block_preview_savecloud",
                            "{" + page_args + R"(,"request":{"name":"savecloud.download","args":{"installId":"inst1","cloudId":")" +
                                std::string(32, 'd') + R"(","requestId":"dl1"}}})");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  ASSERT_EQ(held.size(), 1u);
  const std::string key = blocks::saves_local::gta6_store_key(dir_ / "runtime");
  const auto place = blocks::saves_local::derive_gta6_profile_place(dir_ / "local", key);
  ASSERT_TRUE(place);
  const auto generation = sessions_->identity().generation;
  const std::string identity_text =
      R"(["inst1",[7,)" + std::to_string(generation) + R"(],"preview-41",")" + place->default_scope + R"(",0])";
  auto rows = service->store->list_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(rows->front().plan.profile);
  EXPECT_EQ(*rows->front().plan.profile,
            (blocks::ProfileToken{place->default_scope, crypto::sha256_hex(identity_text), key}));

  // Any write of the ledger gives the profile another identity.
  saves::SaveProfileState profiles(place->state_folder, place->default_scope);
  auto ledger = saves::default_profiles_ledger(place->default_scope);
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, std::nullopt, ledger, std::string(32, '1')).value(),
            saves::ProfilesWrite::written);
  const auto after = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  ASSERT_TRUE(after.ok) << json::to_text(after.value);
  const auto row = json::to_text(after.value.as_object().find("tasks")->as_array().at(0));
  EXPECT_NE(row.find(R"("error":{"code":"unavailable","reason":"interrupted"})"), std::string::npos) << row;

  // A local profile made active: the page may not work on it, and its
  // open watch ends.
  const auto watch = call("block_preview_savecloud_watch",
                          "{" + page_args + R"(,"installId":"inst1","channel":"__CHANNEL__:42"})");
  ASSERT_TRUE(watch.ok) << json::to_text(watch.value);
  EXPECT_EQ(service->watches->size(), 1u);
  auto stored = profiles.load();
  ASSERT_TRUE(stored);
  auto next = *stored;
  const std::string local_scope(32, 'e');
  next.profiles.push_back(saves::SaveProfile{local_scope, "第二份", payload::ProfileKind::local});
  next.active = local_scope;
  ASSERT_EQ(saves::write_save_profiles_ledger(profiles, *stored, next, std::string(32, '2')).value(),
            saves::ProfilesWrite::written);
  const auto refused = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::to_text(refused.value), R"("not_permitted")");
  for (int i = 0; i < 40 && service->watches->size() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service->watches->size(), 0u) << "the watch outlived the profile switch";

  // Signed out: the identity needs the sign-in.
  ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}));
  const auto signed_out = call("block_preview_savecloud", "{" + page_args + state_request + "}");
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(json::to_text(signed_out.value), R"("not_logged_in")");
}

// The program's launch check: nothing without consent; with it, a GTA6
// installation without saves announces its check, lists the stand-in's
// catalogue with the player's credential, and a 503 asks to retry in the
// shell's dialog seam.
TEST_F(CloudHostCommandsTest, TheProgramsLaunchCheckAsksAfterA503) {
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  auto local = open_local_saves();
  ASSERT_NO_FATAL_FAILURE(start_host_over(local));

  std::mutex seen_mutex;
  std::vector<std::pair<std::string, bool>> events;
  std::vector<std::string> titles;
  auto check = launch_check_start(local);
  check.emit = [&](const std::string& id, bool active) {
    std::lock_guard lock(seen_mutex);
    events.emplace_back(id, active);
    return true;
  };
  check.ask = [&](const host::LaunchDialog& dialog) -> std::optional<std::string> {
    std::lock_guard lock(seen_mutex);
    titles.push_back(dialog.title);
    return std::string("直接启动");
  };
  const auto run = make_cloud_launch_check(std::move(check));
  const blocks::game::VerifiedInstallation installation{"v1", "inst1", (dir_ / "game").string()};

  run("gta6", installation, "");
  EXPECT_TRUE(events.empty()) << "no consent: no check";

  ASSERT_NO_FATAL_FAILURE(store_consent());
  add_cloud_save(maker);
  testing::Reply unavailable;
  unavailable.status = 503;
  unavailable.body = R"({"code":"BACKUP_STORAGE_UNAVAILABLE","message":"m"})";
  maker.cloud_saves().queue_control_reply(unavailable);
  run("aion2", installation, "");
  EXPECT_TRUE(events.empty()) << "another game: no check";
  run("gta6", installation, "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].second);
  EXPECT_EQ(events[1], std::make_pair(events[0].first, false));
  EXPECT_EQ(titles, std::vector<std::string>{"无法连接云端存档"});
  const auto game_dir = dir_ / "local" / "cloud-saves" / "7" / "gta6";
  EXPECT_FALSE(host::read_cloud_progress(game_dir)->catalog) << "a refused listing records nothing";

  // Listed again without the refusal: the page read is the signed-in
  // account's catalogue summary, recorded through the program's hook.
  run("gta6", installation, "");
  ASSERT_EQ(events.size(), 4u);
  auto progress = host::read_cloud_progress(game_dir);
  ASSERT_TRUE(progress) << progress.error();
  ASSERT_TRUE(progress->catalog) << "the launch listing recorded no catalogue summary";
  EXPECT_TRUE(progress->catalog->as_object().contains("observedAt"));
}

// The program's launch check with a save on disk: the choice dialog names
// the newest local file's time as collected from the save roots, and a
// newer file reached only through a link is not counted.
TEST_F(CloudHostCommandsTest, TheProgramsLaunchCheckShowsTheNewestLocalSaveTime) {
  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  auto local = open_local_saves();
  ASSERT_NO_FATAL_FAILURE(start_host_over(local));
  ASSERT_NO_FATAL_FAILURE(store_consent());

  const auto saves = dir_ / "runtime" / "data" / "7952987A" / "saves";
  std::filesystem::create_directories(saves / "slot1");
  std::filesystem::create_directories(dir_ / "elsewhere");
  {
    std::ofstream(saves / "slot1" / "SGTA50000") << "older";
    std::ofstream(saves / "SGTA50001") << "newest";
    std::ofstream(dir_ / "elsewhere" / "linked") << "not a save";
  }
  // Forty and thirty-seven days ago, in whole seconds.
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::time_t older = now_seconds - 40 * 86400;
  const std::time_t newest = now_seconds - 37 * 86400;
  const struct timespec older_times[2] = {{older, 0}, {older, 0}};
  const struct timespec newest_times[2] = {{newest, 0}, {newest, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (saves / "slot1" / "SGTA50000").c_str(), older_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (saves / "SGTA50001").c_str(), newest_times, 0), 0);
  std::filesystem::create_symlink(dir_ / "elsewhere" / "linked", saves / "link");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", saves / "folder-link");

  add_cloud_save(maker);

  std::mutex seen_mutex;
  std::vector<host::LaunchDialog> dialogs;
  auto check = launch_check_start(local);
  check.emit = [](const std::string&, bool) { return true; };
  check.ask = [&](const host::LaunchDialog& dialog) -> std::optional<std::string> {
    std::lock_guard lock(seen_mutex);
    dialogs.push_back(dialog);
    return std::string(host::choice_local);
  };
  const auto run = make_cloud_launch_check(std::move(check));
  run("gta6", blocks::game::VerifiedInstallation{"v1", "inst1", (dir_ / "game").string()}, "");

  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, std::string(host::choice_title));
  const auto newest_time = std::chrono::system_clock::from_time_t(newest);
  const std::string expected = "本机\u3000" + host::format_local_save_time(newest_time) + "\n";
  EXPECT_TRUE(dialogs[0].message.starts_with(expected)) << dialogs[0].message << " wanted " << expected;
  const auto older_time = std::chrono::system_clock::from_time_t(older);
  EXPECT_NE(host::format_local_save_time(older_time), host::format_local_save_time(newest_time));
}

TEST_F(CloudHostCommandsTest, TheSkipResolvesNullAndActsOnlyForTheMainView) {
  const std::string id(32, 'c');
  states_->launch_checks().begin(id);
  for (const auto& [payload, caller] : std::vector<std::pair<std::string, CallerInfo>>{
           {R"({"id":")" + std::string(32, 'C') + R"("})", main_page},
           {R"({"id":")" + id + R"("})", CallerInfo{"block", "ridod://localhost"}}}) {
    const auto answer = call("block_preview_skip_cloud_check", payload, caller);
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_FALSE(states_->launch_checks().skipped(id));
  const auto skipped = call("block_preview_skip_cloud_check", R"({"id":")" + id + R"("})");
  EXPECT_TRUE(skipped.ok);
  EXPECT_TRUE(states_->launch_checks().skipped(id));
  const auto no_id = call("block_preview_skip_cloud_check", R"({"id":5})");
  EXPECT_FALSE(no_id.ok);
  EXPECT_TRUE(no_id.value.is_string()) << "the shell's argument text";
}

}  // namespace
}  // namespace ridod::program
