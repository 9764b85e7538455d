// The generic task store on the download kind: identities, joins, accepts,
// updates with the throttle and the restart revision, retention, damaged
// journals, events, and journals that survive a killed process.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <filesystem>
#include <thread>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/foundation/task_support.hpp"
#include "core/fs/quarantine.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using payload::DownloadStatus;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using test::artifact;
using test::download_state;
using test::Page;
namespace stdfs = std::filesystem;

// Callers dereference the pointer at once. The check is EXPECT because ASSERT returns without a
// value, which a function with a return type cannot compile.
std::shared_ptr<DownloadStore> load_downloads(const TempDir& dir) {
  auto store = DownloadStore::load(dir.path(), TaskKind::download);
  EXPECT_TRUE(store);
  return store ? *store : nullptr;
}

// For results that have to hold a value. A test that expects an error keeps the Result itself and
// reads error() from it.
template <class T>
T take(Result<T, TaskError> r) {
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Takes a fresh key the whole way to a row. start_or_join answers with a variant: index 0 is the
// registration that accept consumes, 1 the snapshot of a row that already has this request, 2 a
// join on a request still in flight. Only index 0 can go on to accept, so the key must not have
// been used before.
DownloadStore::Snap start_and_accept(DownloadStore& store, const BlockCaller& caller, std::string key,
                                     std::string artifact_id = "a1") {
  auto started = take(store.start_or_join(caller, key, "", download_fingerprint(artifact_id)));
  EXPECT_EQ(started.index(), 0u);
  auto accepted = store.accept(std::move(std::get<0>(started)), caller, artifact(artifact_id),
                               first_download_state(artifact(artifact_id)));
  EXPECT_TRUE(accepted);
  return *accepted;
}

// Runs a waiter and the event it waits for on one thread, in a fixed order: the coroutine is
// started, `meanwhile` changes the store, and then the loop runs until the answer is there. The
// joined request is moved in, so a second wait on the same join needs its own copy.
template <class State>
Result<payload::Snapshot<State>, TaskError> wait_now(BlockCaller caller, JoinedInFlight<State> joined,
                                                      const std::function<void()>& meanwhile) {
  asio::io_context io;
  std::optional<Result<payload::Snapshot<State>, TaskError>> out;
  auto body = [&]() -> asio::awaitable<void> {
    auto wait = wait_in_flight_outcome<State>(std::move(caller), std::move(joined));
    auto answer = co_await std::move(wait);
    out.emplace(std::move(answer));
  };
  asio::co_spawn(io, body, asio::detached);
  // Runs the coroutine up to the point where it suspends. Without this step `meanwhile` would act
  // before anyone waits, and the tests would not show that a pending waiter is woken.
  io.poll();
  meanwhile();
  io.run();
  // The loop ended without an answer. A distinct error keeps this apart from the refusals that the
  // tests look for.
  if (!out) return fail(TaskError::cancelled);
  return std::move(*out);
}

struct KeyCase {
  std::string key;
  bool valid;
};

TEST(TaskStoreKeys, KeysOfOneToSixtyFourAllowedBytesOnly) {
  // Both sides of the length limit are here: 64 bytes pass, 65 and the empty key fail. The other
  // refused keys have a legal length and fail only for a byte, namely a space, a dot or a byte
  // outside ASCII.
  const std::vector<KeyCase> cases = {
      {std::string(64, 'a'), true}, {"Az09-_", true}, {"k", true}, {std::string(65, 'a'), false},
      {"", false},                  {"a b", false},   {" ", false}, {"\xC3\xA9t\xC3\xA9", false}, {"a.b", false}};
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  for (const auto& c : cases) {
    auto started = store->start_or_join(page.caller(PermissionGroup::download), c.key, "", download_fingerprint("a1"));
    if (c.valid) {
      EXPECT_TRUE(started) << c.key;
    } else {
      ASSERT_FALSE(started) << c.key;
      EXPECT_EQ(started.error(), TaskError::invalid_params) << c.key;
    }
  }
  // The valid keys were started but not accepted, and their registrations were dropped at the end
  // of each turn. Starting alone leaves no journal on disk.
  EXPECT_FALSE(stdfs::exists(store->journal_path()));
}

// Follows one key through its three answers: registration, join while the first request is
// pending, and the row once it is accepted.
TEST(TaskStoreStart, SameRequestJoinsInFlightThenRow) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  auto first = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  ASSERT_EQ(first.index(), 0u);
  auto second = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  ASSERT_EQ(second.index(), 2u);
  // The key is taken by a request for "a1". The same key with another fingerprint is a misuse of
  // the key, so it is refused instead of being joined to work it did not ask for.
  auto other = store->start_or_join(caller, "k1", "", download_fingerprint("a2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TaskError::invalid_params);

  // Declared outside the lambda so that the waiter's snapshot can be compared with the one that
  // accept returned.
  DownloadStore::Snap accepted;
  auto waited = wait_now(caller, std::move(std::get<2>(second)), [&] {
    accepted = take(store->accept(std::move(std::get<0>(first)), caller, artifact(), first_download_state(artifact())));
  });
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->operation_id, accepted.operation_id);
  EXPECT_EQ(waited->revision, 0u);

  // The registration is used up by now, so the answer comes from the row. The list of size 1 below
  // shows that three equal requests left a single task.
  auto third = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  ASSERT_EQ(third.index(), 1u);
  EXPECT_EQ(std::get<1>(third).operation_id, accepted.operation_id);
  EXPECT_EQ(take(store->list_rows()).size(), 1u);
}

TEST(TaskStoreStart, AnotherBindingReplacesTheRegistration) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download, test::scope_of("gta6"), 1);
  // Differs from `caller` only in the binding's generation, 2 instead of 1. Scope, key and
  // fingerprint are equal, so the binding alone decides the outcome.
  const auto reloaded = page.caller(PermissionGroup::download, test::scope_of("gta6"), 2);
  auto first = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  auto joined = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  ASSERT_EQ(joined.index(), 2u);
  auto waited = wait_now(caller, std::move(std::get<2>(joined)), [&] {
    // Index 0 means the second caller owns the key now and did not join. That ends the first
    // registration, and the waiter joined to it is told unavailable.
    auto second = take(store->start_or_join(reloaded, "k1", "", download_fingerprint("a1")));
    EXPECT_EQ(second.index(), 0u);
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), TaskError::unavailable);
  // The second registration was dropped when the lambda ended, yet the first does not come back to
  // life: once replaced, it cannot create a row.
  auto late = store->accept(std::move(std::get<0>(first)), caller, artifact(), first_download_state(artifact()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TaskError::unavailable);
}

