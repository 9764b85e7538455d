// The language-package job's fetch raced with its cancel and its sign-in,
// against the local HTTPS server and a real pack cache folder.
#include "commands/pack_cache/language_pack_race.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "core/async/oneshot.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::pack_cache {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ServedRequest;
namespace stdfs = std::filesystem;

// A signal the test fires: the job's cancel or the end of its sign-in.
struct TestSignal {
  // Shared so that copies of the signal fire the same sender; the optional is emptied once it has
  // fired.
  std::shared_ptr<std::optional<async::OneshotSender<int>>> sender;
  JobSignal wait;
};
TestSignal make_test_signal() {
  auto [tx, rx] = async::oneshot_channel<int>();
  auto sender = std::make_shared<std::optional<async::OneshotSender<int>>>(std::move(tx));
  auto receiver = std::make_shared<async::OneshotReceiver<int>>(std::move(rx));
  // The closure owns the receiver, so wait can be copied into a race and outlive the TestSignal.
  // The value is thrown away: only the end of the wait counts.
  return {sender, [receiver]() -> asio::awaitable<void> { (void)co_await receiver->recv(); }};
}
// Sending uses the sender up, so it is reset afterwards and a second fire does nothing.
void fire(TestSignal& signal) {
  if (*signal.sender) (void)std::move(**signal.sender).send(1);
  signal.sender->reset();
}

// Looks at the entry itself and does not follow links, so a dangling link counts as present. An
// error from the file system reads as absent.
bool present(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

class LanguagePackRaceTest : public ::testing::Test {
protected:
  LanguagePackRaceTest() {
    server_.handle("/poe/zh.bin", [this](const ServedRequest&) {
      Reply reply{200, {}, content_};
      // The stall begins after 40000 of the 200000 bytes and lasts 20 s, well past the 5 s in
      // which the test wants the race to end. stall_ is read per request, so it must be set before
      // the fetch starts.
      if (stall_) reply.stall_body = std::make_pair(std::uint64_t{40000}, std::chrono::milliseconds(20000));
      return reply;
    });
  }

  // Copies the waits that cancel_ and session_ hold at this moment: a test that wants new signals
  // must replace them before calling this, or it would fire one that the race does not listen to.
  LanguagePackRace race(ResolveLanguagePackage resolve) {
    LanguagePackRace r;
    r.fetch.runtime = &runtime_;
    r.fetch.cache_folder = dir_ / "cache" / "packs";
    r.fetch.destination = dir_ / "job" / "zh.bin";
    r.fetch.game_key = language_job_game_key("job-3");
    r.fetch.resend_delay = 10ms;
    r.fetch.emit = [this](const std::string& event, json::Value) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
    r.resolve = std::move(resolve);
    r.cancelled = cancel_.wait;
    r.session_ended = session_.wait;
    return r;
  }
  static ResolveLanguagePackage resolves_to(std::string url, std::optional<std::string> version) {
    // The coroutine reads url and version from the closure, not from its own frame, so the closure
    // must stay alive until the resolution has ended.
    return [url, version]() -> asio::awaitable<Result<ResolvedLanguagePackage, std::string>> {
      co_return ResolvedLanguagePackage{url, version};
    };
  }
  stdfs::path entry(const std::string& key, const char* suffix) const {
    return dir_ / "cache" / "packs" / (key + suffix);
  }

  testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  testing::TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::string content_ = std::string(200000, 'z');
  bool stall_ = false;
  TestSignal cancel_ = make_test_signal();
  TestSignal session_ = make_test_signal();
  std::mutex mutex_;
  std::vector<std::string> events_;
};

const std::string pack_url = "https://dl.example.test/poe/zh.bin?token=abc";

TEST_F(LanguagePackRaceTest, AFetchThatFinishesFirstIsTheJobsResultWithItsKeyAndEvents) {
  auto outcome = async::block_on(runtime_, race_language_pack_fetch(race(resolves_to(pack_url, "3.25"))));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, LanguagePackRaceEnd::fetched);
  EXPECT_TRUE(outcome->fetched);
  ASSERT_TRUE(outcome->cache_key);
  EXPECT_EQ(*outcome->cache_key, pack_cache_key(pack_url, std::string_view("3.25")));
  EXPECT_EQ(testing::read_bytes(dir_ / "job" / "zh.bin"), content_);
  EXPECT_TRUE(present(entry(*outcome->cache_key, ".bin")));
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(events_.empty());
  for (const auto& event : events_) EXPECT_EQ(event, "poe-l10n-job-3://progress");
}

