// The preferences block behind a real signed mount: the declarations a
// page may use are those of its own admitted page manifest, read from the
// verified release folder.
#include "blocks/preferences/preferences_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::blocks::preferences {
namespace {

using namespace std::chrono_literals;
namespace bm = block_manifest;
using Clock = std::chrono::system_clock;

// Preference requests run through preferences_worker against a mount that is built the long way: a
// release is signed, assigned by a signed list, written to a folder, loaded back and only then
// placed in the app. A request enters as JSON text through answer(); run() turns the outcome into
// one string to compare, and sent() into the JSON value the page side would get. The manifest text
// and the groups given to the world decide what a request may do. Values persist between the
// requests of one world, since its store sits in its own temporary folder.
const CallerView preferences_main_caller{"main", std::string(app_origin)};
Instant preferences_now() { return testing::to_instant(Clock::now()); }

// A signed "gta6" page mounted at generation 3 whose manifest declares
// `preferences` (none when empty) and asks for "preferences"; its release
// (and so its permit) grants `groups`.
struct SignedPreferencesWorld {
  // Declared first because the store's path is built from it; members are destroyed in reverse, so
  // the folder also outlives the store and the app.
  testing::TempDir dir;
  testing::TestSigningKey list_key = testing::TestSigningKey::generate();
  testing::TestSigningKey release_key = testing::TestSigningKey::generate();
  BlockApp app;
  testing::ReleaseFiles files;
  PreferencesStore store{dir / "block-preferences"};

  SignedPreferencesWorld(std::string preferences, std::vector<std::string> groups) {
    testing::ReleaseOptions o;
    // The manifest asks for "preferences" in every world, and only the release's groups vary. A
    // refusal for lack of permission therefore comes from the grant and not from the page's
    // request.
    o.page_groups = {"ui", "preferences"};
    o.release_groups = groups;
    o.preferences = std::move(preferences);
    // Kept as a member because answer() later needs the digest of this very page.
    files = testing::make_release(release_key, o);
    app.preview = make_preview("com.ridod.tidewell", dir.path(), preferences_now(), true);
    app.block_list = testing::make_state(list_key, dir.path());
    app.sessions = std::make_shared<SignInState>();
    testing::ListOptions list;
    list.seq = 1;
    // Issued an hour ago and valid for another day, so the list is current at the time it is
    // applied.
    list.issued_at = Clock::now() - 1h;
    list.expires_at = Clock::now() + 24h;
    list.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry block;
    // The list must assign the same release that is written and loaded below, or the assignment
    // would not belong to the files.
    block.primary = files.release;
    list.blocks = {block};
    const auto text = testing::make_list_text(list);
    app.block_list->ensure_loaded();
    // The signature covers the exact bytes of `text`, so the list and its signature have to be
    // made from the same string.
    app.block_list->apply_refresh(bm::BlockListState::FetchSuccess{text, testing::sign_list(list_key, text), {}},
                                  preferences_now());
    const auto folder = dir / "release";
    testing::write_release_files(folder, files);
    auto assignment = bm::current_block_release_for_game(*app.block_list, "gta6", std::nullopt);
    EXPECT_TRUE(assignment.has_value());
    auto plan = bm::plan_block_release_artifacts(bm::ReleaseChannel::production, "gta6", files.release,
                                                 testing::test_download_host);
    EXPECT_TRUE(plan.has_value());
    auto loaded = bm::load_block_release_dir(folder, "gta6", files.release, *assignment, *plan);
    // A constructor cannot use the ASSERT macros, so the failure is recorded and the constructor
    // returns early, leaving the app without a mount.
    if (!loaded) {
      ADD_FAILURE() << "the release did not load: " << loaded.error().word();
      return;
    }
    BlockMount m;
    m.game_key = "gta6";
    // answer() sends the same number, 3, with each call; change both together.
    m.generation = 3;
    m.signed_release = std::shared_ptr<const bm::LoadedBlockRelease>(std::move(*loaded));
    BlockPermit permit{files.release, std::nullopt, 1, {}, false};
    // The id is worked out from the permit and the interface version of the loaded manifest, so
    // signed_release has to be set first, and the id has to be in place before the mount is moved
    // into the app.
    m.release_id = block_release_id(permit, {}, m.signed_release->page.manifest.min_api_version);
    *app.preview->mount.lock_ignoring_poison() = std::move(m);
  }

  Result<json::Value, PreferencesError> answer(std::string_view request) {
    // A request that does not parse fails the test but does not stop it; the worker is then given
    // an empty JSON value.
    auto value = json::from_text<json::Value>(request);
    EXPECT_TRUE(value) << request;
    PreferencesCall call{preferences_main_caller, 3, files.release.page.sha256, value ? *value : json::Value()};
    return preferences_worker(app, store, nullptr, call, preferences_now());
  }

  // Success gives the answer's JSON text and refusal gives the error's message, so one expected
  // string can cover both outcomes.
  std::string run(std::string_view request) {
    auto answered = answer(request);
    return answered ? json::to_json_text(*answered).value_or("") : answered.error().message;
  }