TEST(TaskStoreStart, DroppedRegistrationTellsJoinersUnavailable) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  auto first = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  auto joined = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  // Assigning a variant with alternative 1 destroys the registration held in `first`. This stands
  // for a starter that gives up without calling accept, and the waiter must be woken by it instead
  // of waiting on.
  auto waited = wait_now(caller, std::move(std::get<2>(joined)), [&] { first = DownloadStore::Start(std::in_place_index<1>); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), TaskError::unavailable);
  EXPECT_TRUE(take(store->list_rows()).empty());
}

TEST(TaskStoreStart, WaiterThatLosesAdmissionOrHasAnotherGroupIsRefused) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  auto first = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  auto joined = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  // Two waits are made from one join, and each consumes its argument.
  auto copy = std::get<2>(joined);
  // The join was made as `download`, the wait comes as `download_read`. Nothing happens meanwhile
  // and the first request stays pending, so the refusal has to come from the group check and not
  // from an outcome.
  auto wrong_group = wait_now(page.caller(PermissionGroup::download_read), std::move(copy), [] {});
  ASSERT_FALSE(wrong_group);
  EXPECT_EQ(wrong_group.error(), TaskError::not_permitted);
  // The waiter's page loses its permit while the first request is accepted.
  Page waiting_page;
  // This caller has a permit of its own. Revoking it leaves the permit of `caller` intact, so the
  // accept still succeeds.
  auto waiter = waiting_page.caller(PermissionGroup::download);
  auto waited = wait_now(waiter, std::move(std::get<2>(joined)), [&] {
    waiting_page.permit->revoke_permit();
    ASSERT_TRUE(store->accept(std::move(std::get<0>(first)), caller, artifact(), first_download_state(artifact())));
  });
  // The request itself was accepted, but admission is judged again when the outcome arrives, so
  // the waiter gets unavailable and not the snapshot.
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), TaskError::unavailable);
}

