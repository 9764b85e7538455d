// The block list source against a real HTTPS server: the loop's first tick
// right after the start-up load and later ticks at the interval, failed
// refreshes that keep the list in force and say why in the log, focus
// triggers of the main window, collapsing of concurrent triggers into one
// fetch, and stopping the loop at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/block_manifest/block_list_source.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_https/https_server.hpp"

namespace ridod::block_manifest {
namespace {

using namespace std::chrono_literals;
using testing::list_path;
using testing::eventually;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// What happened, in order, as the hooks and the server saw it.
struct Journal {
  // Mutable, so that the const readers copy() and count() can lock it too.
  mutable std::mutex mutex;
  std::vector<std::string> entries;
  // Holds times of "fetch" entries alone, so index 2 is the third fetch however many signals lie
  // between.
  std::vector<Steady::time_point> fetch_times;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    if (what == "fetch") fetch_times.push_back(Steady::now());
    entries.push_back(std::move(what));
  }
  // Hands out a copy made under the lock, because server handlers and hooks may add entries while
  // a test compares them.
  std::vector<std::string> copy() const {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::size_t count(std::string_view what) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), what));
  }
};

// Member order matters here. The release files are made with release_key and the overrides come
// from the server, so each needs the earlier member; on destruction the overrides go before the
// server they point to.
struct SourceWorld {
  testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  testing::ReleaseFiles files = testing::make_release(release_key);
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
  // Shared, because the handlers and hooks capture their own reference: a callback that comes late
  // still finds a live journal.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  // The list was issued an hour ago and runs for another day, so its validity period does not
  // disturb a test. Lists made here for one world differ in sequence number while carrying the
  // same release.
  std::string list_text(std::uint64_t seq) const {
    testing::ListOptions o;
    o.seq = seq;
    o.issued_at = Clock::now() - 1h;
    o.expires_at = Clock::now() + 24h;
    o.keys = {testing::KeyEntry{&release_key}};
    testing::BlockEntry b;
    b.primary = files.release;
    o.blocks = {b};
    return testing::make_list_text(o);
  }

  // accepted.json as an earlier run left it.
  void seed_accepted(const std::string& text) {
    // A separate state without hooks writes the file, so seeding leaves no "signal" or "updated"
    // in the journal that a test would then count.
    auto writer = testing::make_state(list_key, dir.path());
    bool unchanged = false;
    // A failed ASSERT in a helper leaves the helper, not the test; the test would run on without a
    // stored list.
    ASSERT_TRUE(accept_block_list(*writer, text, testing::sign_list(list_key, text), nullptr,
                                  testing::to_instant(Clock::now()), unchanged)
                    .has_value());
  }

  // The list and its signature, each request noted; the document's head
  // can be held back.
  void serve_list(const std::string& text, std::chrono::milliseconds stall = 0ms, int status = 200) {
    const auto signature = testing::sign_list(list_key, text);
    // Only the request for the list itself is noted. The signature handler below stays silent, so
    // one complete refresh counts as one "fetch" and not two. The note is made before the reply is
    // held back, which lets a test act while the fetch is still waiting.
    server.handle(std::string(list_path), [journal = journal, text, stall, status](const testing::ServedRequest&) {
      journal->add("fetch");
      testing::Reply r;
      r.status = status;
      r.body = text;
      r.stall_head = stall;
      return r;
    });
    server.handle(std::string(list_path) + ".minisig", [signature](const testing::ServedRequest&) {
      testing::Reply r;
      r.body = signature;
      return r;
    });
  }

  BlockListHooks hooks() {
    BlockListHooks h;
    h.availability_changed = [journal = journal] { journal->add("signal"); };
    h.list_updated = [journal = journal] { journal->add("updated"); };
    return h;
  }

  BlockListStart start() const {
    return {std::string(normal_app_identifier), list_key.public_key_base64(), dir.path(),
            std::string(testing::test_download_host)};
  }

