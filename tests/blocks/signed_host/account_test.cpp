// The account stamp of block pages and the account facts recorded
// against it, with the rollout cohort read back for release selection.
#include <gtest/gtest.h>

#include "blocks/signed_host/account.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"
#include "blocks/signed_host/signed_host_fixture.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
namespace bm = block_manifest;

// The form the host accepts: the prefix "gpk1_" and 43 characters after it.
const std::string player_id = "gpk1_" + std::string(43, 'A');

// An app with an accepted block list and the gta6 page mounted, signed out until a test sets a
// session. The order of the members matters: the keys exist before the release signed with them,
// and the folder outlives the app that uses it. The signal callback points back at this object, so
// it must not be copied or moved.
struct AccountWorld {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  BlockApp app;
  testing::ReleaseFiles files = testing::make_release(release_key);
  int availability_signals = 0;

  // The list has to be accepted before the mount, because mount_gta6 asks that list for the game's
  // current release.
  AccountWorld() {
    app.preview = make_preview("com.ridod.tidewell", dir.path(), testing::block_now(), false);
    app.block_list = testing::make_state(list_key, dir.path());
    app.sessions = std::make_shared<SignInState>();
    app.cloud_save_availability_changed = [this] { ++availability_signals; };
    accept(3);
    mount_gta6();
  }

  // Puts a list with this seq in force, valid from an hour ago until a day ahead. Calling it again
  // with a higher seq makes stamps taken earlier stale.
  void accept(std::uint64_t seq) {
    testing::ListOptions o;
    o.seq = seq;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    o.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry block;
    block.primary = files.release;
    // The cohort gets the same release as everybody else, so these tests see which cohort is
    // chosen but not a different release.
    block.rollout_cohort = "canary";
    block.rollout_primary = files.release;
    o.blocks = {block};
    const auto text = testing::make_list_text(o);
    app.block_list->ensure_loaded();
    // A failed ASSERT in a helper leaves only the helper. The test itself runs on, and its later
    // failures may just be a consequence.
    ASSERT_TRUE(app.block_list->apply_refresh(
        bm::BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}}, testing::block_now()));
  }

  // Goes the way of a real mount: the files are written to a folder, the assignment is taken from
  // the list in force, and the release is loaded from the folder against both the assignment and
  // the plan. Any earlier mount is replaced.
  void mount_gta6() {
    const auto folder = dir / "release";
    testing::write_release_files(folder, files);
    auto assignment = bm::current_block_release_for_game(*app.block_list, "gta6", std::nullopt);
    ASSERT_TRUE(assignment.has_value());
    auto plan = bm::plan_block_release_artifacts(bm::ReleaseChannel::production, "gta6", files.release,
                                                 testing::test_download_host);
    auto loaded = bm::load_block_release_dir(folder, "gta6", files.release, *assignment, *plan);
    ASSERT_TRUE(loaded.has_value());
    BlockMount m;
    m.game_key = "gta6";
    m.generation = 1;
    m.signed_release = std::shared_ptr<const bm::LoadedBlockRelease>(std::move(*loaded));
    // Reads the manifest through m.signed_release, so that has to be set first.
    m.release_id = block_release_id(BlockPermit{files.release, std::nullopt, 3, {}, false}, {},
                                    m.signed_release->page.manifest.min_api_version);
    *app.preview->mount.lock_ignoring_poison() = std::move(m);
  }

  // Returns a value, so it cannot use ASSERT. A missing stamp is reported as a failure and an
  // empty one is handed on.
  AccountStamp stamp() {
    auto s = compute_account_stamp(app, "gta6");
    EXPECT_TRUE(s.has_value());
    return s ? *s : AccountStamp{};
  }

  Result<void, TaskError> update(std::string game, AccountUpdate u, const CallerView& caller = testing::main_caller) {
    return block_host_account(app, caller, game, u, testing::block_now());
  }

  // Takes the stamp at the moment of the call. A test that wants a stale stamp keeps the update,
  // changes the session or the list, and sends it afterwards.
  AccountUpdate make_update(std::string player = player_id, std::optional<UpdateRollout> rollout = std::nullopt) {
    return AccountUpdate{stamp(), std::move(player), std::move(rollout)};
  }
  // The defaults make a rollout that fits: seq 3 is that of the list the constructor accepts, and
  // the expiry is an hour ahead. Tests change one argument to make it unfit.
  UpdateRollout rollout(std::vector<std::string> cohorts, Instant expires = testing::block_now() + 1h, std::uint64_t seq = 3) {
    return UpdateRollout{seq, bm::ChannelField{bm::ReleaseChannel::production}, std::move(cohorts),
                         bm::Timestamp{expires}};
  }
};