TEST(TaskStoreStart, FailedJournalWriteReachesTheWaiter) {
  TempDir dir;
  // Loaded before the journal path is blocked, so that the load finds no journal and the write
  // inside accept is the first to meet the folder.
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  // A folder in the journal's place makes every write fail.
  write_bytes(dir / "download-tasks.json/blocker", "x");
  auto first = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  auto joined = take(store->start_or_join(caller, "k1", "", download_fingerprint("a1")));
  auto waited = wait_now(caller, std::move(std::get<2>(joined)), [&] {
    auto accepted = store->accept(std::move(std::get<0>(first)), caller, artifact(), first_download_state(artifact()));
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), TaskError::failed);
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), TaskError::failed);
  // A row that could not be written does not stay in memory either; otherwise the page would see a
  // task that a restart forgets.
  EXPECT_TRUE(take(store->list_rows()).empty());
}

// Eight threads race for one key. Exactly one may get the registration, and the other seven have
// to join it.
TEST(TaskStoreStart, ConcurrentStartsOfOneKeyGiveOneTask) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  std::atomic<int> started{0};
  std::atomic<int> joined{0};
  std::vector<std::thread> threads;
  std::mutex registrations_mutex;
  // Keeps the winning registration alive until all threads are done. Dropped inside its thread, it
  // would free the key, and a later thread could start again and make `started` 2.
  std::vector<DownloadStore::Registration> registrations;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto outcome = store->start_or_join(caller, "same", "", download_fingerprint("a1"));
      ASSERT_TRUE(outcome);
      if (outcome->index() == 0) {
        ++started;
        std::lock_guard lock(registrations_mutex);
        registrations.push_back(std::move(std::get<0>(*outcome)));
      } else {
        ++joined;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(joined.load(), 7);
  ASSERT_EQ(registrations.size(), 1u);
  ASSERT_TRUE(store->accept(std::move(registrations.front()), caller, artifact(), first_download_state(artifact())));
  EXPECT_EQ(take(store->list_rows()).size(), 1u);
}

// Each accepted update raises the revision by one, but few of them are written. The journal row
// carries a restart revision 257 above the revision written, and a reload resumes there. Updates
// below it may therefore stay in memory: after a crash the resumed revision is still higher than
// any that a page has seen.
TEST(TaskStoreUpdate, ThrottleCoalescesAndTheRestartRevisionBoundsMemoryProgress) {
  // Time moves only through advance(), so the 250 ms steps of the throttle are exact and the more
  // than 250 updates take no real waiting.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  auto snap = start_and_accept(*store, page.caller(PermissionGroup::download), "k1");
  // Baseline taken after the accept, which wrote the journal itself. The checks below count only
  // the writes of updates.
  const auto writes_after_accept = store->journal_writes();

  // Within 250 ms of the accept: throttled, nothing changes.
  auto throttled = take(store->update_row(expected_of(snap), download_state(DownloadStatus::downloading, 1)));
  EXPECT_EQ(throttled.index(), 1u);
  clock.advance(std::chrono::milliseconds(250));
  // The same expected revision 0 is used again: the throttled call changed nothing, so it is still
  // current.
  snap = std::get<0>(take(store->update_row(expected_of(snap), download_state(DownloadStatus::downloading, 1))));
  EXPECT_EQ(snap.revision, 1u);
  // Stale revision: busy.
  auto stale = store->update_row(Expected{snap.operation_id, 0}, download_state(DownloadStatus::downloading, 2));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), TaskError::busy);

  // The accept wrote revision 0 with restart revision 257. These 255 updates take the row from 1
  // to 256, one below that bound, so none of them needs a write.
  for (std::uint64_t r = 2; r < 257; ++r) {
    clock.advance(std::chrono::milliseconds(250));
    snap = std::get<0>(take(store->update_row(expected_of(snap), download_state(DownloadStatus::downloading, r))));
  }
  EXPECT_EQ(snap.revision, 256u);
  EXPECT_EQ(store->journal_writes(), writes_after_accept);
  clock.advance(std::chrono::milliseconds(250));
  // Revision 257 reaches the restart revision on disk. It has to be written, together with a new
  // bound of 257 + 257 = 514.
  snap = std::get<0>(take(store->update_row(expected_of(snap), download_state(DownloadStatus::downloading, 257))));
  EXPECT_EQ(store->journal_writes(), writes_after_accept + 1);

  // A restart now resumes at the revision written plus 257.
  auto reloaded = DownloadStore::load(dir.path(), TaskKind::download);
  ASSERT_TRUE(reloaded);
  auto rows = take((*reloaded)->list_rows());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].snapshot.revision, 257u + 257u);
  // The revision jumps to 514, but the progress is the one last written, 257 bytes.
  EXPECT_EQ(rows[0].snapshot.state.done_bytes, 257u);
}

