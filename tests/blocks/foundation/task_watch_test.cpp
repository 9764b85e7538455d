// The shared watch loop of the block pages' task channels, over a real task
// store: every update of the page's scope reaches the page, also one that
// comes at the very instant the loop's tick falls due.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "blocks/foundation/task_support.hpp"
#include "blocks/foundation/task_watch.hpp"
#include "core/async/spawn.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using payload::DownloadStatus;
using ridod::testing::TempDir;
using test::artifact;
using test::download_state;
using test::Page;

// The revisions the page was sent, and a wait for a count of them.
class Delivered {
public:
  bool take(const json::Value& row) {
    const json::Value* revision = row.is_object() ? row.as_object().find("revision") : nullptr;
    const std::optional<std::uint64_t> number =
        revision && revision->kind() == json::Kind::unsigned_int ? std::optional(revision->as_unsigned()) : std::nullopt;
    std::lock_guard lock(mutex_);
    if (!first_at_) first_at_ = std::chrono::steady_clock::now();
    if (number) revisions_.insert(*number);
    changed_.notify_all();
    return true;
  }
  std::chrono::steady_clock::time_point wait_for_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return first_at_.has_value(); });
    return *first_at_;
  }
  // True once every revision from 0 to `last` was sent, within `bound`.
  bool wait_for_all(std::uint64_t last, std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return revisions_.size() == last + 1; });
  }
  std::uint64_t missing(std::uint64_t last) {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    for (std::uint64_t r = 0; r <= last; ++r) count += revisions_.count(r) == 0 ? 1 : 0;
    return count;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> first_at_;
  std::set<std::uint64_t> revisions_;
};

// Updates sent at the instants the loop's ticks fall due (each a few
// microseconds before or after its tick), many times over: none is lost.
TEST(TaskWatchLoop, AnUpdateThatComesAsTheTickFallsDueIsForwarded) {
  TempDir dir;
  auto loaded = DownloadStore::load(dir.path(), TaskKind::download);
  ASSERT_TRUE(loaded);
  auto store = *loaded;
  Page page;
  const auto writer = page.caller(PermissionGroup::download);
  auto started = store->start_or_join(writer, "k1", "", download_fingerprint("a1"));
  ASSERT_TRUE(started && started->index() == 0);
  auto row = store->accept(std::move(std::get<0>(*started)), writer, artifact("a1"), first_download_state(artifact("a1")));
  ASSERT_TRUE(row);
  auto snap = *row;

  async::Runtime runtime(async::Runtime::Options{.io_threads = 2, .blocking_threads = 2});
  Delivered delivered;
  TaskWatchPage watched{page.caller(PermissionGroup::download_read), {},
                        [&delivered](const json::Value& value) { return delivered.take(value); }};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  constexpr auto interval = 1ms;
  auto loop = async::spawn(runtime, run_task_watch(store, std::move(watched), stop, interval, {},
                                                   FirstRows::end_when_undelivered));
  // The loop's ticks are due from the moment it sent the first rows.
  const auto first_tick = delivered.wait_for_first();
  constexpr std::uint64_t updates = 2000;
  for (std::uint64_t k = 1; k <= updates; ++k) {
    const auto offset = std::chrono::microseconds(static_cast<int>(k % 9) * 5 - 20);
    std::this_thread::sleep_until(first_tick + k * interval + offset);
    auto advanced = store->advance_row(expected_of(snap), download_state(DownloadStatus::downloading, k));
    ASSERT_TRUE(advanced);
    if (advanced->index() == 0) {
      snap = std::get<0>(*advanced);
      continue;
    }
    auto updated = store->update_row(expected_of(snap), download_state(DownloadStatus::downloading, k), true);
    ASSERT_TRUE(updated && updated->index() == 0);
    snap = std::get<0>(*updated);
  }
  ASSERT_EQ(snap.revision, updates);
  EXPECT_TRUE(delivered.wait_for_all(updates, 10s)) << delivered.missing(updates) << " of " << updates
                                                    << " updates never reached the page";
  stop->store(true);
  EXPECT_TRUE(loop.join_blocking());
}

}  // namespace
}  // namespace ridod::blocks
