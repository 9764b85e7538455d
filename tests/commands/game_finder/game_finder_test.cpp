// The finder commands, the signed finder rules and the game art against
// the maker's stand-in (the local HTTPS server) and a temporary home.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/game_finder/finder_rules_source.hpp"
#include "commands/game_finder/folder_scan_commands.hpp"
#include "commands/game_finder/game_art.hpp"
#include "commands/game_finder/game_finder_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::game_finder {
namespace {

using namespace std::chrono_literals;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using ridod::testing::maker::Endpoint;
using ridod::testing::maker::Fault;
using ridod::testing::maker::MakerServices;

MakerServices::Options quick_options() {
  MakerServices::Options o;
  // The pause must outlast both figures in the failed-refresh test: the 700 ms limit given to the
  // slow case, so that it times out, and the 3500 ms bound on each case, so that a loader waiting
  // the answer out would be caught.
  o.slow_delay = 4000ms;
  return o;
}

class GameFinderTest : public ::testing::Test {
protected:
  // The members are ready when this body runs, so dir_ already exists. Only the home folder is
  // made; the data folder is left for the code under test.
  GameFinderTest() {
    log_ = &ridod::testing::fresh_log();
    std::filesystem::create_directories(home());
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Builds a machine whose variable lookup knows a single name: HOME gives the temporary home, and
  // any other name gives nothing. Values set in the shell that runs the tests therefore cannot
  // come in through this lookup.
  std::shared_ptr<const discovery::DiscoveryMachine> machine() const {
    const std::string h = home().string();
    // The home path is captured by copy, so the lookup depends on neither the local string nor the
    // fixture.
    return discovery::read_discovery_machine([h](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return h;
      return std::nullopt;
    });
  }

  // Describes a refresh from the local server into data(). Each call in one test names the same
  // data folder, which is how a second loader comes to find the copy that a first one stored.
  FinderRulesRefresh refresh(std::string path = "/finder/v1/finder-rules.json",
                             std::chrono::milliseconds limit = 5000ms) const {
    FinderRulesRefresh r;
    r.local_data_dir = data();
    r.address = "https://" + services_.hosts().download + path;
    r.limit = limit;
    return r;
  }

  // Runs the loader's refresh to its end on the calling thread. The assertion shows that the task
  // finished, not that new rules were accepted: the failing refreshes below pass it too. Being in
  // a helper, a failed ASSERT leaves this function and not the test that called it.
  void run_refresh(FinderRulesLoader& loader) {
    auto done = async::block_on(runtime_, loader.ensure_remote_finder_rules(runtime_));
    ASSERT_TRUE(done.has_value());
  }

  using Bodies = std::map<std::string, shell::DeferredCommandBody, std::less<>>;
  // A body that answers on the calling thread, answering through the
  // call's resolver as the dispatcher does.
  static shell::DeferredCommandBody answering_now(shell::CommandBody body) {
    // The call is handed to the body without a move, because its resolver is still needed once the
    // body has returned its answer.
    return [body = std::move(body)](shell::CommandCall c) { c.resolver.answer(body(c)); };
  }

  // Calls the body of the command `name` as the dispatcher would and waits
  // for its answer.
  std::pair<bool, json::Value> call(const Bodies& bodies, std::string name, json::Value payload) {
    const auto body = bodies.find(name);
    // An unknown name is recorded as a failure and answered with false and null, so the end
    // iterator is never called through.
    if (body == bodies.end()) {
      ADD_FAILURE() << "no body for " << name;
      return {false, json::Value()};
    }
    // The future covers both kinds of body: one that answers before it returns, and one that
    // answers later from a thread of the runtime. The pair keeps the ok flag beside the value, so
    // a rejection can be told from a result.
    std::promise<std::pair<bool, json::Value>> promise;
    auto answered = promise.get_future();
    shell::Resolver resolver([&](bool ok, json::Value v) { promise.set_value({ok, std::move(v)}); });
    // The name can be moved here because the lookup and its failure message, which also use it,
    // come earlier.
    body->second(shell::CommandCall{std::move(name), std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                                    std::move(resolver)});
    if (answered.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, json::Value()};
    }
    return answered.get();
  }