// advance_row takes steps that stay in memory. No time passes between the calls by design of the
// loop, and still all 256 succeed, so the throttle of update_row does not apply to it.
TEST(TaskStoreUpdate, AdvanceStopsBelowTheRestartRevision) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  auto snap = start_and_accept(*store, page.caller(PermissionGroup::download), "k1");
  for (std::uint64_t r = 1; r <= 256; ++r) {
    auto advanced = take(store->advance_row(expected_of(snap), download_state(DownloadStatus::downloading, r)));
    ASSERT_EQ(advanced.index(), 0u) << r;
    snap = std::get<0>(advanced);
  }
  // The row is at 256, and the next step would be 257, the restart revision written by the accept.
  // Index 1 tells the caller that nothing changed and that update_row, which can write the
  // journal, has to take over.
  EXPECT_EQ(take(store->advance_row(expected_of(snap), download_state(DownloadStatus::downloading))).index(), 1u);
  EXPECT_EQ(take(store->advance_row(expected_of(snap), download_state(DownloadStatus::ready))).index(), 1u);
  // An unknown operation id is answered with not_permitted, and not with the busy that a stale
  // revision gets from update_row.
  auto missing = store->advance_row(Expected{"nope", 0}, download_state(DownloadStatus::downloading));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TaskError::not_permitted);
}

TEST(TaskStoreUpdate, ForcedFinishMovesTheRowToTheEnd) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  auto a = start_and_accept(*store, caller, "k1");
  start_and_accept(*store, caller, "k2", "a2");
  auto plan = artifact();
  // The `true` forces the update past the throttle, since it follows the accept at once. A plan
  // may be passed along while the row is still running.
  auto done = store->update_row(expected_of(a), download_state(DownloadStatus::ready, 9), true, plan);
  ASSERT_TRUE(done);
  auto rows = take(store->list_rows());
  ASSERT_EQ(rows.size(), 2u);
  // Accepted as k1, k2; after k1 finishes the order is k2, k1. Finished rows thus stand in the
  // order in which they ended.
  EXPECT_EQ(rows[1].snapshot.operation_id, a.operation_id);
  // Read as raw text, because the loaded rows do not show the field. An equal first and last
  // position below means that it does not occur twice.
  const auto journal = read_bytes(store->journal_path());
  // The finished row carries no restart revision; the running one does.
  EXPECT_EQ(journal.find("\"restart_revision\""), journal.rfind("\"restart_revision\""));
  // The row is finished now. An update that carries a plan is refused, even though this plan
  // equals the one the row has.
  auto plan_change = store->update_row(expected_of(std::get<0>(*done)), download_state(DownloadStatus::ready), false, plan);
  ASSERT_FALSE(plan_change);
  EXPECT_EQ(plan_change.error(), TaskError::invalid_params);
}

