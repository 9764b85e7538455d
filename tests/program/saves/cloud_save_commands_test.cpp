// The cloud-save settings commands and the network-back report through
// the shell's dispatcher and its wiring table, on a real local data folder:
// answers while cloud saves are available and not, the exact file written,
// refused files, the wake-ups given; and the cloud account generation that
// the shell's sign-in command advances for each account signed in.
#include "program/saves/cloud_save_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/post.hpp>

#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/consent/consent.hpp"
#include "commands/consent/consent_store.hpp"
#include "core/async/runtime.hpp"
#include "saves/cloud_account/account_generation.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/wiring_check.hpp"
#include "program/signed_content/session_commands.hpp"
#include "support/temp_dir.hpp"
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
namespace stdfs = std::filesystem;

struct CloudAnswer {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

// The wake signal is a process-wide instance, so the constructor empties it: a wake-up left by an
// earlier test would otherwise be counted in the next one. The services read available_ and dir_
// through the fixture on each call, so a test that flips the flag changes the answer of its next
// command.
class CloudSaveCommandsTest : public ::testing::Test {
protected:
  CloudSaveCommandsTest() : runtime_(async::Runtime::Options{1, 2}) {
    CloudSaveCommandServices services;
    services.available = [this]() -> std::optional<std::chrono::system_clock::time_point> {
      if (!available_) return std::nullopt;
      // The returned time is the end of the availability. An hour ahead keeps it from running out
      // during a test.
      return std::chrono::system_clock::now() + 1h;
    };
    services.data_folder = [this]() -> std::optional<stdfs::path> { return dir_.path(); };
    EXPECT_TRUE(register_cloud_save_commands(dispatcher_, std::move(services), runtime_));
    EXPECT_TRUE(register_not_built_commands(dispatcher_));
    // The sign-in test sends auth_set_session through this same dispatcher, so the session
    // commands need their bodies here too.
    EXPECT_TRUE(register_session_commands(dispatcher_, sessions_, runtime_));
    (void)cloud_settings::CloudWakeSignal::instance().take();
  }