  // The order of these members matters. The overrides and the keys are built from services_, so it
  // must come first. Members are destroyed in reverse, so runtime_ ends while the server, the
  // overrides, the keys and the temporary folder still stand.
  MakerServices services_{quick_options()};
  http::ScopedNetworkOverrides network_{services_.overrides()};
  // Both key texts are the public key of the local server's own signing key, so that what it signs
  // can verify here.
  signed_sources::ScopedSignedSourceKeys keys_{signed_sources::SignedSourceKeyTexts{
      services_.maker_key().public_key_base64(), services_.maker_key().public_key_base64()}};
  TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  log::LogSink* log_ = nullptr;
};

// Follows the identity of the rules through its three values: built_in at the start, remote after
// a good refresh, and cached when a second service starts from the same data folder.
TEST_F(GameFinderTest, SignedRulesAreAcceptedLaidOverTheBuiltInOnesAndCachedForTheNextRun) {
  discovery::FinderService service([this] { return machine(); });
  auto loader = std::make_shared<FinderRulesLoader>(service, refresh());
  // Nothing has been stored in this test's data folder yet, so loading the cached copy leaves the
  // built-in rules in force.
  loader->load_cached();
  EXPECT_EQ(service.rules_in_force().identity, discovery::FinderRulesIdentity::built_in);
  run_refresh(*loader);
  EXPECT_TRUE(loader->refresh_done());
  auto in_force = service.rules_in_force();
  ASSERT_EQ(in_force.identity, discovery::FinderRulesIdentity::remote);
  // A single rule for "pbz" together with the "rule dropped" log line below shows that a bad row
  // costs only itself: the rest of the document is still accepted.
  ASSERT_EQ(in_force.rules->at("pbz").size(), 1u);
  EXPECT_EQ(in_force.rules->at("pbz")[0].label, "Steam 远程版");
  EXPECT_FALSE(in_force.rules->at("lostark").empty());  // the built-in games stay
  EXPECT_NE(log_->tail().find("[finder] rule dropped game=pbz row=2 reason="), std::string::npos);

  // The next run starts from the accepted copy.
  discovery::FinderService next([this] { return machine(); });
  // This loader shares nothing with the first but the data folder, and its refresh is never run,
  // so the rules it puts in force come from disk.
  FinderRulesLoader next_loader(next, refresh());
  next_loader.load_cached();
  EXPECT_EQ(next.rules_in_force().identity, discovery::FinderRulesIdentity::cached);
  EXPECT_EQ(next.rules_in_force().rules->at("pbz")[0].label, "Steam 远程版");
}

TEST_F(GameFinderTest, AFailedRefreshKeepsTheRulesInForceAndSaysWhy) {
  struct Case {
    const char* what;
    Fault fault;
    std::string path;
    const char* reason;
  };
  // A document over the 1 MiB cap, served beside the real one.
  services_.server().handle("/finder/big/finder-rules.json", [](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    // One byte over the cap, and nothing but spaces. Such a body is no rules document either, so
    // the expected "reason=size" shows that the length is what gets reported.
    r.body = std::string(signed_sources::finder_document_cap + 1, ' ');
    return r;
  });
  const Case cases[] = {
      {"unsigned", Fault::bad_signature, "/finder/v1/finder-rules.json", "reason=signature"},
      {"slow", Fault::slow, "/finder/v1/finder-rules.json", "reason=network"},
      {"oversized", Fault::none, "/finder/big/finder-rules.json", "reason=size"},
      {"missing", Fault::none, "/finder/none/finder-rules.json", "reason=http404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is searched for this case's reason further down, so lines from the case before must
    // not be there. A fault left set would likewise reach into the next case.
    log::clear_log_tail(*log_);
    services_.clear_faults();
    if (c.fault != Fault::none) {
      ASSERT_TRUE(services_.set_fault(Endpoint::finder_rules, c.fault));
    }
    // A new service for each case starts from the built-in rules. No refresh here succeeds, so no
    // case leaves a cached copy behind for the next.
    discovery::FinderService service([this] { return machine(); });
    // The slow answer's limit is shorter than the stand-in's pause (4 s);
    // the other answers get room for a loaded machine, so their own reason
    // shows rather than a time-out.
    FinderRulesLoader loader(service, refresh(c.path, c.fault == Fault::slow ? 700ms : 3000ms));
    const auto started = std::chrono::steady_clock::now();
    run_refresh(loader);
    // The bound leaves 500 ms above the longest limit, 3000 ms, and stays under the server's 4000
    // ms pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
    // Done means that the attempt is over, whether or not it brought rules. Code that waits for
    // the refresh is thus released by a failure as well.
    EXPECT_TRUE(loader.refresh_done());
    EXPECT_EQ(service.rules_in_force().identity, discovery::FinderRulesIdentity::built_in);
    const std::string tail = log_->tail();
    EXPECT_NE(tail.find("[manifests] kind=finder channel=production action=usingBundled " + std::string(c.reason)),
              std::string::npos)
        << tail;
  }
  services_.clear_faults();
}

// A rules refresh that fails once a cached copy is in force keeps that
// copy, and says so.
TEST_F(GameFinderTest, AFailedRefreshAfterTheCachedCopyKeepsItAndSaysSo) {
  {
    // The inner scope ends the first service and loader before the second pair is made, so the
    // stored copy is what links the two.
    discovery::FinderService first([this] { return machine(); });
    FinderRulesLoader loader(first, refresh());
    run_refresh(loader);
    // Without this check a first refresh that failed would leave no copy, and the rest of the test
    // would fail for a misleading reason.
    ASSERT_EQ(first.rules_in_force().identity, discovery::FinderRulesIdentity::remote);
  }
  log::clear_log_tail(*log_);
  ASSERT_TRUE(services_.set_fault(Endpoint::finder_rules, Fault::bad_signature));
  discovery::FinderService service([this] { return machine(); });
  FinderRulesLoader loader(service, refresh());
  // The cached copy has to be in force before the refresh fails. With the built-in rules still in
  // force, the log would say usingBundled, as in the test above, in place of usingCache.
  loader.load_cached();
  run_refresh(loader);
  services_.clear_faults();
  EXPECT_EQ(service.rules_in_force().identity, discovery::FinderRulesIdentity::cached);
  EXPECT_EQ(service.rules_in_force().rules->at("pbz")[0].label, "Steam 远程版");
  const std::string tail = log_->tail();
  EXPECT_NE(tail.find("[manifests] kind=finder channel=production action=usingCache reason=signature"),
            std::string::npos)
      << tail;
}

// The signature's trusted comment must name the rules file, once: another
// name, none, or a second name refuses the document, however sound its
// signature.
TEST_F(GameFinderTest, OnlyASignatureNamingTheRulesFileOnceVerifies) {
  const std::string raw = ridod::testing::make_finder_rules_text(7);
  // An empty refusal means that the document must verify; otherwise it holds the exact error
  // expected.
  struct Case {
    const char* trusted_comment;
    std::optional<signed_sources::SignedSourceErrorKind> refusal;
  };
  // The fields of a trusted comment are parted by tabs, and other fields such as the timestamp may
  // stand beside the name or be absent. The name is compared with its case, so "Finder-Rules.json"
  // is refused, and giving the right name twice is refused as well.
  const Case cases[] = {
      {"timestamp:1760000000\tfile:finder-rules.json", std::nullopt},
      {"file:finder-rules.json", std::nullopt},
      {"timestamp:1760000000\tfile:tools.json", signed_sources::SignedSourceErrorKind::file_name},
      {"timestamp:1760000000", signed_sources::SignedSourceErrorKind::file_name},
      {"file:finder-rules.json\tfile:finder-rules.json", signed_sources::SignedSourceErrorKind::file_name},
      {"timestamp:1760000000\tfile:Finder-Rules.json", signed_sources::SignedSourceErrorKind::file_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted_comment);
    // Each comment is signed afresh with the real test key over the same text, so the signature
    // itself is sound in every row and the outcome hangs on the comment alone.
    const signed_sources::Signed pair{raw, services_.maker_key().sign(raw, c.trusted_comment)};
    const auto verified =
        verify_signed_finder_rules(signed_sources::finder_rules_keys(), finder_rules_file_name, pair);
    if (!c.refusal) {
      ASSERT_TRUE(verified);
      // The 7 is the number given to make_finder_rules_text above, so it shows that the verified
      // document was also parsed.
      EXPECT_EQ(verified->seq, 7u);
      EXPECT_EQ(verified->rules.at("pbz")[0].label, "Steam 远程版");
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.refusal);
    }
  }
}

TEST_F(GameFinderTest, FinderCommandsThroughTheirBodies) {
  // A Steam library in the home with the remote rules' app.
  const auto steam = home() / ".local" / "share" / "Steam";
  // The app id stands in the manifest's file name and the folder name in its "installdir".
  // Together they lead to steamapps/common/PBZ, created on the next line, and the same id returns
  // in the launch address expected below.
  write_bytes(steam / "steamapps" / "appmanifest_4115450.acf", "\"AppState\" { \"installdir\" \"PBZ\" }");
  std::filesystem::create_directories(steam / "steamapps" / "common" / "PBZ");
  discovery::FinderService service([this] { return machine(); });
  auto loader = std::make_shared<FinderRulesLoader>(service, refresh());
  const LoaderSource loaded = [loader] { return loader; };
  const Bodies bodies = {
      {"find_game_installs",
       [&](shell::CommandCall c) { answer_find_game_installs(std::move(c), runtime_, service, loaded); }},
      {"find_game_leads",
       [&](shell::CommandCall c) { answer_find_game_leads(std::move(c), runtime_, service, loaded); }},
  };

  // This call must come before the "pbz" one. That finding completes the refresh, after which
  // refresh_done() could no longer show that "gta6" did not wait.
  auto gta6 = call(bodies, "find_game_installs", json::Object{{"gameKey", "gta6"}});
  EXPECT_TRUE(gta6.first);
  EXPECT_EQ(gta6.second, json::Value(json::Array{}));
  EXPECT_FALSE(loader->refresh_done());  // "gta6" waits for nothing

  auto pbz = call(bodies, "find_game_installs", json::Object{{"gameKey", "pbz"}});
  ASSERT_TRUE(pbz.first) << json::to_text(pbz.second);
  // The test never runs the refresh itself: asking for "pbz" sets it off, and the answer comes
  // after it has ended. The remote label in "basis" below confirms that the fetched rules were the
  // ones used.
  EXPECT_TRUE(loader->refresh_done());
  ASSERT_TRUE(pbz.second.is_array());
  ASSERT_EQ(pbz.second.as_array().size(), 1u);
  const auto& install = pbz.second.as_array()[0].as_object();
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(*install.find("path"),
            json::Value(std::filesystem::canonical(steam / "steamapps" / "common" / "PBZ").string()));
  EXPECT_EQ(*install.find("regionHint"), json::Value(json::Object{{"key", "steam"}, {"basis", "Steam 远程版"}}));
  EXPECT_EQ(*install.find("launch"), json::Value(json::Object{{"kind", "url"}, {"url", "steam://rungameid/4115450"}}));

  // An unknown game is no error: it answers with an empty list. A call without "gameKey", further
  // down, is rejected with a text that names the missing argument.
  auto leads = call(bodies, "find_game_leads", json::Object{{"gameKey", "nosuchgame"}});
  EXPECT_TRUE(leads.first);
  EXPECT_EQ(leads.second, json::Value(json::Array{}));

  auto missing = call(bodies, "find_game_installs", json::Object{});
  EXPECT_FALSE(missing.first);
  ASSERT_TRUE(missing.second.is_string());
  EXPECT_NE(missing.second.as_string().find("gameKey"), std::string::npos);
}

// The page asks for every game's installs at once; they share the
// service's one environment, which the first finding builds. Here that
// build is held up (its machine read waits for the test): the findings
// asked meanwhile wait for their turn without a blocking thread of their
// own, and once their wait for the turn has lasted its two seconds they go
// ahead on the pool beside it; every one answers once the build is let go.
TEST_F(GameFinderTest, FindingsTakeTurnsOnThePoolAndAHeldUpTurnLetsTheOthersGoAhead) {
  // Counts the machine reads, which may come from several threads at once. The first one blocks
  // until release is set, and a later one would pass straight through.
  std::atomic<int> reads{0};
  const auto release = std::make_shared<std::promise<void>>();
  // The future is shared so that the lambda holding it can be copied; a plain std::future would
  // make it move-only.
  discovery::FinderService service([this, &reads, released = release->get_future().share()] {
    if (reads.fetch_add(1) == 0) released.wait();
    return machine();
  });
  // A runtime of its own, so the count of blocking threads starts from nothing and the pool has
  // room for the other findings beside the held one. It is declared after the service and so ends
  // before it.
  async::Runtime runtime{async::Runtime::Options{2, async::Runtime::most_blocking_threads}};
  // The held build is let go however the test ends, before the runtime
  // waits for its threads.
  struct LetGo {
    std::shared_ptr<std::promise<void>> promise;
    std::once_flag once;
    void now() {
      // now() runs in the test and again in the destructor. Setting a promise twice throws, and a
      // throw out of a destructor would end the program, hence the once_flag.
      std::call_once(once, [this] { promise->set_value(); });
    }
    ~LetGo() { now(); }
  } let_go{release, {}};
  // With a null loader there is no rules refresh to wait for, which leaves the turn and the held
  // build as the delays under test.
  const LoaderSource no_loader = [] { return std::shared_ptr<FinderRulesLoader>(); };
  struct Asked {
    std::string what;
    std::future<std::pair<bool, json::Value>> answer;
  };
  std::vector<Asked> asked;
  // Starts a finding and returns at once, where call() would wait for the answer. The promise is
  // shared with the resolver because the answer arrives long after this lambda has returned.
  auto ask = [&](const char* name, const char* game) {
    auto promise = std::make_shared<std::promise<std::pair<bool, json::Value>>>();
    asked.push_back({std::string(name) + " " + game, promise->get_future()});
    answer_find_game_installs(
        shell::CommandCall{name, json::Value(json::Object{{"gameKey", json::Value(game)}}),
                           shell::CallerInfo{"main", "ridod://localhost"},
                           shell::Resolver([promise](bool ok, json::Value v) { promise->set_value({ok, std::move(v)}); })},
        runtime, service, no_loader);
  };
  auto eventually = [](auto condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // The condition is tested once more after the loop, so one that comes true just at the
    // deadline still counts.
    return condition();
  };

  ask("find_game_installs", "pbz");
  // The first finding must be inside the held build before the others are asked; otherwise one of
  // them could take the turn and the thread count below would mean something else.
  ASSERT_TRUE(eventually([&] { return reads.load() == 1; }, 10s)) << "the first finding builds the environment";
  // Four more games that have rules of their own, so each reads the
  // environment.
  for (const auto& [game, rules] : *discovery::built_in_finder_rules()) {
    // Five is the "pbz" finding plus four more. The assertion after the loop fails if the built-in
    // table holds too few games with rules to reach that.
    if (asked.size() == 5) break;
    if (game != "gta6" && game != "pbz" && !rules.empty()) ask("find_game_installs", game.c_str());
  }
  ASSERT_EQ(asked.size(), 5u);
  // Long enough for the four to start running, yet far below their two-second wait for the turn,
  // so the single blocking thread counted next is the one in the held build.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runtime.blocking_threads_started(), 1u) << "the findings asked meanwhile wait for their turn";
  // A wait of 0 ms merely looks at the future: none of the five may have answered yet.
  for (auto& one : asked) EXPECT_EQ(one.answer.wait_for(0ms), std::future_status::timeout) << one.what;

  EXPECT_TRUE(eventually([&] { return runtime.blocking_threads_started() > 1; }, 10s))
      << "past their wait for the turn they went ahead beside the held one";
  // Going ahead gives the others threads but no environment, so they still have no answer while
  // the build is held.
  for (auto& one : asked) EXPECT_EQ(one.answer.wait_for(0ms), std::future_status::timeout) << one.what;
  let_go.now();
  for (auto& one : asked) {
    SCOPED_TRACE(one.what);
    ASSERT_EQ(one.answer.wait_for(20s), std::future_status::ready);
    const auto [ok, value] = one.answer.get();
    EXPECT_TRUE(ok) << json::to_text(value);
    EXPECT_TRUE(value.is_array()) << json::to_text(value);
  }
  // Even the findings that ran beside the held turn used the environment it was building and did
  // not make one each.
  EXPECT_EQ(service.environments_built(), 1u) << "one environment served every finding";
}

class GameArtTest : public GameFinderTest {
protected:
  // These tests use a service without the machine() source of the base, so the temporary home is
  // supplied through the process's own variables. The base class is constructed first, so home()
  // can already be called here.
  GameArtTest()
      : home_env_("HOME", home().c_str()),
        config_env_("XDG_CONFIG_HOME", nullptr),
        data_env_("XDG_DATA_HOME", nullptr),
        prefix_env_("WINEPREFIX", nullptr) {}