TEST(TaskStoreAccept, RenewalOfAFinishedRowNeedsAllowFinished) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  auto row = start_and_accept(*store, caller, "k1");
  row = std::get<0>(take(store->update_row(expected_of(row), download_state(DownloadStatus::cancelled), true)));

  // A cancel request has its own fingerprint, made from the install and the operation it is aimed
  // at, so it is not taken for a repeat of the download.
  auto fp = download_cancel_fingerprint("i1", row.operation_id);
  // The prefix keeps this request apart from the download started under the same "k1". Without it
  // the key would clash with the row's fingerprint and be refused.
  auto started = take(store->start_or_join(caller, "k1", download_cancel_prefix, fp));
  // Passing the expected row makes this a renewal of that row instead of a new task. The final
  // `false` forbids renewing a finished one, hence busy.
  auto refused = store->accept(std::move(std::get<0>(started)), caller, artifact(), download_state(DownloadStatus::cancelled),
                               expected_of(row), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::busy);

  // The refused accept consumed the registration, so each further attempt has to start anew.
  started = take(store->start_or_join(caller, "k1", download_cancel_prefix, fp));
  // accept_finished leaves a finished row finished: a state such as paused, which would set it
  // running again, is invalid.
  auto not_finished = store->accept_finished(std::move(std::get<0>(started)), caller, expected_of(row), artifact(),
                                             download_state(DownloadStatus::paused));
  ASSERT_FALSE(not_finished);
  EXPECT_EQ(not_finished.error(), TaskError::invalid_params);

  started = take(store->start_or_join(caller, "k1", download_cancel_prefix, fp));
  auto renewed = store->accept_finished(std::move(std::get<0>(started)), caller, expected_of(row), artifact(),
                                        download_state(DownloadStatus::cancelled));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->revision, row.revision + 1);
  // The renewal recorded the cancel request on the row. A repeat of it finds that row (index 1),
  // and no second task appears.
  auto again = take(store->start_or_join(caller, "k1", download_cancel_prefix, fp));
  ASSERT_EQ(again.index(), 1u);
  EXPECT_EQ(std::get<1>(again).operation_id, row.operation_id);
}

TEST(TaskStoreEvents, WatchersSeeTheirScopeAndLaggardsAreTold) {
  TempDir dir;
  auto store = load_downloads(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  const auto watcher = page.caller(PermissionGroup::download_read);
  // Watching needs the read group. The writing group of `caller` is refused a subscription below,
  // so the two callers are not interchangeable.
  auto refused = store->subscribe(caller);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::not_permitted);
  auto receiver = take(store->subscribe(watcher));
  auto snap = start_and_accept(*store, caller, "k1");
  // Takes the event of the accept, revision 0, out of the queue before the flood below, so it does
  // not count towards the missed ones.
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->visible_to(watcher));
  Page other;
  EXPECT_FALSE(first->visible_to(other.caller(PermissionGroup::download_read, test::scope_of("gta6", "i2"))));

  // 70 events go to a receiver that reads none of them. It holds the newest 64, so 70 - 64 = 6 are
  // lost, revisions 1 to 6. The first read reports the gap, and the next one continues with
  // revision 7.
  for (std::uint64_t r = 1; r <= 70; ++r) {
    snap = std::get<0>(take(store->advance_row(expected_of(snap), download_state(DownloadStatus::downloading, r))));
  }
  auto lagged = receiver.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, async::BroadcastRecvError::Kind::lagged);
  EXPECT_EQ(lagged.error().missed, 6u);
  auto next = receiver.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->snapshot.revision, 7u);
}

// ---- Loading journals ------------------------------------------------------------------

// `renewed`: the text of a "renewed_requests" array, or none.
std::string row_json(std::string key, std::string op, std::string status, std::uint64_t revision,
                     std::optional<std::uint64_t> restart, std::string install = "i1", std::string renewed = "") {
  // The arguments go into the JSON text without escaping, so they must not contain quotes or
  // backslashes. Plain text lets a case hold values that the loader has to reject.
  std::string out = R"({"key":{"scope":{"account":7,"game":"gta6","install":")" + install + R"("},"request_id":")" + key +
                    R"("},"fingerprint":{"artifactId":"a1"},)" +
                    (renewed.empty() ? std::string() : R"("renewed_requests":)" + renewed + ",") +
                    R"("plan":{"game_key":"gta6","artifact_id":"a1","version":"1.0","sha256":"abc"},)" +
                    R"("snapshot":{"operationId":")" + op + R"(","revision":)" + std::to_string(revision) +
                    R"(,"artifactId":"a1","version":"1.0","status":")" + status +
                    R"(","doneBytes":5,"totalBytes":null,"error":null})";
  // Left out entirely when there is none, as in the rows of finished tasks.
  if (restart) out += R"(,"restart_revision":)" + std::to_string(*restart);
  return out + "}";
}

