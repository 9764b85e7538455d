// The download commands as the shell dispatches them: the block page's
// requests and watch channel relayed by the main window, on a synthetic
// download host, and the cache commands over real folders.
#include "program/downloads/download_commands.hpp"

#include <future>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "blocks/download/cancel_install.hpp"
#include "blocks/download/download_host.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "shell/core/command_wiring.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
using shell::command_owner;
using shell::register_not_built_commands;
using shell::wiring_mismatches;
namespace {

using namespace std::chrono_literals;

// What a command's resolver was given. The default is a refusal with an empty value, which call()
// hands back when no answer came, so a later check of ok fails as well.
struct DownloadAnswer {
  bool ok = false;
  json::Value value;
};

// The caller that call() sends each command as. The synthetic host's admission compares the label
// with "main" and does not look at the origin.
const CallerInfo main_page{"main", "ridod://localhost"};

// The commands are registered in the constructor with no download host behind them.
// start_synthetic_host() later puts a host into the same states_, so one test can see a command's
// answer before and after the host exists.
class DownloadCommandsTest : public ::testing::Test {
protected:
  DownloadCommandsTest()
      : config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()), data_("XDG_DATA_HOME", (dir_ / "data").c_str()) {
    EXPECT_TRUE(register_download_commands(dispatcher_, states_, runtime_,
                                           [this](const std::string& label, const std::string& script) {
                                             // The runtime's threads may deliver a script while
                                             // the test thread reads the list, so both sides take
                                             // mutex_.
                                             std::lock_guard lock(mutex_);
                                             scripts_.emplace_back(label, script);
                                             return true;
                                           }));
  }
  // A page's watch ends when its page goes (its grant is checked every
  // 250 ms); the page goes before the runtime, as in the program, so no
  // watch is left waiting on the store when the runtime stops. A test that
  // started no watch has nothing to wait for.
  ~DownloadCommandsTest() override {
    // Each grant handed out by start_synthetic_host() checks this one permit, so unmounting it
    // ends every watch at its next check.
    permit_->unmount();
    // 600 ms covers two checks 250 ms apart and leaves 100 ms for the watch to finish.
    if (watched_) std::this_thread::sleep_for(600ms);
    // The runtime is stopped here in the body because mutex_, scripts_ and states_ are declared
    // after it and would otherwise be destroyed while its work could still use them.
    runtime_.shutdown();
  }