  // Sends one command and blocks the test thread until its answer comes. The args must be valid
  // JSON text, because the parsed value is moved into the call. A result with handled false means
  // that the dispatcher did not take the command or that no answer came within 20 seconds; a
  // refusal by the command itself has handled true and ok false.
  CloudAnswer call(std::string name, const std::string& args) {
    // The promise is shared because the resolver may answer after this method has given up
    // waiting. The resolver's copy keeps the promise alive, so a late answer still has somewhere
    // to go.
    auto promise = std::make_shared<std::promise<CloudAnswer>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(CloudAnswer{true, ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(args);
    EXPECT_TRUE(payload) << args;
    // When the dispatcher does not take the command, return at once: waiting on the future would
    // only use up the time limit.
    if (!dispatcher_.dispatch_command(CommandCall{std::move(name), std::move(*payload),
                                                  CallerInfo{"main", "ridod://localhost"}, resolver})) {
      return CloudAnswer{};
    }
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return CloudAnswer{};
    }
    return future.get();
  }
  stdfs::path settings_file() const { return dir_.path() / "cloud-save-settings.json"; }

  // Members are destroyed in reverse order: the dispatcher goes before the runtime it posts work
  // to, and the runtime before the flag and the folder that the services read. Keep this order
  // when adding a member.
  testing::TempDir dir_;
  // Atomic because the test thread sets it while command work, posted to the runtime, may read it.
  std::atomic<bool> available_{false};
  async::Runtime runtime_;
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<SessionCommandState> sessions_ = std::make_shared<SessionCommandState>();
};

TEST_F(CloudSaveCommandsTest, TheWiringTableNamesTheCloudSaveCommandsAsBuilt) {
  for (const char* name : {"cloud_save_settings_get", "cloud_save_settings_set", "cloud_save_network_recovered"}) {
    // This asks the static table alone; the check on the dispatcher's real registrations follows
    // below.
    EXPECT_EQ(command_owner(name), shell::CommandOwner::saves) << name;
  }
  EXPECT_EQ(command_owner_library(shell::CommandOwner::saves), "ridod_program_saves");
  // The settings are one group of the saves feature and the sign-in
  // commands one of signed content: the two features' other groups are
  // the only commands left without a body here.
  const std::array owners{shell::CommandOwner::saves, shell::CommandOwner::signed_content};
  // The list names the commands of these two owners that have a body on this dispatcher: three for
  // cloud saves and four for sign-in. Registering another one in the fixture means adding its name
  // here.
  EXPECT_TRUE(ridod::testing::group_wiring_holds(
      dispatcher_, owners,
      {"cloud_save_settings_get", "cloud_save_settings_set", "cloud_save_network_recovered", "auth_set_session",
       "auth_take_rotation", "auth_token_keep", "auth_token_read"}));
}

TEST_F(CloudSaveCommandsTest, SettingsAnswerOnlyWhileCloudSavesAreAvailable) {
  // Reading while unavailable is a success with null, which tells the caller to show nothing,
  // whereas storing in the same state is an error with a text.
  auto hidden = call("cloud_save_settings_get", "{}");
  ASSERT_TRUE(hidden.handled);
  EXPECT_TRUE(hidden.ok);
  EXPECT_TRUE(hidden.value.is_null());

  auto refused = call("cloud_save_settings_set", R"({"enabled":false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.as_string(), "云存档设置不可用");
  // A refused change must leave no trace: neither a file nor a wake-up for the watcher.
  EXPECT_FALSE(stdfs::exists(settings_file()));
  EXPECT_FALSE(cloud_settings::CloudWakeSignal::instance().take());

  available_ = true;
  // No file exists yet, as checked above, so this answer is the default: on.
  auto defaults = call("cloud_save_settings_get", "{}");
  ASSERT_TRUE(defaults.ok);
  EXPECT_EQ(json::to_text(defaults.value), R"({"automaticCloudBackup":true})");

  auto off = call("cloud_save_settings_set", R"({"enabled":false})");
  ASSERT_TRUE(off.ok) << json::to_text(off.value);
  EXPECT_EQ(json::to_text(off.value), R"({"automaticCloudBackup":false})");
  // The bytes are compared exactly, so added spaces or a final line break would fail here.
  EXPECT_EQ(testing::read_bytes(settings_file()), R"({"automaticCloudBackup":false})");
  // Taking the wake-up also clears it.
  EXPECT_TRUE(cloud_settings::CloudWakeSignal::instance().take()) << "a stored change wakes the watcher";
  auto on = call("cloud_save_settings_set", R"({"enabled":true})");
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(testing::read_bytes(settings_file()), R"({"automaticCloudBackup":true})");

  // The error must name the argument that is missing; the rest of its wording is left open.
  auto missing = call("cloud_save_settings_set", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.as_string().find("enabled"), std::string::npos);
  // A string is not converted to a boolean.
  auto wrong = call("cloud_save_settings_set", R"({"enabled":"yes"})");
  EXPECT_FALSE(wrong.ok);
}

// The forms the front end's tests fake these commands in, from the bodies
// the program registers (see support/wire/recorded_forms.hpp).
TEST_F(CloudSaveCommandsTest, TheCommandsAnswersAreRecordedForTheFrontEnd) {
  // The order decides what is recorded: the first two calls run while cloud saves are unavailable,
  // and read_off runs after the change it should show. The call without arguments comes after the
  // flag is set, so its error is about the arguments and not about availability.
  const auto hidden = call("cloud_save_settings_get", "{}");
  const auto refused = call("cloud_save_settings_set", R"({"enabled":true})");
  available_ = true;
  const auto defaults = call("cloud_save_settings_get", "{}");
  const auto off = call("cloud_save_settings_set", R"({"enabled":false})");
  const auto read_off = call("cloud_save_settings_get", "{}");
  const auto missing = call("cloud_save_settings_set", "{}");
  const auto recovered = call("cloud_save_network_recovered", "{}");
  // Stop here if an answer is of the wrong kind, so that an error is never compared as a success
  // form or the other way round.
  ASSERT_TRUE(hidden.ok && defaults.ok && off.ok && read_off.ok && recovered.ok);
  ASSERT_FALSE(refused.ok || missing.ok);
  EXPECT_EQ(refused.value, json::Value(std::string(cloud_settings::settings_unavailable_text)));
  using ridod::testing::wire::RecordedForms;
  EXPECT_TRUE(RecordedForms::command("cloud_save_settings_get")
                  .answer("notOffered", hidden.value)
                  .answer("defaults", defaults.value)
                  .answer("off", read_off.value)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("cloud_save_settings_set")
                  .answer("stored", off.value)
                  .error("unavailable", refused.value)
                  .error("invalidArgs", missing.value)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("cloud_save_network_recovered").answer("woken", recovered.value).matches_checked_in());
  (void)cloud_settings::CloudWakeSignal::instance().take();
}

TEST_F(CloudSaveCommandsTest, AFileThatIsNotTheRecordIsRefusedAndLeftAlone) {
  available_ = true;
  // The field reads says whether the get command succeeds; value is the expected setting and
  // counts only when reads is true.
  struct Case {
    const char* name;
    std::string content;
    bool reads;
    bool value;
  };
  // The record may be an object or an array by position, and a missing value means on. Unknown
  // keys, repeated keys and text after the record are refused. The size limit is 4096 bytes: the
  // object with false is 30 bytes long, so 4096 - 30 = 4066 spaces fill the file exactly to the
  // limit and it reads, while one space more makes 4097 and it is refused.
  const std::vector<Case> cases = {
      {"empty object", "{}", true, true},
      {"array with false", "[false]", true, false},
      {"empty array", "[]", true, true},
      {"second key", R"({"automaticCloudBackup":false,"other":1})", false, false},
      {"repeated key", R"({"automaticCloudBackup":false,"automaticCloudBackup":true})", false, false},
      {"4096 bytes", R"({"automaticCloudBackup":false})" + std::string(4096 - 30, ' '), true, false},
      {"4097 bytes", R"({"automaticCloudBackup":false})" + std::string(4097 - 30, ' '), false, false},
      {"trailing text", R"({"automaticCloudBackup":false}x)", false, false},
  };
  for (const auto& c : cases) {
    testing::write_bytes(settings_file(), c.content);
    auto got = call("cloud_save_settings_get", "{}");
    ASSERT_TRUE(got.handled) << c.name;
    EXPECT_EQ(got.ok, c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(got.value.as_object().find("automaticCloudBackup")->as_bool(), c.value) << c.name;
    } else {
      EXPECT_EQ(got.value.as_string(), "云存档设置不可用") << c.name;
    }
    // Checked for accepted files too: reading must not rewrite a short or padded file in the
    // standard form.
    EXPECT_EQ(testing::read_bytes(settings_file()), c.content) << c.name << ": never repaired";
  }
  stdfs::remove(settings_file());
  stdfs::create_directory(settings_file());
  EXPECT_FALSE(call("cloud_save_settings_get", "{}").ok) << "a folder in its place";
  stdfs::remove(settings_file());
  // The link's target gets the content "{}", which the table above shows to be readable. The
  // refusal therefore comes from the link and not from what it leads to.
  stdfs::create_symlink(dir_.path() / "elsewhere.json", settings_file());
  testing::write_bytes(dir_.path() / "elsewhere.json", "{}");
  EXPECT_FALSE(call("cloud_save_settings_get", "{}").ok) << "a link in its place";
  EXPECT_FALSE(cloud_settings::automatic_cloud_backup_enabled(dir_.path()));
}

// Each step changes one thing: no consent gives off, consent with the default setting gives on,
// then a stored false and finally an unreadable file give off again. These functions work on the
// data folder directly, so the fixture's availability flag plays no part.
TEST_F(CloudSaveCommandsTest, AutomaticBackupNeedsTheSettingAndTheCurrentConsent) {
  EXPECT_FALSE(cloud_settings::user_consent_state(dir_.path()));
  EXPECT_FALSE(cloud_settings::automatic_cloud_backup_enabled(dir_.path())) << "on by default, but no consent";
  consent::ClientState state;
  const consent::Acceptance accepted{consent::agreement_version(consent::current_agreement()), "2026-12-10T08:00:00Z",
                                     consent::ConsentStage::login};
  ASSERT_TRUE(consent::store_consent(dir_.path(), state, accepted));
  // Confirms that the stored consent counts for the current agreement, so a failure below points
  // at the cloud settings and not at the consent store.
  ASSERT_TRUE(consent::is_agreement_accepted(dir_.path(), consent::current_agreement()));
  EXPECT_TRUE(cloud_settings::user_consent_state(dir_.path()));
  EXPECT_TRUE(cloud_settings::automatic_cloud_backup_enabled(dir_.path()));
  testing::write_bytes(settings_file(), R"({"automaticCloudBackup":false})");
  EXPECT_FALSE(cloud_settings::automatic_cloud_backup_enabled(dir_.path()));
  // Consent is still in place here, so the unreadable file alone turns the backup off.
  testing::write_bytes(settings_file(), "{broken");
  EXPECT_FALSE(cloud_settings::automatic_cloud_backup_enabled(dir_.path())) << "a read failure counts as off";
}

// The availability flag stays false throughout: the report is accepted and gives its wake-up even
// while cloud saves are unavailable.
TEST_F(CloudSaveCommandsTest, TheNetworkBackReportGivesOneWakeUp) {
  auto first = call("cloud_save_network_recovered", "{}");
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(first.value.is_null());
  ASSERT_TRUE(call("cloud_save_network_recovered", "{}").ok);
  auto& wake = cloud_settings::CloudWakeSignal::instance();
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.take()) << "two wake-ups while nobody waited count as one";
}

TEST_F(CloudSaveCommandsTest, SigningInAsSevenThenEightLeavesTheAccountFiles) {
  // The sessions need the data folder before the first sign-in, since the account files are
  // written below it.
  ASSERT_TRUE(sessions_->start_sessions([](json::Value) {}, dir_.path()));
  auto seven = call("auth_set_session", R"({"session":{"accountId":7,"accessToken":"t7"},"stamp":{"loginInstance":"a","tokenGeneration":1}})");
  ASSERT_TRUE(seven.ok);
  auto tracker = sessions_->cloud_accounts();
  ASSERT_TRUE(tracker);
  auto first = tracker->current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 7u);
  // The first account recorded in an empty folder accepts legacy data; the one that follows it
  // does not.
  EXPECT_TRUE(first->accepts_legacy);
  const auto record = dir_.path() / "cloud-saves" / "account-generation.json";
  EXPECT_NE(testing::read_bytes(record).find(R"("id":7)"), std::string::npos);