// A "renewed_requests" array of one request in the scope of `install`.
std::string renewed_in(std::string install, std::string key, std::uint64_t account = 7) {
  // One entry is a pair of request key and fingerprint, the same two parts that identify the row
  // itself.
  return R"([[{"scope":{"account":)" + std::to_string(account) + R"(,"game":"gta6","install":")" + install +
         R"("},"request_id":")" + key + R"("},{"artifactId":"a1"}]])";
}

std::string journal(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  return out + "]";
}

// `revision` is not looked at when `quarantined` is set, so those cases carry 0.
struct LoadCase {
  std::string name;
  std::string text;
  bool quarantined;
  std::uint64_t revision;  // of the one row when loaded
};

TEST(TaskStoreLoad, IdentityAndRevisionRules) {
  // A single bad row condemns the whole journal, also when its other rows are good, as with the
  // duplicates. The largest revision is 2^53 - 1, and one more is damage. An unfinished row at 10
  // with restart revision 267 loads as 267, while a restart revision of 9 lies below its own row
  // and is damage.
  const std::vector<LoadCase> cases = {
      {"max revision", journal({row_json("k", "o", "ready", 9007199254740991ULL, std::nullopt)}), false, 9007199254740991ULL},
      {"over max", journal({row_json("k", "o", "ready", 9007199254740992ULL, std::nullopt)}), true, 0},
      {"restart below", journal({row_json("k", "o", "paused", 10, 9)}), true, 0},
      {"restart raises", journal({row_json("k", "o", "paused", 10, 267)}), false, 267},
      {"finished keeps", journal({row_json("k", "o", "failed", 10, std::nullopt)}), false, 10},
      {"duplicate key", journal({row_json("k", "o1", "ready", 1, std::nullopt), row_json("k", "o2", "ready", 1, std::nullopt)}), true, 0},
      {"duplicate id", journal({row_json("k1", "o", "ready", 1, std::nullopt), row_json("k2", "o", "ready", 1, std::nullopt)}), true, 0},
      {"not json", "[{", true, 0},
      {"wrong status", journal({row_json("k", "o", "succeeded", 1, std::nullopt)}), true, 0},
      {"renewal of the same scope", journal({row_json("k", "o", "paused", 10, 267, "i1", renewed_in("i1", "k2"))}), false, 267},
      // A renewal always belongs to its row's scope: one of another scope
      // would let a page of that scope join (and see) this row.
      {"renewal of another install", journal({row_json("k", "o", "paused", 10, 267, "i1", renewed_in("i2", "k2"))}), true, 0},
      {"renewal of another account", journal({row_json("k", "o", "paused", 10, 267, "i1", renewed_in("i1", "k2", 8))}), true, 0},
      {"renewal repeats a row key", journal({row_json("k", "o", "paused", 10, 267, "i1", renewed_in("i1", "k"))}), true, 0},
  };
  // One case at a time, so that a case that fails an assertion still lets
  // the others run.
  const auto check = [](const LoadCase& c) {
    TempDir dir;
    write_bytes(dir / "download-tasks.json", c.text);
    (void)fs::take_pending_rebuilt_records();
    auto store = DownloadStore::load(dir.path(), TaskKind::download);
    // Loading succeeds in the damaged cases too: the download kind sets the journal aside and goes
    // on with an empty store.
    ASSERT_TRUE(store) << c.name;
    auto rows = take((*store)->list_rows());
    const auto copies = fs::list_quarantined_copies(dir / "download-tasks.json");
    ASSERT_TRUE(copies);
    if (c.quarantined) {
      EXPECT_TRUE(rows.empty()) << c.name;
      // Checked before the copy is read: a journal that was loaded instead
      // leaves no copy behind.
      ASSERT_EQ(copies->size(), 1u) << c.name;
      // The copy holds the original bytes, and the next check shows that the journal was moved
      // away, not duplicated.
      EXPECT_EQ(read_bytes(copies->front().path), c.text) << c.name;
      EXPECT_FALSE(stdfs::exists(dir / "download-tasks.json")) << c.name;
    } else {
      ASSERT_EQ(rows.size(), 1u) << c.name;
      EXPECT_EQ(rows[0].snapshot.revision, c.revision) << c.name;
      EXPECT_TRUE(copies->empty()) << c.name;
    }
  };
  for (const auto& c : cases) check(c);
}