// Being signed out does not prevent a stamp, which then has a null account and login; it is the
// account update that is refused.
TEST(BlockHostStamp, SignedOutStampAndItsRefusal) {
  AccountWorld w;
  auto value = block_host_stamp(w.app, testing::main_caller, "gta6");
  ASSERT_TRUE(value.has_value());
  // Compared as text, so the order of the fields counts too. The seq is that of the accepted list.
  EXPECT_EQ(json::to_text(*value), R"({"account":null,"login":null,"selection":{"channel":"production","seq":3},"synthetic":false})");
  auto reply = run_block_host_stamp(w.app, testing::main_caller, nullptr);
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(w.update("gta6", w.make_update()).error(), TaskError::not_logged_in);
  EXPECT_EQ(block_host_stamp(w.app, CallerView{"main", "https://x"}, "gta6").error(), TaskError::not_permitted);
  EXPECT_EQ(block_host_stamp(w.app, testing::main_caller, "poe").error(), TaskError::unavailable);
  const auto poe = json::from_text<json::Value>(R"({"game":"poe"})");
  ASSERT_TRUE(poe.has_value());
  // The command wrapper gives the same refusal as the call above, but as a JSON string and not as
  // a TaskError.
  auto rejected = run_block_host_stamp(w.app, testing::main_caller, &*poe);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), json::Value("unavailable"));
}

TEST(BlockHostAccount, StaleStampsAndBadKeysAreRefused) {
  AccountWorld w;
  w.app.sessions->set({true, 42, 7});
  auto update = w.make_update();
  // The account stays 42 and only the login moves from 7 to 8, which is enough to make the stamp
  // stale.
  w.app.sessions->set({true, 42, 8});  // a new login
  EXPECT_EQ(w.update("gta6", update).error(), TaskError::unavailable);
  update = w.make_update();
  w.accept(4);  // a new block list
  EXPECT_EQ(w.update("gta6", update).error(), TaskError::unavailable);
  w.mount_gta6();

  // One character too few, one too many, another prefix, and the right length with a "+" at the
  // end. Each gets a fresh stamp, so the key is the reason for the refusal.
  for (const std::string& key : {"gpk1_" + std::string(42, 'A'), "gpk1_" + std::string(44, 'A'),
                                 "gpk2_" + std::string(43, 'A'), "gpk1_" + std::string(42, 'A') + "+"})
    EXPECT_EQ(w.update("gta6", w.make_update(key)).error(), TaskError::unavailable) << key;
  // The caller is a wrong one as well, yet the answer is invalid_params: the game key is checked
  // before the caller. One key is 33 letters long, the other contains a hyphen.
  for (const std::string& game : {std::string(33, 'a'), std::string("gta-6")})
    EXPECT_EQ(w.update(game, w.make_update(), CallerView{"x", std::nullopt}).error(), TaskError::invalid_params);

  auto synthetic = w.make_update();
  // The flag now differs from the host's own stamp and the update still passes, so this field does
  // not make a stamp stale.
  synthetic.stamp.synthetic = true;
  EXPECT_TRUE(w.update("gta6", synthetic).has_value());
  // The refused updates before this one sent no signal; only the accepted one did.
  EXPECT_EQ(w.availability_signals, 1);
}