  // Unwraps two layers: whether the task finished, and whether it succeeded. A failure gives the
  // text "<failed>", because null is a real answer meaning that there is no picture.
  json::Value art(std::string_view game) {
    auto answer = async::block_on(runtime_, game_art(runtime_, service_, ArtServices{}, std::string(game)));
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer && answer->has_value());
    return answer && *answer ? **answer : json::Value("<failed>");
  }
  std::filesystem::path cache_file(std::string_view id) const {
    return home() / ".config" / "com.ridod.tidewell" / "cache" / "art" / (std::string(id) + "-header.jpg");
  }

  // The variables are declared before service_, so it is constructed after they are set and
  // destroyed before the ScopedEnv objects are.
  ridod::testing::ScopedEnv home_env_, config_env_, data_env_, prefix_env_;
  discovery::FinderService service_;
};

TEST_F(GameArtTest, LocalCacheThenTheStoreThenNothing) {
  // pbz: the local Steam library cache has it; nothing is asked.
  const auto cache = home() / ".local" / "share" / "Steam" / "appcache" / "librarycache";
  // The bytes are wrapped as they are, without being checked as a picture: "abc" becomes "YWJj" in
  // base64.
  write_bytes(cache / "4115450" / "library_header.jpg", "abc");
  EXPECT_EQ(art("pbz"), json::Value("data:image/jpeg;base64,YWJj"));
  // lostark: the image service.
  EXPECT_EQ(art("lostark"), json::Value(encode_jpeg_data_url(services_.store_art_jpeg())));
  // A picture fetched from the service is also kept on disk, byte for byte, under the game's Steam
  // app id.
  EXPECT_EQ(ridod::testing::read_bytes(cache_file("1599340")), services_.store_art_jpeg());
  // throneAndLiberty: 404 there, then appdetails names a PNG on a
  // subdomain of the image domain; answered as image/jpeg all the same.
  EXPECT_EQ(art("throneAndLiberty"), json::Value(encode_jpeg_data_url(services_.store_art_png())));
  // poe1: the image service answers HTML and appdetails says failure.
  EXPECT_EQ(art("poe1"), json::Value());
  // poe2: the picture is over the cap.
  EXPECT_EQ(art("poe2"), json::Value());
  // The refused picture must not be stored, or a later call would answer it from the cache.
  EXPECT_FALSE(std::filesystem::exists(cache_file("2694490")));
  // A game without Steam rules asks nothing.
  const auto before = services_.requests().size();
  EXPECT_EQ(art("nosuchgame"), json::Value());
  // An unchanged request count proves that the null came without asking the server, unlike the
  // nulls for "poe1" and "poe2" above.
  EXPECT_EQ(services_.requests().size(), before);
}