// Contrasts two kinds. The managed store refuses to open over a damaged journal, while the
// download store starts empty.
TEST(TaskStoreLoad, StrictKindsRefuseADamagedJournal) {
  TempDir dir;
  write_bytes(dir / "managed-tasks.json", "not json");
  auto managed = open_managed_store(dir.path());
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error(), TaskError::unavailable);
  // Next start: the journal is missing but its copy is there.
  (void)fs::take_pending_rebuilt_records();
  // The first attempt set the journal aside, so the folder now looks almost like a fresh one. The
  // copy has to keep the store closed; otherwise a second start would quietly begin with no tasks.
  managed = open_managed_store(dir.path());
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error(), TaskError::unavailable);
  EXPECT_EQ(fs::take_pending_rebuilt_records(), std::vector<std::string>{"managed-tasks.json"});

  write_bytes(dir / "download-tasks.json.broken-1", "old");
  write_bytes(dir / "download-tasks.json.broken-2", "old");
  auto downloads = DownloadStore::load(dir.path(), TaskKind::download);
  ASSERT_TRUE(downloads);
  EXPECT_TRUE(take((*downloads)->list_rows()).empty());
  // Two old copies without a journal give one report, since the name of the record is reported and
  // not each copy.
  EXPECT_EQ(fs::take_pending_rebuilt_records(), std::vector<std::string>{"download-tasks.json"});
}

// 40 finished rows in i1, 3 in i2 and one paused row make 44. The limit of 32 counts per scope and
// for finished rows alone, so only i1 loses 8, and 36 remain.
TEST(TaskStoreLoad, RetentionKeepsThirtyTwoFinishedRowsPerScope) {
  TempDir dir;
  std::vector<std::string> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(row_json("a" + std::to_string(i), "oa" + std::to_string(i), "ready", 1, std::nullopt));
  for (int i = 0; i < 3; ++i) rows.push_back(row_json("b" + std::to_string(i), "ob" + std::to_string(i), "failed", 1, std::nullopt, "i2"));
  rows.push_back(row_json("c", "oc", "paused", 1, 258));
  write_bytes(dir / "download-tasks.json", journal(rows));
  auto store = load_downloads(dir);
  // Trimming at load is written back once. The second load below finds nothing left to trim and
  // writes nothing.
  EXPECT_EQ(store->journal_writes(), 1u);
  auto listed = take(store->list_rows());
  ASSERT_EQ(listed.size(), 36u);
  // oa0 to oa7 are gone: the rows at the front of the journal, the oldest, are dropped first.
  EXPECT_EQ(listed.front().snapshot.operation_id, "oa8");
  EXPECT_EQ(listed.back().snapshot.operation_id, "oc");
  auto again = DownloadStore::load(dir.path(), TaskKind::download);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->journal_writes(), 0u);
  EXPECT_EQ(take((*again)->list_rows()).size(), 36u);
}

TEST(TaskStoreLoad, LinkOnTheJournalPathFails) {
  TempDir dir;
  stdfs::create_directory(dir / "real");
  // The link leads to a real, empty folder, from which a load would otherwise succeed. Only the
  // link on the way can cause the failure.
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  auto store = DownloadStore::load(dir / "link", TaskKind::download);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), TaskError::failed);
}