// Facts for a game come only from the page that holds that game's permit.
TEST(BlockHostAccount, OnlyTheMountedGamesPageMayRecordFacts) {
  AccountWorld w;
  w.app.sessions->set({true, 42, 7});
  // "GTA6" passes the key check but the mounted page is "gta6".
  EXPECT_EQ(w.update("GTA6", w.make_update()).error(), TaskError::unavailable);
  // The lock is held by a temporary and is free again at the end of this line, before the next
  // call needs the mount.
  w.app.preview->mount.lock_ignoring_poison()->reset();
  // A stamp can still be taken with no page mounted, so the update gets as far as the permit check
  // and fails there.
  EXPECT_EQ(w.update("gta6", w.make_update()).error(), TaskError::not_permitted);
  w.mount_gta6();
  EXPECT_TRUE(w.update("gta6", w.make_update()).has_value());
}

TEST(BlockHostAccount, GenerationsAndRolloutCohort) {
  AccountWorld w;
  w.app.sessions->set({true, 42, 7});
  // Copies the number out and releases the lock on return, so the updates between two readings can
  // take it. There must already be facts for gta6, or at() throws.
  const auto generation = [&] {
    auto guard = w.app.preview->host_accounts->accounts.lock_ignoring_poison();
    return guard->at("gta6").generation;
  };
  ASSERT_TRUE(w.update("gta6", w.make_update(player_id, w.rollout({"canary"}))).has_value());
  const auto g1 = generation();
  // The same player and cohort again must not raise the generation, which moves only when the
  // facts change.
  ASSERT_TRUE(w.update("gta6", w.make_update(player_id, w.rollout({"canary"}))).has_value());
  EXPECT_EQ(generation(), g1);
  // The 7 is the login, not the account id, which is 42. The cohort is therefore not found for
  // login 8 or without a login.
  const auto choice = choose_rollout_cohort(w.app, 7, "gta6", testing::block_now());
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->cohort_id, "canary");
  EXPECT_EQ(choice->seq, 3u);
  EXPECT_FALSE(choose_rollout_cohort(w.app, 8, "gta6", testing::block_now()).has_value());
  EXPECT_FALSE(choose_rollout_cohort(w.app, std::nullopt, "gta6", testing::block_now()).has_value());
  // The rollout expires after one hour, so two hours ahead it no longer counts.
  EXPECT_FALSE(choose_rollout_cohort(w.app, 7, "gta6", testing::block_now() + 2h).has_value());

  // Another player key raises the generation, and as this update brings no rollout, the cohort
  // recorded before is gone too.
  ASSERT_TRUE(w.update("gta6", w.make_update("gpk1_" + std::string(43, 'b'))).has_value());
  EXPECT_GT(generation(), g1);
  EXPECT_FALSE(choose_rollout_cohort(w.app, 7, "gta6", testing::block_now()).has_value());

  // Rollouts that do not fit are dropped; the update still counts.
  const std::vector<UpdateRollout> dropped{
      w.rollout({"canary"}, testing::block_now()), w.rollout({"canary"}, testing::block_now() + 1h, 2), w.rollout(std::vector<std::string>(257, "c")),
      w.rollout({std::string(129, 'c')}), w.rollout({"   "})};
  // In order: an expiry equal to now, a seq of 2 while the list has 3, 257 cohorts, a cohort name
  // of 129 characters, and a name of spaces alone.
  for (const auto& r : dropped) {
    ASSERT_TRUE(w.update("gta6", w.make_update(player_id, r)).has_value());
    // Held to the end of the loop body only, so the next update can record its facts.
    auto guard = w.app.preview->host_accounts->accounts.lock_ignoring_poison();
    EXPECT_FALSE(guard->at("gta6").rollout.has_value());
  }
}