TEST_F(GameArtTest, AFreshCacheFileIsAnsweredWithoutAskingAndAStaleOneWhenAskingFails) {
  write_bytes(cache_file("238960"), "cached");
  const auto before = services_.requests().size();
  EXPECT_EQ(art("poe1"), json::Value(encode_jpeg_data_url("cached")));
  EXPECT_EQ(services_.requests().size(), before);
  // Moves the file's time 31 days back, past the age at which a cached picture stops being fresh.
  // The service has no usable picture for "poe1", so asking fails and the old file is answered
  // after all.
  std::filesystem::last_write_time(cache_file("238960"), std::filesystem::file_time_type::clock::now() - 31 * 24h);
  EXPECT_EQ(art("poe1"), json::Value(encode_jpeg_data_url("cached")));
  // The higher count shows that the service was asked first. Without it, a stale file wrongly
  // taken as fresh would pass unnoticed.
  EXPECT_GT(services_.requests().size(), before);
}

TEST_F(GameArtTest, HeroArtIsLocalOnlyAndCapped) {
  const auto cache = home() / ".local" / "share" / "Steam" / "appcache" / "librarycache";
  auto hero = [&](std::string_view game) {
    auto answer = async::block_on(runtime_, game_hero_local(runtime_, service_, std::string(game)));
    EXPECT_TRUE(answer && answer->has_value());
    return answer && *answer ? **answer : json::Value("<failed>");
  };
  const auto none = hero("lostark");
  EXPECT_EQ(none, json::Value());
  // Here the id is part of the file name, while the header picture in the earlier test lay in a
  // folder named by the id. The null answered before this write is not remembered: the next call
  // finds the file.
  write_bytes(cache / "1599340_library_hero.jpg", "hero");
  const auto found = hero("lostark");
  EXPECT_EQ(found, json::Value(encode_jpeg_data_url("hero")));
  // The answers as the game page's hero reads them.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("game_hero_local")
                  .answer("found", found)
                  .answer("none", none)
                  .matches_checked_in());
  // The cap is inclusive: exactly local_hero_art_cap bytes are answered, and one byte more gives
  // null. An empty file counts as no picture too.
  write_bytes(cache / "1599340_library_hero.jpg", std::string(local_hero_art_cap, 'h'));
  EXPECT_TRUE(hero("lostark").is_string());
  write_bytes(cache / "1599340_library_hero.jpg", std::string(local_hero_art_cap + 1, 'h'));
  EXPECT_EQ(hero("lostark"), json::Value());
  write_bytes(cache / "1599340_library_hero.jpg", "");
  EXPECT_EQ(hero("lostark"), json::Value());
}