  // Sends a command as the main page and blocks until its resolver answers. The body runs on the
  // runtime's threads, so this must be called from the test thread and without holding mutex_,
  // which the script callback needs.
  DownloadAnswer call(std::string name, json::Value payload) {
    // Of the commands called here only block_preview_watch_downloads matches. A refused watch sets
    // the flag too, which costs that test no more than the destructor's wait.
    if (name.find("watch") != std::string::npos) watched_ = true;
    auto promise = std::make_shared<std::promise<DownloadAnswer>>();
    auto future = promise->get_future();
    // The lambda shares ownership of the promise, so an answer that arrives after the wait below
    // has timed out still has a promise to write to. A second answer would make set_value throw.
    Resolver resolver([promise](bool ok, json::Value v) { promise->set_value(DownloadAnswer{ok, std::move(v)}); });
    EXPECT_TRUE(dispatcher_.dispatch_command(CommandCall{std::move(name), std::move(payload), main_page, resolver}));
    if (future.wait_for(20s) != std::future_status::ready) {
      // ADD_FAILURE rather than an ASSERT, since a fatal assertion cannot be used in a function
      // that returns a value.
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }
  static json::Value args(std::string_view text) { return json::from_text<json::Value>(text).value(); }

  // The fields naming the main page whose digest is all "a", at `generation`.
  static std::string page_fields(int generation) {
    // Gives members without the outer braces, so the caller adds "{" in front and the rest of the
    // payload behind. The 64 letters are the digest that the synthetic admission compares with.
    return R"("generation":)" + std::to_string(generation) + R"(,"seq":9,"pageSha256":")" + std::string(64, 'a') +
           R"(")";
  }

  // The page's download of `artifact`, started online.
  DownloadAnswer start_download(const std::string& page, std::string_view artifact) {
    // The request id is fixed, so this helper suits a test that starts one download. The text
    // after it closes the arguments, the request and the whole payload.
    return call("block_preview_download",
                args("{" + page + R"(,"online":true,"request":{"name":"download.start","args":{"artifactId":")" +
                     std::string(artifact) + R"(","requestId":"r1"}}})"));
  }

  // The page's cancel of download `id` for the installation `install`.
  DownloadAnswer cancel_download(const std::string& page, std::string_view id, std::string_view install,
                                 std::string_view request_id) {
    // The parameters take the download's id before the installation's, while the JSON names
    // installId first. Both are string views, so swapped arguments would still compile.
    return call("block_preview_download",
                args("{" + page + R"(,"online":true,"request":{"name":"download.cancel","args":{"installId":")" +
                     std::string(install) + R"(","operationId":")" + std::string(id) + R"(","requestId":")" +
                     std::string(request_id) + R"("}}})"));
  }

  // The page's state lists one download, the cancelled one.
  void expect_one_cancelled_download(const std::string& page) {
    const auto state = call("block_preview_download",
                            args("{" + page + R"(,"online":true,"request":{"name":"download.state","args":{}}})"));
    // A fatal assertion leaves only this helper. The calling test goes on, which is why the tests
    // call it as their last step.
    ASSERT_TRUE(state.ok);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].as_object().find("status")->as_string(), "cancelled");
  }

  // A synthetic host whose page admission admits the page of `game`.
  void start_synthetic_host(std::string game = "gta6") {
    // Opens a store under the test's local folder, starts the host on it and then replaces the
    // host's admission, so no signed page is needed. Tests call it before any page command that
    // should get past "unavailable".
    auto locks = std::make_shared<async::NamedLockTable>();
    auto base = blocks::open_download_store(dir_ / "local", download_host_settings(dir_ / "local", locks), true);
    ASSERT_TRUE(base);
    // This puts the host into states_, where the next step reads it back and where the registered
    // commands look for it.
    start_download_host(*states_, std::move(*base), dir_ / "local", "com.ridod.lanternhall.tavix.preview", runtime_,
                        nullptr);
    auto host = states_->download_host();
    ASSERT_TRUE(host);
    // The permit and the game are captured by value, because the host keeps this function after
    // start_synthetic_host() has returned.
    host->admit = [permit = permit_, game](const blocks::DownloadPageCall& page,
                                     payload::PermissionGroup group) -> Result<blocks::DownloadGrant, payload::TaskError> {
      // A page with another label or digest gets not_permitted. The generation is not compared,
      // only carried into the grant, so each test may pick its own.
      if (page.caller.label != "main" || page.page_sha256 != std::string(64, 'a')) {
        return fail(payload::TaskError::not_permitted);
      }
      blocks::DownloadGrant grant;
      grant.caller.binding.scope.game = game;
      grant.caller.binding.generation = page.generation;
      // Ties the grant to permit_, which is how the destructor's unmount reaches a watch that is
      // already running.
      grant.caller.admission = blocks::AdmissionCheck(permit);
      grant.caller.group = group;
      grant.game_key = game;
      return grant;
    };
  }

  // Declared first so that it exists before the overrides and stores that use its paths, and is
  // destroyed after them.
  ridod::testing::TempDir dir_;
  // Both overrides are in place before runtime_ is constructed, so work running on it sees the
  // temporary folders.
  ridod::testing::ScopedEnv config_;
  ridod::testing::ScopedEnv data_;
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  // Set by a call of a watch command (see the destructor).
  bool watched_ = false;
  // Posts each command body to the runtime instead of running it inline, which lets the test
  // thread wait in call(). It uses runtime_, so it must stay declared after it.
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<DownloadCommandStates> states_ = std::make_shared<DownloadCommandStates>();
  std::shared_ptr<blocks::PagePermit> permit_ = std::make_shared<blocks::PagePermit>();
  std::mutex mutex_;
  // Pairs of window label and script in the order they arrived, guarded by mutex_. The watch test
  // relies on that order when it reads the front entry.
  std::vector<std::pair<std::string, std::string>> scripts_;
};

TEST_F(DownloadCommandsTest, TheRegisteredBodiesAgreeWithTheWiringTable) {
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  const std::array owners{shell::CommandOwner::downloads};
  // The comparison covers the downloads owner alone. The loop below pins the four names to that
  // owner, which an empty list of mismatches would not show by itself.
  EXPECT_TRUE(wiring_mismatches(dispatcher_, owners).empty());
  for (const char* name : {"block_preview_download", "block_preview_watch_downloads", "cache_usage", "clear_cache"}) {
    EXPECT_EQ(command_owner(name), shell::CommandOwner::downloads) << name;
  }
}