  std::unique_ptr<BlockListSource> start_source(std::chrono::steady_clock::duration interval) {
    // The source works on this world's runtime. The tests declare the source after the world, so
    // it is destroyed first.
    return start_block_list_source(runtime, start(), hooks(), BlockListLoopSettings{interval});
  }
};

TEST(BlockListLoop, FirstTickComesRightAfterTheStartUpLoad) {
  SourceWorld w;
  // List 1 is on disk and list 2 on the server, so an "updated" entry or a sequence number of 2
  // can only come from the fetch.
  w.seed_accepted(w.list_text(1));
  w.serve_list(w.list_text(2));
  const auto started = Steady::now();
  // With an interval of one hour, a fetch within the test can only be the first tick.
  auto source = w.start_source(1h);
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(eventually([&] { return w.journal->count("updated") == 1; }));
  // The stored list was loaded (and the availability signalled) before the
  // fetch; the fetch did not wait for the interval.
  const auto entries = w.journal->copy();
  ASSERT_GE(entries.size(), 3u);
  // The first signal belongs to loading list 1, the second to taking list 2 after the fetch. Only
  // the first three entries are compared; "updated" has its own check above.
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3),
            (std::vector<std::string>{"signal", "fetch", "signal"}));
  EXPECT_LT(Steady::now() - started, 5s);
  const auto snap = source->state()->snapshot();
  ASSERT_TRUE(snap.current);
  EXPECT_EQ(snap.current->seq(), 2u);
  // The flag is false once a refresh has got the list from the server, and the record on disk must
  // then hold the new number as well as the state in memory.
  EXPECT_FALSE(snap.served_from_cache);
  const auto stored = read_accepted_record(testing::read_bytes(source->state()->settings().accepted_path));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->seq, 2u);
  // No second tick within the interval.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.journal->count("fetch"), 1u);
  source->stop();
}

TEST(BlockListLoop, TicksFollowTheIntervalAndStopEndsThem) {
  SourceWorld w;
  // The stored and the served text are the same bytes, so each refresh finds an unchanged list.
  const auto text = w.list_text(3);
  w.seed_accepted(text);
  w.serve_list(text);
  constexpr auto interval = 150ms;
  const auto started = Steady::now();
  auto source = w.start_source(interval);
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(eventually([&] { return w.journal->count("fetch") >= 3; }, 20s));
  {
    // The test locks the mutex itself, as Journal offers no locked reader for fetch_times and the
    // loop is still running.
    std::lock_guard lock(w.journal->mutex);
    // The third tick is due two intervals after the loop began, however
    // late the first fetch was.
    EXPECT_GE(w.journal->fetch_times[2] - started, 2 * interval);
  }
  // The same list again and again: confirmed, never announced.
  EXPECT_EQ(w.journal->count("updated"), 0u);
  // A refresh that finds the same list still counts as confirmation by the server.
  EXPECT_FALSE(source->state()->snapshot().served_from_cache);

  source->stop();
  // The count is taken after stop() has returned; four more intervals, 600 ms, would be long
  // enough for a surviving loop to show itself.
  const auto fetched = w.journal->count("fetch");
  std::this_thread::sleep_for(4 * interval);
  EXPECT_EQ(w.journal->count("fetch"), fetched);
  source->stop();  // a second stop does nothing
}

TEST(BlockListLoop, StopCutsARunningFetchWithoutRecordingIt) {
  SourceWorld w;
  w.seed_accepted(w.list_text(1));
  // The reply's head is held back for three seconds, so the fetch noted in the journal is still
  // open when stop() is called.
  w.serve_list(w.list_text(2), 3s);
  auto source = w.start_source(1h);
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(eventually([&] { return w.journal->count("fetch") == 1; }));
  ridod::testing::LoggedMessages log;
  const auto stopping = Steady::now();
  source->stop();
  // Two seconds is less than the three-second stall: a stop that waited for the reply would fail
  // here.
  EXPECT_LT(Steady::now() - stopping, 2s);
  // Nothing of the cut fetch was applied: no failure line, no new list.
  EXPECT_EQ(log.take().find("[block-manifest] refresh unavailable"), std::string::npos);
  const auto snap = source->state()->snapshot();
  ASSERT_TRUE(snap.current);
  // List 1 remains in force and still counts as read from the cache, since the cut fetch confirmed
  // nothing.
  EXPECT_EQ(snap.current->seq(), 1u);
  EXPECT_TRUE(snap.served_from_cache);
  EXPECT_EQ(w.journal->count("updated"), 0u);
}