TEST(BlockHostAccount, ArgumentsAreReadBeforeTheBody) {
  AccountWorld w;
  w.app.sessions->set({true, 42, 7});
  const auto stamp_json = json::to_text(*block_host_stamp(w.app, testing::main_caller, "gta6"));
  const auto run = [&](const std::string& args) {
    auto value = json::from_text<json::Value>(args);
    EXPECT_TRUE(value.has_value()) << args;
    return run_block_host_account(w.app, testing::main_caller, &*value, testing::block_now());
  };
  // The stamp is pasted in as JSON text, and the two closing braces end the update and the whole
  // argument. The error has to name the absent field.
  auto missing = run(R"({"game":"gta6","update":{"stamp":)" + stamp_json + "}}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().as_string().find("playerKey"), std::string::npos);
  std::string extra = stamp_json;
  // Position 1 is just behind the opening brace, so the text stays valid JSON and the refusal is
  // about the field and not the syntax.
  extra.insert(1, R"("extra":1,)");
  auto unknown = run(R"({"game":"gta6","update":{"playerKey":")" + player_id + R"(","stamp":)" + extra + "}}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().as_string().find("unknown field"), std::string::npos);
  // The rollout is left out here and may be; success is answered with null.
  auto ok = run(R"({"game":"gta6","update":{"playerKey":")" + player_id + R"(","stamp":)" + stamp_json + "}}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->is_null());
}

// The forms of the stamp and of the account update's answer as the front
// end's tests fake them, recorded from the command wrappers into tests/wire.
TEST(BlockHostWireForms, StampsAndAccountUpdatesAsTheHostAnswersThem) {
  AccountWorld w;
  const auto value = [](const std::string& text) { return json::from_text<json::Value>(text).value(); };
  // Returns the answer or the error as one JSON value, so both kinds can be recorded the same way.
  const auto stamp = [&](const std::string& args) {
    const auto parsed = value(args);
    auto reply = run_block_host_stamp(w.app, testing::main_caller, &parsed);
    return reply ? std::move(*reply) : std::move(reply).error();
  };
  // Sends a stamp back just as the host gave it, this time with the rollout written out as null.
  const auto account = [&](const json::Value& sent, const std::string& player) {
    const auto parsed = value(R"({"game":"gta6","update":{"playerKey":")" + player + R"(","stamp":)" +
                              json::to_text(sent) + R"(,"rollout":null}})");
    auto reply = run_block_host_account(w.app, testing::main_caller, &parsed, testing::block_now());
    return reply ? std::move(*reply) : std::move(reply).error();
  };
  // Taken before the sign-in below, as it is needed again for the "notLoggedIn" answer.
  const auto signed_out = stamp(R"({"game":"gta6"})");
  w.app.sessions->set({true, 42, 7});
  const auto signed_in = stamp(R"({"game":"gta6"})");
  // "notPermitted" is built from the error code, because the helper calls as the permitted main
  // caller and cannot get that refusal.
  EXPECT_TRUE(testing::wire::RecordedForms::command("block_host_stamp")
                  .answer("signedOut", signed_out)
                  .answer("signedIn", signed_in)
                  .error("unavailable", stamp(R"({"game":"poe"})"))
                  .error("notPermitted", payload::task_error_code_value(TaskError::not_permitted))
                  .error("missingArgument", stamp("{}"))
                  .matches_checked_in());
  // Both calls need the session that signed_in was stamped under, so they come before the
  // sign-out.
  const auto recorded = account(signed_in, player_id);
  const auto refused_key = account(signed_in, "gpk1_short");
  // The "notLoggedIn" call in the chain below runs after this line and so meets a signed-out host.
  w.app.sessions->set({false, 0, 0});
  EXPECT_TRUE(testing::wire::RecordedForms::command("block_host_account")
                  .answer("recorded", recorded)
                  .error("unavailable", refused_key)
                  .error("notLoggedIn", account(signed_out, player_id))
                  .error("notPermitted", payload::task_error_code_value(TaskError::not_permitted))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::blocks