TEST_F(DownloadCommandsTest, ABlockPageDownloadIsFollowedThroughItsWatchChannel) {
  const auto no_host = call("block_preview_download",
                            args(R"({"generation":1,"seq":1,"pageSha256":"x","online":true,
                                     "request":{"name":"download.state","args":{}}})"));
  EXPECT_FALSE(no_host.ok);
  // The digest "x" would be not_permitted on the synthetic host, so this answer also shows that a
  // missing host is reported first.
  EXPECT_EQ(json::to_text(no_host.value), R"({"code":"unavailable","message":"下载任务暂不可用"})");

  start_synthetic_host();
  const std::string page = R"("generation":4,"seq":9,"pageSha256":")" + std::string(64, 'a') + R"(")";
  const auto missing = call("block_preview_download", args("{" + page + R"(,"online":true})"));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string()) << "the shell's own argument text";
  const auto bad = call("block_preview_download",
                        args("{" + page + R"(,"online":true,"request":{"name":"download.start","args":{"x":"y"}}})"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(json::to_text(bad.value), R"({"code":"invalid_params","message":"下载参数无效"})");

  // The watch is opened before the download starts, so the changes from its first row on can be
  // heard.
  const auto watching =
      call("block_preview_watch_downloads", args("{" + page + R"(,"channel":"__CHANNEL__:77"})"));
  ASSERT_TRUE(watching.ok);
  // The watch answers at once with null. The rows follow later as scripts sent to the window.
  EXPECT_TRUE(watching.value.is_null());

  const auto started = call(
      "block_preview_download",
      args("{" + page +
           R"(,"online":true,"request":{"name":"download.start","args":{"artifactId":"sample-gta6-zip","requestId":"r1"}}})"));
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string id = started.value.as_object().find("operationId")->as_string();

  // The page hears the row change on its channel until it is ready.
  bool ready = false;
  // Polls up to 500 times at 20 ms, so about 10 seconds. The sleep comes before the lock is taken,
  // which leaves the callback free to add scripts meanwhile.
  for (int i = 0; i < 500 && !ready; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex_);
    for (const auto& [label, script] : scripts_) {
      EXPECT_EQ(label, "main");
      // The status and the id must stand in the same script. Finding them in two different ones
      // would not show that this download became ready.
      ready = ready || (script.find(R"("status":"ready")") != std::string::npos &&
                        script.find(id) != std::string::npos);
    }
  }
  EXPECT_TRUE(ready);
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(scripts_.empty());
    // The first script must name the channel the page passed, 77, and carry index 0, so the
    // numbering of a channel's messages starts at zero.
    EXPECT_NE(scripts_.front().second.find("77"), std::string::npos);
    EXPECT_NE(scripts_.front().second.find(R"("index":0)"), std::string::npos);
  }

  // The same request in its other form, an array of name and arguments instead of an object. It is
  // sent with online false, so the state is also answered offline.
  const auto state = call("block_preview_download",
                          args("{" + page + R"(,"online":false,"request":["download.state",{"operationId":")" + id +
                               R"("}]})"));
  ASSERT_TRUE(state.ok);
  const auto& tasks = state.value.as_object().find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].as_object().find("status")->as_string(), "ready");
  EXPECT_EQ(tasks[0].as_object().find("doneBytes")->as_unsigned(), 29u);

  // The identifiers of a cancel are checked before its installation.
  const auto too_long = call("block_preview_download",
                             args("{" + page + R"(,"online":true,"request":{"name":"download.cancel","args":{"installId":")" +
                                  std::string(129, 'i') + R"(","operationId":")" + id + R"(","requestId":"c1"}}})"));
  // The 129 letters are refused for their form with invalid_params. A well-formed but unknown
  // installation gets not_installed instead, as the cancel tests below show.
  EXPECT_EQ(json::to_text(too_long.value), R"({"code":"invalid_params","message":"下载参数无效"})");
}