// The store's answer is read in the charset its Content-Type names, unless
// a byte-order mark says otherwise; without a charset, or with one that
// cannot be converted, it is UTF-8.
TEST(GameArtForms, TheStoreBodyIsReadInItsNamedCharset) {
  const std::string json = R"({"7":{"success":true,"data":{"header_image":"https://steamstatic.com/h.jpg"}}})";
  std::string utf16;
  // Writes big-endian UTF-16 by putting a zero byte before each character, so '{' becomes 00 7B.
  // This holds for ASCII text, which the JSON is. No byte-order mark is added, so the charset name
  // has to decide.
  for (char c : json) utf16 += std::string{'\0', c};
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  // The byte E9 is é in windows-1252 and ISO-8859-1, hence C3 A9 in UTF-8. Read as UTF-8 it is
  // broken and turns into the replacement character, EF BF BD. A byte-order mark is dropped from
  // the result. Its literal is split before "caf" because c, a and f are hex digits and would be
  // swallowed by the \xBF escape.
  const Case cases[] = {
      {"UTF-16 by its charset", utf16, "application/json; charset=UTF-16BE", json},
      {"windows-1252 by its charset", "caf\xE9", "text/plain;charset=windows-1252", "caf\xC3\xA9"},
      {"a quoted charset in any case", "caf\xE9", "text/plain; Charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"no charset is UTF-8", "caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
      {"no Content-Type is UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"a mark decides over the charset", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=windows-1252", "caf\xC3\xA9"},
      {"an unknown charset is UTF-8", "caf\xC3\xA9", "text/plain; charset=x-no-such-set", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an answer without a Content-Type header, which differs from a
    // header that names no charset.
    EXPECT_EQ(decode_store_body(c.body, c.content_type ? &*c.content_type : nullptr), c.text);
  }
  // Joins the two steps: the UTF-16 body must be decoded before the JSON parser can find the
  // address in it.
  EXPECT_EQ(parse_appdetails_header_image(decode_store_body(utf16, &*cases[0].content_type), "7", "steamstatic.com"),
            std::optional<std::string>("https://steamstatic.com/h.jpg"));
}

TEST(GameArtForms, DataUrlsAppdetailsAndFreshness) {
  // One, two and three bytes cover the three base64 endings: two padding signs, one, and none.
  EXPECT_EQ(encode_jpeg_data_url("a"), "data:image/jpeg;base64,YQ==");
  EXPECT_EQ(encode_jpeg_data_url("ab"), "data:image/jpeg;base64,YWI=");
  EXPECT_EQ(encode_jpeg_data_url("abc"), "data:image/jpeg;base64,YWJj");
  const std::string domain = "steamstatic.com";
  // The entry is found by its key "7" or by a numeric steam_appid of 7; the text "7" there does
  // not count, nor does a success that is not a true boolean. The address must be https, without a
  // port, on the domain or a subdomain of it. The host is matched in any case but returned as
  // written, and "evilsteamstatic.com" fails because no dot precedes the domain.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"7":{"success":true,"data":{"header_image":"https://steamstatic.com/h.jpg"}}})",
       "https://steamstatic.com/h.jpg"},
      {R"({"x":{"success":true,"data":{"steam_appid":7,"header_image":"https://a.STEAMSTATIC.com?x"}}})",
       "https://a.STEAMSTATIC.com?x"},
      {R"({"x":{"success":true,"data":{"steam_appid":"7","header_image":"https://a.steamstatic.com/"}}})",
       std::nullopt},
      {R"({"7":{"success":"true","data":{"header_image":"https://steamstatic.com/h.jpg"}}})", std::nullopt},
      {R"({"7":{"success":true,"data":{"header_image":"https://evilsteamstatic.com/h.jpg"}}})", std::nullopt},
      {R"({"7":{"success":true,"data":{"header_image":"https://a.steamstatic.com:443/h.jpg"}}})", std::nullopt},
      {R"({"7":{"success":true,"data":{"header_image":"http://steamstatic.com/h.jpg"}}})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [body, address] : cases) {
    EXPECT_EQ(parse_appdetails_header_image(body, "7", domain), address) << body;
  }
  TempDir dir;
  const auto file = dir / "a-header.jpg";
  write_bytes(file, "x");
  const auto now = std::chrono::system_clock::now();
  // The file's time is set from the file clock while freshness is judged against a system_clock
  // time, so the function has to bring the two together. With 29 days fresh and 31 stale, the
  // limit lies between them.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 29 * 24h);
  EXPECT_TRUE(art_cache_is_fresh(file, now));
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 31 * 24h);
  EXPECT_FALSE(art_cache_is_fresh(file, now));
  // A missing file is simply not fresh, so callers need no separate check that it exists.
  EXPECT_FALSE(art_cache_is_fresh(dir / "missing.jpg", now));
}

}  // namespace
}  // namespace ridod::game_finder

#include "commands/game_finder/local_facts.hpp"

namespace ridod::game_finder {
namespace {

TEST(LocalFacts, ManifestNumbers) {
  // "LastPlayed" appears twice on purpose: the first value wins. The keys A, B, C, E and F each
  // hold a text that is not a whole 64-bit number: trailing letters, a value above
  // 9223372036854775807, a sign without digits, nothing, and two signs.
  const std::string manifest =
      "\"AppState\" { \"SizeOnDisk\" \" +123 \" \"LastPlayed\" \"1700000000\" \"LastPlayed\" \"5\" \"A\" \"12abc\" "
      "\"B\" \"99999999999999999999\" \"C\" \"-\" \"D\" \"-7\" \"E\" \"\" \"F\" \"+-1\" }";
  // The key is matched in any case, and spaces and a leading plus are allowed around the digits,
  // so " +123 " reads as 123.
  EXPECT_EQ(parse_app_manifest_i64(manifest, "sizeondisk"), 123);
  EXPECT_EQ(parse_app_manifest_i64(manifest, "LastPlayed"), 1700000000);
  EXPECT_EQ(parse_app_manifest_i64(manifest, "D"), -7);
  for (const char* key : {"A", "B", "C", "E", "F", "missing"}) {
    EXPECT_FALSE(parse_app_manifest_i64(manifest, key).has_value()) << key;
  }
  // Facts that are unknown are written as null and not left out, so a reader always finds the
  // three fields.
  EXPECT_EQ(json::to_text(write_install_size_value({})), R"({"lastPlayed":null,"sizeBytes":null,"source":null})");
}

TEST(LocalFacts, SizeWalkSkipsLinksAndStopsAtTheLimit) {
  TempDir dir;
  const auto root = dir / "game";
  write_bytes(root / "a.bin", std::string(10, 'a'));
  write_bytes(root / "sub" / "b.bin", std::string(5, 'b'));
  std::filesystem::create_directories(root / "empty");
  write_bytes(dir / "big" / "huge.bin", std::string(1000, 'x'));
  // The link leads to a folder with 1000 bytes outside the root. Following it would give 1015
  // where 15 is expected, 10 from a.bin and 5 from b.bin.
  std::filesystem::create_directory_symlink(dir / "big", root / "link");
  EXPECT_EQ(measure_dir_size(root, install_size_entry_limit), 15u);
  EXPECT_EQ(measure_dir_size(root / "empty", install_size_entry_limit), 0u);
  // A root that is a file gives no value, while an empty folder gives a true 0.
  EXPECT_FALSE(measure_dir_size(root / "a.bin", install_size_entry_limit).has_value());
  // Entries: a.bin, sub, empty, link, sub/b.bin = 5.
  EXPECT_EQ(measure_dir_size(root, 5), 15u);
  // With the limit one below the five entries there is no answer at all, and not a partial sum
  // that could be taken for the real size.
  EXPECT_FALSE(measure_dir_size(root, 4).has_value());
}

TEST_F(GameFinderTest, LocalFactsCommands) {
  const auto steam = home() / ".local" / "share" / "Steam";
  // "SizeOnDisk" is "0" here, and the facts below report the size as null: a zero is taken as
  // unknown and not as an empty game.
  write_bytes(steam / "steamapps" / "appmanifest_1599340.acf",
              "\"AppState\" { \"installdir\" \"LOST ARK\" \"SizeOnDisk\" \"0\" \"LastPlayed\" \"1700000000\" }");
  const auto game = steam / "steamapps" / "common" / "LOST ARK";
  write_bytes(game / "x.bin", "1234");
  discovery::FinderService service([this] { return machine(); });
  const Bodies bodies = {
      {"file_exists", answer_file_exists},
      {"dir_exists", answer_dir_exists},
      {"measure_install_size", [&](shell::CommandCall c) { answer_measure_install_size(std::move(c), runtime_); }},
      {"game_local_facts", [&](shell::CommandCall c) { answer_game_local_facts(std::move(c), runtime_, service); }},
      {"game_header_description", answering_now(answer_game_header_description)},
  };
  EXPECT_EQ(call(bodies, "file_exists", json::Object{{"path", (game / "x.bin").string()}}).second, json::Value(true));
  EXPECT_EQ(call(bodies, "file_exists", json::Object{{"path", game.string()}}).second, json::Value(false));
  // An empty path is answered with false and not rejected. The two checks also keep files and
  // folders apart: each says false for the other kind.
  EXPECT_EQ(call(bodies, "file_exists", json::Object{{"path", ""}}).second, json::Value(false));
  EXPECT_EQ(call(bodies, "dir_exists", json::Object{{"installPath", game.string()}}).second, json::Value(true));
  EXPECT_EQ(call(bodies, "dir_exists", json::Object{{"installPath", (game / "x.bin").string()}}).second,
            json::Value(false));
  EXPECT_EQ(call(bodies, "measure_install_size", json::Object{{"installPath", game.string()}}).second,
            json::Value(4u));
  EXPECT_EQ(call(bodies, "measure_install_size", json::Object{{"installPath", "/nonexistent/x"}}).second,
            json::Value());
  const auto facts =
      call(bodies, "game_local_facts", json::Object{{"gameKey", "lostark"}, {"installPath", game.string()}});
  EXPECT_EQ(json::to_text(facts.second), R"({"lastPlayed":1700000000,"sizeBytes":null,"source":"steam"})");
  // The same folder asked for under another game finds no facts, so the manifest must belong to
  // the game asked about and not merely to the folder.
  const auto none =
      call(bodies, "game_local_facts", json::Object{{"gameKey", "aion2"}, {"installPath", game.string()}});
  EXPECT_EQ(json::to_text(none.second), R"({"lastPlayed":null,"sizeBytes":null,"source":null})");
  EXPECT_EQ(call(bodies, "game_header_description", json::Object{{"gameKey", "x"}}).second, json::Value());
  EXPECT_FALSE(call(bodies, "dir_exists", json::Object{}).first);
}

// The blocking step of a finding or of the local facts that fails (the
// machine cannot be read) rejects with the command's own prefix and the
// failure's text.
TEST_F(GameFinderTest, AFailedBlockingStepRejectsWithTheCommandsPrefix) {
  // The service reads the machine inside the blocking step, so this throw happens there. Each
  // command has to turn it into a rejection; if it were lost, call() would wait its 20 seconds and
  // report no answer.
  discovery::FinderService service(
      []() -> std::shared_ptr<const discovery::DiscoveryMachine> { throw std::runtime_error("the machine went away"); });
  const LoaderSource no_loader = [] { return std::shared_ptr<FinderRulesLoader>(); };
  const Bodies bodies = {
      {"find_game_installs",
       [&](shell::CommandCall c) { answer_find_game_installs(std::move(c), runtime_, service, no_loader); }},
      {"find_game_leads",
       [&](shell::CommandCall c) { answer_find_game_leads(std::move(c), runtime_, service, no_loader); }},
      {"game_local_facts", [&](shell::CommandCall c) { answer_game_local_facts(std::move(c), runtime_, service); }},
  };
  const std::string folder = (home() / "games" / "LOST ARK").string();
  // The two finding commands share one prefix, saying that looking for the game folder failed; the
  // facts command has its own, saying that reading this machine's information failed. The
  // exception's text must follow the prefix unchanged.
  const std::tuple<const char*, json::Object, const char*> rows[] = {
      {"find_game_installs", json::Object{{"gameKey", "pbz"}}, "查找游戏目录失败: the machine went away"},
      {"find_game_leads", json::Object{{"gameKey", "lostark"}}, "查找游戏目录失败: the machine went away"},
      {"game_local_facts", json::Object{{"gameKey", "lostark"}, {"installPath", folder}},
       "读取本机信息失败: the machine went away"},
  };
  for (const auto& [name, arguments, text] : rows) {
    SCOPED_TRACE(name);
    const auto answer = call(bodies, name, arguments);
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second, json::Value(text));
  }
}

TEST_F(GameFinderTest, FolderScanCommandsThroughTheirBodies) {
  const auto drive = dir_.path() / "drive";
  const auto game = drive / "Games" / "GTA6";
  write_bytes(game / "game_scarlett_master.exe", "MZ");
  write_bytes(game / "shaders.rpf", "RPF");
  game_folder::FolderScanRegistry registry;
  // Each call gets a new environment, but all of them point to the one registry, which is how a
  // cancel reaches a scan asked for by another command. The single listed drive is the temporary
  // folder and no processes are listed, so the machine's real ones do not enter the result.
  ScanEnvironmentSource source = [&registry, drive] {
    game_folder::ScanEnvironment env;
    env.registry = &registry;
    env.machine.list_drives = [drive] { return std::vector<game_folder::ScanDrive>{{"D", drive, std::nullopt}}; };
    env.machine.list_processes = [](const std::vector<std::string>&) {
      return Result<std::vector<discovery::RunningProcess>, IoError>(std::vector<discovery::RunningProcess>{});
    };
    return env;
  };
  const Bodies bodies = {
      {"find_legacy_game_folder",
       [&](shell::CommandCall c) { answer_find_legacy_game_folder(std::move(c), runtime_, source); }},
      {"cancel_game_folder_scan",
       answering_now([&](const shell::CommandCall& c) { return answer_cancel_game_folder_scan(c, source); })},
  };
  struct Case {
    std::string command;
    json::Value payload;
    bool ok;
    std::string answer;
  };
  // The folder is pasted into the JSON text without escaping, so this comparison relies on a
  // temporary path without quotes or backslashes.
  const std::string found =
      R"({"folders":[{"confirm":false,"directory":")" + game.string() + R"(","versionId":"pc"}],"timedOut":false})";
  // The order of the rows matters. "early" is cancelled before any scan has that id, and the scan
  // asked for next under it must answer "cancelled", so the registry remembers the id. An id of 65
  // characters is refused by the scan, yet cancelling it quietly answers null.
  const Case cases[] = {
      {"find_legacy_game_folder", json::Object{{"gameKey", "pbz"}, {"scanId", "a"}}, false, R"("unsupported game")"},
      {"find_legacy_game_folder", json::Object{{"gameKey", "gta6"}, {"scanId", "bad_id"}}, false,
       R"("invalid scan id")"},
      {"find_legacy_game_folder", json::Object{{"gameKey", "gta6"}, {"scanId", "ok-1"}}, true, found},
      {"cancel_game_folder_scan", json::Object{{"scanId", "early"}}, true, "null"},
      {"find_legacy_game_folder", json::Object{{"gameKey", "gta6"}, {"scanId", "early"}}, false, R"("cancelled")"},
      {"cancel_game_folder_scan", json::Object{{"scanId", std::string(65, 'a')}}, true, "null"},
      {"find_legacy_game_folder", json::Object{{"gameKey", "gta6"}, {"scanId", std::string(65, 'a')}}, false,
       R"("invalid scan id")"},
  };
  // The wait lasts at most 400 times 10 ms, 4 seconds, so a stuck worker cannot hang the test; the
  // case is then run anyway.
  for (const auto& c : cases) {
    // A scan's worker may still be ending after its answer.
    for (int i = 0; i < 400 && registry.has_active_scan(); ++i) std::this_thread::sleep_for(10ms);
    const auto [ok, value] = call(bodies, c.command, c.payload);
    EXPECT_EQ(ok, c.ok) << c.command << " " << json::to_text(c.payload);
    // The answers are compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(json::to_text(value), c.answer) << c.command << " " << json::to_text(c.payload);
  }
  EXPECT_FALSE(call(bodies, "cancel_game_folder_scan", json::Object{}).first);
  EXPECT_FALSE(call(bodies, "find_legacy_game_folder", json::Object{{"gameKey", "gta6"}}).first);
}

}  // namespace
}  // namespace ridod::game_finder