TEST_F(LanguagePackRaceTest, AResolutionThatFailsEndsTheBranchWithItsText) {
  auto outcome = async::block_on(
      runtime_, race_language_pack_fetch(race([]() -> asio::awaitable<Result<ResolvedLanguagePackage, std::string>> {
        co_return fail(std::string("获取语言包失败"));
      })));
  ASSERT_TRUE(outcome);
  // The end names the branch that finished, not its success: a failed resolution still ends as
  // fetched, with the error inside the result. No address was resolved, so there is no key and no
  // request.
  EXPECT_EQ(outcome->end, LanguagePackRaceEnd::fetched);
  ASSERT_FALSE(outcome->fetched);
  EXPECT_EQ(outcome->fetched.error(), "获取语言包失败");
  EXPECT_FALSE(outcome->cache_key);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LanguagePackRaceTest, ACancelOrAnEndedSignInDropsADownloadWhereItStands) {
  struct Case {
    const char* name;
    bool cancel;  // else the sign-in ends
    LanguagePackRaceEnd end;
  };
  const std::vector<Case> cases = {
      {"cancel", true, LanguagePackRaceEnd::cancelled},
      {"sign-in ended", false, LanguagePackRaceEnd::session_ended},
  };
  stall_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fired signal is spent, so each case needs its own pair.
    cancel_ = make_test_signal();
    session_ = make_test_signal();
    // Only the job folder is emptied. The cache folder carries over, so the second case starts
    // with the .part file of the first.
    stdfs::remove_all(dir_ / "job");
    const auto before = server_.request_count();
    auto running = async::spawn(runtime_, race_language_pack_fetch(race(resolves_to(pack_url, "3.25"))));
    // Waits at most 500 x 10 ms = 5 s for a request beyond those of earlier cases, since firing
    // sooner could end the race before any download.
    for (int i = 0; i < 500 && server_.request_count() == before; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);  // the first bytes are on disk, the rest stalls
    const auto fired = std::chrono::steady_clock::now();
    fire(c.cancel ? cancel_ : session_);
    auto outcome = running.join_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - fired, 5s) << "the stalled download is not waited for";
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->end, c.end);
    // The resolution answered before the signal, so the key is known even though the fetch was
    // dropped.
    ASSERT_TRUE(outcome->cache_key);
    const auto key = *outcome->cache_key;
    // The download file stays for the next fetch; nothing is committed and
    // the job's destination was never written.
    EXPECT_TRUE(present(entry(key, ".part")));
    EXPECT_FALSE(present(entry(key, ".bin")));
    EXPECT_FALSE(present(entry(key, ".json")));
    EXPECT_FALSE(present(dir_ / "job" / "zh.bin"));
  }
}

TEST_F(LanguagePackRaceTest, ACancelBeforeTheResolutionAnsweredKeepsNoKey) {
  auto never = make_test_signal();
  auto outcome_running = async::spawn(
      runtime_, race_language_pack_fetch(race([wait = never.wait]() -> asio::awaitable<Result<ResolvedLanguagePackage, std::string>> {
        co_await wait();
        co_return ResolvedLanguagePackage{pack_url, std::nullopt};
      })));
  std::this_thread::sleep_for(100ms);
  fire(cancel_);
  auto outcome = outcome_running.join_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, LanguagePackRaceEnd::cancelled);
  EXPECT_FALSE(outcome->cache_key);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace ridod::pack_cache