// A value as a page's download answers it, with what differs each run (the
// operation's fresh id, the times it ran at, its count of changes) set to
// one fixed value of the same form, so that its record stays.
json::Value steadied(json::Value value) {
  // Walks arrays and objects recursively and returns other values as they are. Only members of an
  // object are replaced, since the choice goes by key.
  if (value.is_array()) {
    json::Array items;
    for (const auto& item : value.as_array()) items.push_back(steadied(item));
    return json::Value(std::move(items));
  }
  if (!value.is_object()) return value;
  json::Object object;
  for (const auto& [key, member] : value.as_object()) {
    // Each replacement also asks for the expected type. A field that turned from text into null,
    // say, is kept as it is and shows up as a difference from the recording.
    if (key == "operationId" && member.is_string()) {
      // An id's length follows the process id and the clock in hex, so only
      // a fixed text keeps the recording the same from run to run.
      object.insert_or_assign(key, json::Value(std::string(28, '0')));
    } else if (key == "revision" && member.is_number()) {
      // A row's revision counts its progress changes, as many as the
      // transfer's pace made.
      object.insert_or_assign(key, json::Value(std::uint64_t{10}));
    } else if (key.ends_with("At") && member.is_string()) {
      object.insert_or_assign(key, json::Value("2026-12-31T01:00:00Z"));
    } else if (key.ends_with("At") && member.is_number()) {
      // The same instant as the text form above, in milliseconds since 1970: 1798678800 seconds is
      // 2026-12-31 01:00:00 UTC.
      object.insert_or_assign(key, json::Value(std::uint64_t{1'798'678'800'000}));
    } else {
      object.insert_or_assign(key, steadied(member));
    }
  }
  return json::Value(std::move(object));
}

// The forms the front end's relay reads of these commands, from the bodies
// the program registers (see support/wire/recorded_forms.hpp): an empty and
// a listed state, a start, the watch, the {code, message} refusals and the
// shell's argument text.
TEST_F(DownloadCommandsTest, TheCommandsFormsAreRecordedForTheFrontEnd) {
  const std::string state_request = R"(,"online":true,"request":{"name":"download.state","args":{}}})";
  // This call and the watch below must come before start_synthetic_host(), as they record the
  // "unavailable" refusal.
  const auto no_host = call("block_preview_download", args("{" + page_fields(4) + state_request));
  const auto watch_without_host =
      call("block_preview_watch_downloads", args("{" + page_fields(4) + R"(,"channel":"__CHANNEL__:76"})"));
  start_synthetic_host();
  const std::string page = page_fields(4);
  const auto missing = call("block_preview_download", args("{" + page + R"(,"online":true})"));
  const auto bad = call("block_preview_download",
                        args("{" + page + R"(,"online":true,"request":{"name":"download.start","args":{"x":"y"}}})"));
  // Taken before the download starts, because afterwards the state would list a row.
  const auto empty = call("block_preview_download", args("{" + page + state_request));
  const auto watching = call("block_preview_watch_downloads", args("{" + page + R"(,"channel":"__CHANNEL__:77"})"));
  const auto watch_without_channel = call("block_preview_watch_downloads", args("{" + page + "}"));
  const auto started = start_download(page, "sample-gta6-zip");
  ASSERT_TRUE(empty.ok && watching.ok && started.ok) << json::to_text(started.value);
  ASSERT_FALSE(no_host.ok || watch_without_host.ok || missing.ok || bad.ok || watch_without_channel.ok);
  // Declared outside the loop so that the last answer is the one recorded. If the row never gets
  // ready, its status stays different, since steadied() does not touch it, and the comparison
  // fails.
  DownloadAnswer listed;
  for (int i = 0; i < 500; ++i) {
    listed = call("block_preview_download", args("{" + page + state_request));
    ASSERT_TRUE(listed.ok);
    const auto& tasks = listed.value.as_object().find("tasks")->as_array();
    if (!tasks.empty() && tasks[0].as_object().find("status")->as_string() == "ready") break;
    std::this_thread::sleep_for(20ms);
  }
  // A row mid-way, as the state answer writes it: the row's writer is a
  // function of the row alone, so the row is set in that state rather than
  // a transfer caught at a moment the pace decides.
  payload::DownloadTaskSnapshot in_flight;
  // The same 28 zeros that steadied() writes, and the revision is fixed too, so this row can be
  // recorded without steadying.
  in_flight.operation_id = std::string(28, '0');
  in_flight.revision = 3;
  in_flight.state.artifact_id = "sample-gta6-zip";
  in_flight.state.version = "1.0.0";
  in_flight.state.status = payload::DownloadStatus::downloading;
  in_flight.state.done_bytes = 12;
  in_flight.state.total_bytes = 29;
  json::Object downloading;
  downloading.insert_or_assign("tasks", json::Value(json::Array{blocks::download_view_value(in_flight)}));
  using ridod::testing::wire::RecordedForms;
  // Only the started and listed answers pass through steadied(), as they come from a real
  // transfer. The refusals and the empty state do not vary between runs.
  EXPECT_TRUE(RecordedForms::command("block_preview_download")
                  .answer("empty", empty.value)
                  .answer("started", steadied(started.value))
                  .answer("listed", steadied(listed.value))
                  .answer("downloading", json::Value(std::move(downloading)))
                  .error("unavailable", no_host.value)
                  .error("invalidParams", bad.value)
                  .error("invalidArgs", missing.value)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("block_preview_watch_downloads")
                  .answer("watching", watching.value)
                  .error("unavailable", watch_without_host.value)
                  .error("invalidArgs", watch_without_channel.value)
                  .matches_checked_in());
}