TEST(TaskStoreIds, OperationIdsDifferAndHaveTheirForm) {
  const auto a = generate_operation_id();
  const auto b = generate_operation_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("mods-", 0), 0u);
  // One dash belongs to the prefix, so two more divide the rest into three parts.
  EXPECT_EQ(std::count(a.begin(), a.end(), '-'), 3);
  // The argument is a set of characters, not a pattern: it checks that nothing else occurs,
  // whatever the position.
  EXPECT_EQ(a.find_first_not_of("mods-0123456789abcdef"), std::string::npos);
}

// ---- Killed processes -------------------------------------------------------------------

// Runs a fixed sequence of changes; before change `crash_before` the
// process arms a crash point, so it dies inside that change's write.
int run_sequence(const stdfs::path& folder, int crash_before, std::string_view point) {
  auto store = DownloadStore::load(folder, TaskKind::download);
  // Each way to fail has its own exit code, so the parent can tell a failed step from the crash it
  // asked for.
  if (!store) return 3;
  Page page;
  const auto caller = page.caller(PermissionGroup::download);
  int step = 0;
  auto arm = [&] {
    // Steps are counted from 0: the three accepts are 0 to 2, the three updates 3 to 5. The
    // variable is set in the child process, so it does not reach the parent or the next case.
    if (step++ == crash_before) ::setenv("RIDOD_CRASH_AT", std::string(point).c_str(), 1);
  };
  std::vector<DownloadStore::Snap> snaps;
  for (int i = 0; i < 3; ++i) {
    auto started = (*store)->start_or_join(caller, "k" + std::to_string(i), "", download_fingerprint("a1"));
    if (!started || started->index() != 0) return 4;
    // Armed between start and accept, because starting writes no journal and the accept is the
    // step to be killed.
    arm();
    auto accepted = (*store)->accept(std::move(std::get<0>(*started)), caller, artifact(), first_download_state(artifact()));
    if (!accepted) return 5;
    snaps.push_back(*accepted);
  }
  for (auto& snap : snaps) {
    arm();
    // Forced, since the updates follow the accepts without a pause and a throttled one would skip
    // the write that is to be interrupted.
    auto updated = (*store)->update_row(expected_of(snap), download_state(DownloadStatus::ready, 3), true);
    if (!updated) return 6;
  }
  return 0;
}

TEST(TaskStoreCrash, EveryKilledWriteLeavesALoadableJournalOfOneSideOfTheChange) {
  for (const std::string_view point : {fs::crash_durable_after_temp_synced, fs::crash_durable_after_replace,
                                       crash_task_journal_written}) {
    for (int crash = 0; crash < 6; ++crash) {
      TempDir dir;
      const auto exit = ridod::testing::run_in_child([&] { return run_sequence(dir.path(), crash, point); });
      ASSERT_TRUE(exit.exited);
      // This exit code shows that the crash point was reached. A sequence that ran through would
      // return 0 and prove nothing.
      ASSERT_EQ(exit.code, platform::crash_exit_code) << point << " " << crash;
      auto store = DownloadStore::load(dir.path(), TaskKind::download);
      ASSERT_TRUE(store) << point << " " << crash;
      auto rows = take((*store)->list_rows());
      // At the first point the new journal exists only as a temporary file, so the old one still
      // counts. At the other two the replacement has happened, and the change must be there.
      const bool written = point != fs::crash_durable_after_temp_synced;
      // `crash` changes were complete before the killed one. For crash 4 after the replace that
      // makes 5 changes: 3 rows, of which 5 - 3 = 2 are ready. Killed before the replace it is 4
      // changes: 3 rows, 1 ready.
      const int changes = crash + (written ? 1 : 0);
      const std::size_t expected_rows = static_cast<std::size_t>(std::min(changes, 3));
      ASSERT_EQ(rows.size(), expected_rows) << point << " " << crash;
      std::size_t ready = 0;
      for (const auto& row : rows) ready += row.snapshot.state.status == DownloadStatus::ready ? 1 : 0;
      EXPECT_EQ(ready, static_cast<std::size_t>(std::max(changes - 3, 0))) << point << " " << crash;
      // A kill at these points must not leave a journal that the next load takes for damaged.
      EXPECT_TRUE(fs::list_quarantined_copies(dir / "download-tasks.json")->empty());
    }
  }
}

}  // namespace
}  // namespace ridod::blocks