  // A different account with its own login instance. The token generation is 1 again, so the
  // change of account cannot be told from that number.
  auto eight = call("auth_set_session", R"({"session":{"accountId":8,"accessToken":"t8"},"stamp":{"loginInstance":"b","tokenGeneration":1}})");
  ASSERT_TRUE(eight.ok);
  auto second = tracker->current();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 8u);
  EXPECT_FALSE(second->accepts_legacy);
  // The value in first was taken before this sign-in, so the two can be compared: changing the
  // account must give a new revocation.
  EXPECT_NE(second->revocation, first->revocation);
  const auto revocation = testing::read_bytes(dir_.path() / "cloud-saves" / "account-revocation.json");
  // The file holds the revocation as a bare JSON string, hence the quotes around it.
  EXPECT_EQ(revocation, "\"" + *second->revocation + "\"");
  EXPECT_EQ(testing::read_bytes(record), cloud_account::write_account_record(*second));
}

// Waits until `done` holds, failing with what was seen.
template <class Done>
bool eventually(Done done) {
  // The steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep.
  return done();
}

TEST(CloudAvailabilityWatcherTest, TheMainWindowHearsEveryChangeAndPassesStart) {
  (void)cloud_settings::CloudWakeSignal::instance().take();
  // Guards events, which the watcher's callback fills while the test thread reads.
  std::mutex mutex;
  std::vector<bool> events;
  std::atomic<bool> available{false};
  std::atomic<bool> signed_in{true};
  CloudAvailabilityWatcher::Sources sources;
  sources.available = [&]() -> std::optional<std::chrono::system_clock::time_point> {
    if (!available) return std::nullopt;
    return std::chrono::system_clock::now() + 1h;
  };
  sources.identity = [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (!signed_in) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{7, 1};
  };
  sources.announce = [&](bool value) {
    std::lock_guard lock(mutex);
    events.push_back(value);
  };
  // At this interval each 100 ms sleep below spans about five polls, enough for a wrong event or
  // pass to show.
  sources.poll = 20ms;
  // Returns a copy made under the lock, so comparisons run on a list that no longer changes.
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return events;
  };
  // Each pass ends at once and asks for nothing: only triggers start more.
  std::atomic<int> ran{0};
  // The pass reports its end from inside the callback, so the watcher has to cope with done being
  // called before the callback returns. The watcher is declared after everything its callbacks
  // refer to and is therefore destroyed first.
  CloudAvailabilityWatcher watcher(std::move(sources), [&](std::uint64_t, std::uint64_t,
                                                           std::function<void(UploadPassEnd)> done) {
    ++ran;
    done(UploadPassEnd{UploadPassEnd::Kind::finished, std::nullopt});
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(seen().empty()) << "nothing to tell while it stays unavailable";
  EXPECT_EQ(watcher.passes_started(), 0u);

  available = true;
  ASSERT_TRUE(eventually([&] { return seen() == std::vector<bool>{true}; })) << seen().size();
  // Becoming available starts the first pass by itself, without a wake-up.
  ASSERT_TRUE(eventually([&] { return watcher.passes_started() == 1; })) << watcher.passes_started();
  cloud_settings::CloudWakeSignal::instance().wake();
  EXPECT_TRUE(eventually([&] { return watcher.passes_started() == 2; })) << "the network came back";

  signed_in = false;
  // Gives the watcher time to see the sign-out before the wake-up arrives; the second sleep gives
  // a wrong pass time to start.
  std::this_thread::sleep_for(100ms);
  cloud_settings::CloudWakeSignal::instance().wake();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(watcher.passes_started(), 2u) << "nobody signed in: nothing starts";
  EXPECT_EQ(ran.load(), 2);
  const std::vector<CloudAvailabilityWatcher::Identity> both{{7, 1}, {7, 1}};
  EXPECT_EQ(watcher.pass_identities(), both);

  available = false;
  // The whole list is compared, so this also shows that neither the wake-ups nor the sign-out
  // announced anything.
  EXPECT_TRUE(eventually([&] { return seen() == std::vector<bool>{true, false}; })) << seen().size();
}

TEST(CloudAvailabilityWatcherTest, ItWakesWhenAvailabilityEnds) {
  std::mutex mutex;
  std::vector<bool> events;
  // Long enough for the watcher to announce true first, short enough for the test to see the end.
  const auto end = std::chrono::system_clock::now() + 300ms;
  CloudAvailabilityWatcher::Sources sources;
  sources.available = [end]() -> std::optional<std::chrono::system_clock::time_point> {
    if (std::chrono::system_clock::now() >= end) return std::nullopt;
    return end;
  };
  // With nobody signed in no pass is due, so the watcher is made without a pass callback.
  sources.identity = [] { return std::optional<std::pair<std::uint64_t, std::uint64_t>>(); };
  sources.announce = [&](bool value) {
    std::lock_guard lock(mutex);
    events.push_back(value);
  };
  // Without the end of validity it would not look again for an hour.
  sources.poll = 1h;
  CloudAvailabilityWatcher watcher(std::move(sources));
  // The wait gives up after 20 seconds, far less than the one-hour poll, so false can arrive in
  // time only if the watcher wakes at the end it was given.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return events == std::vector<bool>{true, false};
  }));
}

}  // namespace
}  // namespace ridod::program