// The installation record the local saves service keeps for a VevidovORO
// root, as it writes it.
void write_installation_record(const std::filesystem::path& local, std::string_view root, std::string_view id) {
  // The file's name is derived from the same root that the record holds, so the two agree. The
  // folder is the one of the game "pbz", whichever game the host later admits.
  json::Object record;
  record.insert_or_assign("root", json::Value(std::string(root)));
  record.insert_or_assign("id", json::Value(std::string(id)));
  record.insert_or_assign("declaration", json::Value(json::Object{}));
  record.insert_or_assign("processes", json::Value(json::Array{json::Value("pbz.exe")}));
  ridod::testing::write_bytes(local / "local-saves" / "pbz" / "installations" / blocks::installation_record_name(root),
                              json::to_text(json::Value(std::move(record))));
}

TEST_F(DownloadCommandsTest, ARunningDownloadIsCancelledOnlyForAnInstallationTheGameKnows) {
  write_installation_record(dir_ / "local", R"(C:\Games\PBZ)", "pbz-install-7");
  // The game must be "pbz" here, since the record written above lies under that game's folder.
  start_synthetic_host("pbz");
  const std::string page = page_fields(5);
  const auto started = start_download(page, "sample-pbz-zip");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string id = started.value.as_object().find("operationId")->as_string();
  const auto cancel = [&](std::string_view install, std::string_view request_id) {
    return cancel_download(page, id, install, request_id);
  };
  struct Case {
    std::string install;
    std::string request_id;
    std::string answer;
  };
  // One id that no record holds, and the recorded id in capitals, which shows that ids are
  // compared with their letter case. Both come before the accepted cancel, while the download is
  // still there to be cancelled.
  const std::vector<Case> refused = {
      {"pbz-install-8", "c1", R"({"code":"not_installed","message":"下载任务暂不可用"})"},
      {"PBZ-INSTALL-7", "c2", R"({"code":"not_installed","message":"下载任务暂不可用"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.install);
    const auto answer = cancel(c.install, c.request_id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::to_text(answer.value), c.answer);
  }
  const auto cancelled = cancel("pbz-install-7", "c3");
  ASSERT_TRUE(cancelled.ok) << json::to_text(cancelled.value);
  EXPECT_EQ(cancelled.value.as_object().find("operationId")->as_string(), id);
  expect_one_cancelled_download(page);
}

TEST_F(DownloadCommandsTest, AGameWithoutInstallationRecordsHasNothingCancelled) {
  write_installation_record(dir_ / "local", R"(C:\Games\PBZ)", "pbz-install-7");
  start_synthetic_host("gta6");
  const std::string page = page_fields(6);
  const auto started = start_download(page, "sample-gta6-zip");
  ASSERT_TRUE(started.ok);
  const std::string id = started.value.as_object().find("operationId")->as_string();
  // The same id is accepted in the test above, where the page's game is "pbz". Here the page
  // belongs to "gta6", so a record of another game does not count.
  const auto answer = cancel_download(page, id, "pbz-install-7", "c1");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::to_text(answer.value), R"({"code":"not_installed","message":"下载任务暂不可用"})");
}

