/*
 * Sets up a signed release, a signed block list that names it, a local server and a block app, and
 * runs the permit command against them. The constructor makes the release first, because the first
 * list has to name it, then the app, and then puts that list in force. A list takes effect in two
 * places at once, the app's own state and the server, so a refresh over the network finds the text
 * that is already accepted. Permit calls block on the world's runtime, each with a new context
 * around the same app. The destructor waits until no list refresh is running before the members
 * go.
 */
#include "page_world.hpp"

#include <gtest/gtest.h>

#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks::testing_pages {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace bm = block_manifest;

namespace {

// Called from the constructor's initializer list, because the server needs its names when it is
// constructed, before the constructor's body runs.
std::vector<std::string> server_names(const PageWorldOptions& options) {
  std::vector<std::string> names{"dl.example.test", "cdn.example.test", "mirror.example.test", "evil.example.test"};
  names.insert(names.end(), options.extra_server_names.begin(), options.extra_server_names.end());
  return names;
}

}  // namespace

PagesWorld::PagesWorld(PageWorldOptions options) : server(server_names(options)) {
  ridod::testing::ReleaseOptions o;
  // The page and the release get the same groups, so the two declarations agree whatever groups a
  // test chooses.
  o.page_groups = options.groups;
  o.release_groups = options.groups;
  o.min_api_version = options.min_api_version;
  o.extra_files = {{"app.js", "console.log(1);"},
                   {"IMG.PNG", "png-bytes"},
                   {"data.bin", "raw"},
                   {"fonts/face.woff2", "font"},
                   {"css/site.css", "body{}"}};
  files = ridod::testing::make_release(release_key, o);
  app = std::make_shared<BlockApp>();
  app->preview = make_preview("com.ridod.tidewell", dir.path(), ridod::testing::to_instant(Clock::now()), true);
  app->block_list = ridod::testing::make_state(list_key, dir.path());
  app->sessions = std::make_shared<SignInState>();
  app->preview->sdk_ready.store(true);
  use_list(list_text(1, files.release));
  // Without this step the list still names the release, but no handler is registered here for its
  // files.
  if (options.serve_release) serve_release(files);
}

PagesWorld::~PagesWorld() {
  // A preparation's list refresh may go on after it answered.
  EXPECT_TRUE(ridod::testing::eventually([&] { return !app->block_list->refresh_permit()->is_held(); }));
}

std::string PagesWorld::list_text(std::uint64_t seq, std::optional<bm::Release> release, bool enabled) const {
  ridod::testing::ListOptions o;
  o.seq = seq;
  // Issue and expiry are set around the present, one hour back and 24 hours ahead, so the list is
  // current whenever the test runs.
  o.issued_at = Clock::now() - 1h;
  o.expires_at = Clock::now() + 24h;
  // Two keys are in play: the list carries the release key as an entry, while use_list signs the
  // list itself with list_key.
  o.keys = {ridod::testing::KeyEntry{&release_key}};
  ridod::testing::BlockEntry block;
  block.enabled = enabled;
  if (enabled) block.primary = std::move(release);  // a disabled block names no release
  o.blocks = {block};
  return ridod::testing::make_list_text(o);
}

void PagesWorld::use_list(const std::string& text) {
  const auto signature = ridod::testing::sign_list(list_key, text);
  app->block_list->ensure_loaded();
  // A refused list is a fatal failure, but ASSERT returns from this function alone: the caller
  // goes on, and the two files below are not served.
  ASSERT_TRUE(app->block_list->apply_refresh(bm::BlockListState::FetchSuccess{text, signature, {}},
                                             ridod::testing::to_instant(Clock::now())));
  serve(std::string(ridod::testing::list_path), text);
  serve(std::string(ridod::testing::list_path) + ".minisig", signature);
}

void PagesWorld::serve(const std::string& path, const std::string& body, std::chrono::milliseconds stall) {
  // The handler outlives this call, so it shares ownership of a copy instead of referring to the
  // caller's string.
  auto content = std::make_shared<const std::string>(body);
  server.handle(path, [content, stall](const ridod::testing::ServedRequest& request) {
    ridod::testing::ServedFile file{content};
    auto reply = file.serve(request);
    reply.stall_head = stall;
    return reply;
  });
}

void PagesWorld::serve_release(const ridod::testing::ReleaseFiles& release, std::chrono::milliseconds stall) {
  using ridod::testing::path_of;
  // The stall applies to the page package alone; its signature, the game file and that file's
  // signature are answered with no delay.
  serve(path_of(release.release.page.url), release.page_zip, stall);
  serve(path_of(release.release.page.url) + ".minisig", release.page_sig);
  serve(path_of(release.release.game.url), release.game_json);
  serve(path_of(release.release.game.url) + ".minisig", release.game_sig);
}

PageAdmissionContext PagesWorld::context() {
  return PageAdmissionContext{app, bm::BlockReleaseApp{runtime, app->block_list, app->sessions, dir.path()}};
}

json::Value PagesWorld::permit(std::string game, std::uint32_t generation, std::string mode, CallerView caller) {
  auto done = async::block_on(runtime, run_block_preview_permit(context(), std::move(caller), std::move(game),
                                                                generation, std::move(mode)));
  EXPECT_TRUE(done.has_value());
  // After a failed run there is nothing to read, so a null value is returned and the test goes on
  // with the failure recorded.
  if (!done) return json::Value();
  auto value = json::from_text<json::Value>(*done);
  EXPECT_TRUE(value.has_value()) << *done;
  return value ? *value : json::Value();
}

std::string PagesWorld::permit_kind(std::string game, std::uint32_t generation, std::string mode, CallerView caller) {
  const auto reply = permit(std::move(game), generation, std::move(mode), std::move(caller));
  const json::Value* kind = reply.is_object() ? reply.as_object().find("kind") : nullptr;
  // A reply that is no object, has no "kind", or has one that is not a string gives "(none)", so a
  // comparison in a test fails with readable text instead of a crash.
  return kind && kind->is_string() ? kind->as_string() : std::string("(none)");
}

// The copy is made while the temporary lock guard still lives, so the caller gets a snapshot that
// later changes to the mount do not touch.
std::optional<BlockMount> PagesWorld::mounted() const { return *app->preview->mount.lock_ignoring_poison(); }

}  // namespace ridod::blocks::testing_pages