namespace ridod::game_finder {
namespace {

TEST(GameFolderCheck, AvailableOnlyForGta6AndValidForARealFolder) {
  TempDir dir;
  const auto game = dir / "Grand Theft Auto VI";
  write_bytes(game / "game_scarlett_master.exe", "x");
  // A folder bearing the needed file's name must not count as that file, so the first check of
  // this game is expected to be invalid.
  std::filesystem::create_directories(game / "shaders.rpf");
  EXPECT_EQ(json::to_text(check_game_folder("pbz", game.string())), R"({"available":false,"valid":false})");
  // Without a path the check is still available for "gta6"; there is just nothing valid yet.
  // Availability depends on the game key, validity on the folder.
  EXPECT_EQ(json::to_text(check_game_folder("gta6", std::nullopt)), R"({"available":true,"valid":false})");
  EXPECT_EQ(json::to_text(check_game_folder("gta6", game.string())), R"({"available":true,"valid":false})");
  // The folder must go before a file of the same name can be written. remove() is enough because
  // the folder is empty.
  std::filesystem::remove(game / "shaders.rpf");
  write_bytes(game / "shaders.rpf", "x");
  EXPECT_EQ(json::to_text(check_game_folder("gta6", game.string())), R"({"available":true,"valid":true})");
  // This path leads through ".." back to the very folder that was just found valid, and it is
  // still refused: the form of the path counts, not only where it ends.
  EXPECT_EQ(json::to_text(check_game_folder("gta6", (game / "..").string() + "/Grand Theft Auto VI")),
            R"({"available":true,"valid":false})");
}

}  // namespace
}  // namespace ridod::game_finder