TEST(BlockListLoop, AFailedRefreshKeepsTheListAndLogsItsKind) {
  struct Case {
    const char* name;
    int status;
    bool bad_signature;
    const char* word;
  } cases[] = {
      {"missing", 404, false, "http404"},
      {"server error", 503, false, "httpStatus"},
      {"moved", 301, false, "httpStatus"},
      {"foreign signature", 200, true, "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceWorld w;
    w.seed_accepted(w.list_text(1));
    // The path is built by hand because no state exists yet that could name it. The folder is the
    // list key's fingerprint without its first seven characters; if this differs from the state's
    // own path, the comparison at the end of the round fails.
    const auto stored = testing::read_bytes(w.dir.path() / "block-manifest" / "production" /
                                            testing::fingerprint_of(w.list_key).substr(7) / "accepted.json");
    if (c.bad_signature) {
      // serve_list signs with the right key, so this case sets its own handlers. List 2 is sound
      // and newer than list 1; the foreign signature is the one reason to refuse it.
      const auto other = TestSigningKey::generate();
      const auto text = w.list_text(2);
      w.server.handle(std::string(list_path), [journal = w.journal, text](const testing::ServedRequest&) {
        journal->add("fetch");
        testing::Reply r;
        r.body = text;
        return r;
      });
      w.server.handle(std::string(list_path) + ".minisig", [sig = testing::sign_list(other, text)](
                                                                const testing::ServedRequest&) {
        testing::Reply r;
        r.body = sig;
        return r;
      });
    } else {
      // The body is no list at all, but the expected word names the status: the body of a failed
      // reply must not be judged.
      w.serve_list("gone", 0ms, c.status);
    }
    const std::string line = std::string("[block-manifest] refresh unavailable (") + c.word + ")";
    // The capture begins before the source starts, so a fast failure cannot log its line unseen.
    ridod::testing::LoggedMessages log;
    auto source = w.start_source(1h);
    ASSERT_NE(source, nullptr);
    // The refresh holds its permit from before the fetch until its failure
    // is recorded.
    ASSERT_TRUE(eventually([&] { return w.journal->count("fetch") == 1; }));
    // A free permit proves something only after the fetch was seen; before that it may be free
    // because the refresh has not begun.
    ASSERT_TRUE(eventually([&] { return !source->state()->refresh_permit()->is_held(); }));
    EXPECT_NE(log.take().find(line), std::string::npos);
    const auto snap = source->state()->snapshot();
    ASSERT_TRUE(snap.current);
    EXPECT_EQ(snap.current->seq(), 1u);
    EXPECT_TRUE(snap.served_from_cache);
    EXPECT_EQ(w.journal->count("updated"), 0u);
    // The file is compared byte for byte, so even rewriting the same list with a new time would
    // show.
    EXPECT_EQ(testing::read_bytes(source->state()->settings().accepted_path), stored);
    source->stop();
  }
}

TEST(BlockListLoop, NoSourceOutsideTheNormalBuild) {
  SourceWorld w;
  w.serve_list(w.list_text(1));
  auto start = w.start();
  start.app_identifier = "com.ridod.lanternhall.tavix.preview";
  EXPECT_EQ(start_block_list_source(w.runtime, start, w.hooks()), nullptr);
  // Starting afresh restores the right identifier, so the bad key text is the only reason left for
  // the null result.
  start = w.start();
  start.key_text = "not a key";
  EXPECT_EQ(start_block_list_source(w.runtime, start, w.hooks()), nullptr);
  // A loop started by mistake would fetch at once, so this short wait gives it time to reach the
  // server before the requests are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.server.request_count(), 0u);
}

TEST(BlockListFocus, OnlyTheMainWindowGainingFocusStartsARefresh) {
  SourceWorld w;
  w.serve_list(w.list_text(1));
  // There is a state but no running loop, so the requests counted below can come from focus
  // triggers alone.
  auto state = testing::make_state(w.list_key, w.dir.path(), w.hooks());
  struct Case {
    const char* label;
    // The second value of the event says whether focus was gained. The rows cover focus lost,
    // another kind of event, another window, a label that differs in case, and an empty label.
    WindowEvent event;
  } quiet[] = {
      {"main", {WindowEventKind::focus_changed, false}},
      {"main", {WindowEventKind::other, true}},
      {"runtime-notice", {WindowEventKind::focus_changed, true}},
      {"Main", {WindowEventKind::focus_changed, true}},
      {"", {WindowEventKind::focus_changed, true}},
  };
  for (const auto& c : quiet)
    EXPECT_FALSE(refresh_block_list_on_focus(w.runtime, state, c.label, c.event).has_value()) << c.label;
  // Without a registered state nothing starts either.
  EXPECT_FALSE(refresh_block_list_on_focus(w.runtime, nullptr, "main", {WindowEventKind::focus_changed, true})
                   .has_value());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(w.server.request_count(), 0u);

  auto started = refresh_block_list_on_focus(w.runtime, state, "main", {WindowEventKind::focus_changed, true});
  ASSERT_TRUE(started.has_value());
  // Joining the task first makes the counts below final, so no polling is needed.
  ASSERT_TRUE(started->join_blocking().has_value());
  EXPECT_EQ(w.journal->count("fetch"), 1u);
  EXPECT_EQ(w.journal->count("updated"), 1u);
  ASSERT_TRUE(state->snapshot().current);
}

TEST(BlockListFocus, TriggersDuringARefreshWaitForItAndFetchNothing) {
  SourceWorld w;
  // The stall of 400 ms keeps the first refresh running while the other two triggers arrive.
  w.serve_list(w.list_text(4), 400ms);
  auto state = testing::make_state(w.list_key, w.dir.path(), w.hooks());
  const WindowEvent focused{WindowEventKind::focus_changed, true};
  auto first = refresh_block_list_on_focus(w.runtime, state, "main", focused);
  ASSERT_TRUE(first.has_value());
  // The second trigger waits until the server has seen the first fetch. Sent earlier, it might run
  // before the first and become the one that fetches.
  ASSERT_TRUE(eventually([&] { return w.journal->count("fetch") == 1; }));
  auto second = refresh_block_list_on_focus(w.runtime, state, "main", focused);
  // A trigger that meets a running refresh still returns a task to join; an empty result is kept
  // for events that start nothing.
  ASSERT_TRUE(second.has_value());
  // A page preparation's trigger meets the same running refresh.
  auto third = refresh_block_list_once(w.runtime, state);

  // The later triggers end only once the running refresh has applied its
  // list.
  ASSERT_TRUE(second->join_blocking().has_value());
  ASSERT_TRUE(state->snapshot().current);
  EXPECT_EQ(state->snapshot().current->seq(), 4u);
  ASSERT_TRUE(third.join_blocking().has_value());
  ASSERT_TRUE(first->join_blocking().has_value());
  EXPECT_EQ(w.journal->count("fetch"), 1u);
  EXPECT_EQ(w.journal->count("updated"), 1u);

  // Afterwards the next trigger fetches again.
  auto later = refresh_block_list_on_focus(w.runtime, state, "main", focused);
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(later->join_blocking().has_value());
  // The permit is free again, so this trigger fetches. The server still gives list 4, which is
  // unchanged, so "updated" stays at one.
  EXPECT_EQ(w.journal->count("fetch"), 2u);
  EXPECT_EQ(w.journal->count("updated"), 1u);
}

}  // namespace
}  // namespace ridod::block_manifest