// The slot binding the managed service records for a GTA6 installation,
// by which the saves page finds it.
void write_slot_binding(const std::filesystem::path& local, std::string_view install_id, std::string_view slot) {
  // The file is named by the installation id, and the id is not repeated inside. The slot argument
  // is written as given, so a test can also write a relative folder.
  json::Object binding;
  binding.insert_or_assign("location", json::Value("adjacent"));
  binding.insert_or_assign("gameRoot", json::Value((local / "games" / "GTA6").string()));
  binding.insert_or_assign("slotDirectory", json::Value(std::string(slot)));
  ridod::testing::write_bytes(local / "managed-slot-bindings" / (std::string(install_id) + ".json"),
                              json::to_text(json::Value(std::move(binding))));
}

TEST_F(DownloadCommandsTest, AGta6PageCancelsForTheInstallationItsSavesPageFinds) {
  // The ids in this test, apart from "pbz-install-7", are 20 hex digits long. An id such as
  // 00112233445566778899 has the right form and is refused because nothing is bound to it.
  const std::string bound = "0123456789abcdef0123";
  const std::string relative = "fedcba9876543210fedc";
  write_slot_binding(dir_ / "local", bound, (dir_ / "slots" / "GTA6-slot").string());
  write_slot_binding(dir_ / "local", relative, "slots/GTA6-slot");
  write_installation_record(dir_ / "local", R"(C:\Games\PBZ)", "0a1b2c3d4e5f60718293");
  start_synthetic_host("gta6");
  const std::string page = page_fields(7);
  const auto started = start_download(page, "sample-gta6-zip");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string id = started.value.as_object().find("operationId")->as_string();
  const auto cancel = [&](std::string_view install, std::string_view request_id) {
    return cancel_download(page, id, install, request_id);
  };
  const std::string not_installed = R"({"code":"not_installed","message":"下载任务暂不可用"})";
  struct Case {
    std::string what;
    std::string install;
  };
  // Refused first, so the download is still there for the known one.
  const std::vector<Case> refused = {
      {"an id nobody bound", "00112233445566778899"},
      {"the id of a VevidovORO installation record", "0a1b2c3d4e5f60718293"},
      {"a binding naming a relative slot folder", relative},
      {"not an installation id at all", "pbz-install-7"},
      {"the bound id in another letter case", "0123456789ABCDEF0123"},
  };
  // The request ids run from c0 to c4 and the accepted cancel uses "known", so no call repeats an
  // earlier one.
  for (std::size_t n = 0; n < refused.size(); ++n) {
    SCOPED_TRACE(refused[n].what);
    const auto answer = cancel(refused[n].install, "c" + std::to_string(n));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::to_text(answer.value), not_installed);
  }
  const auto cancelled = cancel(bound, "known");
  ASSERT_TRUE(cancelled.ok) << json::to_text(cancelled.value);
  EXPECT_EQ(cancelled.value.as_object().find("operationId")->as_string(), id);
  expect_one_cancelled_download(page);
}

TEST_F(DownloadCommandsTest, CacheUsageAndClearingWorkOnTheRoamingCacheFolder) {
  // Lies under the folder the constructor set as XDG_CONFIG_HOME. No host is started in this test,
  // so the cache commands work without one.
  const auto cache = dir_ / "config" / "com.ridod.tidewell" / "cache";
  ridod::testing::write_bytes(cache / "packs" / "a.bin", std::string(10, 'a'));
  ridod::testing::write_bytes(cache / "art" / "b.png", std::string(4, 'b'));
  const auto usage = call("cache_usage", json::Value(json::Object{}));
  ASSERT_TRUE(usage.ok);
  EXPECT_EQ(json::to_text(usage.value), R"({"art":4,"packs":10})");
  const auto cleared = call("clear_cache", json::Value(json::Object{}));
  ASSERT_TRUE(cleared.ok);
  // 10 bytes of packs and 4 of art give the 14 freed. The usage asked afterwards still lists both
  // kinds, each with 0.
  EXPECT_EQ(json::to_text(cleared.value), R"({"freed":14,"skipped":0})");
  EXPECT_EQ(json::to_text(call("cache_usage", json::Value(json::Object{})).value), R"({"art":0,"packs":0})");
}

}  // namespace
}  // namespace ridod::program