  // What `block_preview_preferences` resolves or rejects with for the request.
  json::Value sent(std::string_view request) {
    auto answered = answer(request);
    return answered ? *answered : payload::write_preferences_block_error(answered.error());
  }
};

struct MountCase {
  std::string name;
  std::string preferences;
  std::vector<std::string> groups;
  std::string request;
  // Either the JSON of the answer or the message of the error, as run() returns them.
  std::string expected;
};

TEST(PreferencesOfASignedMount, TheAdmittedManifestsDeclarationsDecide) {
  // Both ends of a range belong to it: with a max of 4 the value 4 is stored and 5 is refused.
  const std::string declared = R"({"zoom":{"type":"integer","min":1,"max":4},"theme":{"type":"enum","values":["day","night"]}})";
  const std::vector<MountCase> cases = {
      {"a declared key is stored", declared, {"ui", "preferences"},
       R"({"name":"preferences.set","args":{"key":"zoom","value":4}})", R"({"value":4})"},
      {"a declared enum value is stored", declared, {"ui", "preferences"},
       R"({"name":"preferences.set","args":{"key":"theme","value":"night"}})", R"({"value":"night"})"},
      {"outside the page's own rule", declared, {"ui", "preferences"},
       R"({"name":"preferences.set","args":{"key":"zoom","value":5}})", "preference value is outside its declaration"},
      {"the sample's key is not the page's", declared, {"ui", "preferences"},
       R"({"name":"preferences.get","args":{"key":"list-limit"}})", "the preference key was not declared"},
      {"a manifest without declarations", "", {"ui", "preferences"},
       R"({"name":"preferences.get","args":{"key":"zoom"}})", "the preference key was not declared"},
      {"the permission is still required", declared, {"ui"},
       R"({"name":"preferences.get","args":{"key":"zoom"}})", "the preferences permission is required"},
  };
  for (const auto& c : cases) {
    // A new world for each case gives it a new store, so the value 4 stored by the first case
    // cannot affect a later one.
    SignedPreferencesWorld world(c.preferences, c.groups);
    EXPECT_EQ(world.run(c.request), c.expected) << c.name;
  }
}

TEST(PreferencesOfASignedMount, AnswersInTheFormsThePageRelayReads) {
  SignedPreferencesWorld world(R"({"zoom":{"type":"integer","min":1,"max":4}})", {"ui", "preferences"});
  // The order of these requests matters: the value must be stored before it can be read and
  // deleted, and the second delete and the last read need it gone.
  const auto stored = world.sent(R"({"name":"preferences.set","args":{"key":"zoom","value":4}})");
  const auto read = world.sent(R"({"name":"preferences.get","args":{"key":"zoom"}})");
  EXPECT_EQ(json::to_json_text(read).value_or(""), R"({"value":4})");
  const auto deleted = world.sent(R"({"name":"preferences.delete","args":{"key":"zoom"}})");
  // Deleting a key that holds nothing is recorded as a form of its own, apart from the delete that
  // removed a value.
  const auto absent = world.sent(R"({"name":"preferences.delete","args":{"key":"zoom"}})");
  const auto unset = world.sent(R"({"name":"preferences.get","args":{"key":"zoom"}})");
  // A declared key without a value answers with null and is no error; the error is kept for a key
  // the manifest does not declare, such as "theme" in this world.
  EXPECT_EQ(json::to_json_text(unset).value_or(""), R"({"value":null})");
  // The forms, as the front end's tests fake them; a value is the page's own.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_preferences")
                  .answer("stored", stored)
                  .answer("read", read)
                  .answer("unset", unset)
                  .answer("deleted", deleted)
                  .answer("absent", absent)
                  .error("notDeclared", world.sent(R"({"name":"preferences.get","args":{"key":"theme"}})"))
                  .error("outsideRule", world.sent(R"({"name":"preferences.set","args":{"key":"zoom","value":9}})"))
                  .open("value")
                  .matches_checked_in());
}

TEST(PreferencesOfASignedMount, CloneGivesTheManifestsSetOrNone) {
  SignedPreferencesWorld world(R"({"zoom":{"type":"boolean"}})", {"ui", "preferences"});
  // This takes a copy of the mount; the lock is a temporary and is released at the end of the
  // statement, before the checks run.
  auto mount = **world.app.preview->mount.lock();
  ASSERT_TRUE(mount);
  auto declarations = clone_page_preference_declarations(*mount);
  ASSERT_TRUE(declarations);
  ASSERT_EQ(declarations->size(), 1u);
  // "zoom" is a boolean in this manifest and an integer in the other tests, so the kind found here
  // must come from this page's own declarations.
  EXPECT_TRUE(std::holds_alternative<content_rules::BooleanPreference>(declarations->at("zoom")));
  // A mount with no signed release has no manifest to read, so the result is empty, which differs
  // from a set holding no declarations.
  BlockMount synthetic;
  synthetic.game_key = "gta6";
  EXPECT_FALSE(clone_page_preference_declarations(synthetic));
}

}  // namespace
}  // namespace ridod::blocks::preferences
