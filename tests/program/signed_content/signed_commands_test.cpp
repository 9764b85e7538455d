// The signed-source commands as the shell dispatches them: on a real
// runtime, against a local HTTPS server standing in for the download
// service, with the data folders in a temporary directory.
#include "blocks/cache/cache_host.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/configuration/config_watch.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "core/payload/task_error.hpp"
#include "program/signed_content/block_page_commands.hpp"
#include "shell/core/command_wiring.hpp"
#include "program/managed/managed_start.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <asio/post.hpp>

#include "blocks/permit/preview.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "core/log/log_sink.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
using shell::register_not_built_commands;
using shell::wiring_mismatches;
namespace {

using namespace std::chrono_literals;

using ridod::testing::fresh_log;

struct Answer {
  bool handled = false;
  bool ok = false;
  json::Value value;
};

const CallerInfo main_caller{"main", "ridod://localhost"};

json::Value parse(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

std::string pack_manifest(std::uint64_t seq) {
  return R"({"schema":1,"seq":)" + std::to_string(seq) +
         R"(,"packs":[{"id":"aion2-voice-zh","game":"aion2","clients":["AION2"],"version":"1.2.3","download":{"url":"https://download.ridod.example/packs/zh.zip","size":10,"sha256":")" +
         std::string(64, 'a') + R"("},"installed":{"files":3,"bytes":30},"basePak":{"locale":"zh-CN","chunk":"12","size":5,"sha256":")" +
         std::string(64, 'b') + R"("}}]})";
}

// The managed block's error of a kind, as "block_preview_managed" answers
// every failure of its hosts.
json::Value managed_error(payload::TaskError code) {
  return payload::write_managed_block_error(payload::managed_block_error(code));
}

class SignedCommandsTest : public ::testing::Test {
protected:
  SignedCommandsTest()
      : config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
        home_("HOME", dir_.path().c_str()),
        server_({"download.ridod.example"}),
        network_(server_.overrides()),
        keys_(signed_sources::SignedSourceKeyTexts{key_.public_key_base64(), key_.public_key_base64()}),
        runtime_(async::Runtime::Options{1, 2}) {
    log_ = &fresh_log();
    EXPECT_TRUE(register_signed_commands(dispatcher_, states_, runtime_));
    EXPECT_TRUE(register_preferences_commands(dispatcher_, states_, runtime_));
  }

  Answer call(std::string name, std::optional<json::Value> payload, CallerInfo caller = main_caller) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(Answer{true, ok, std::move(value)}); });
    if (!dispatcher_.dispatch_command(CommandCall{std::move(name), std::move(payload), std::move(caller), resolver})) {
      return Answer{};
    }
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Answer{};
    }
    return future.get();
  }

  void serve(const std::string& path, std::string body, std::string content_type = "application/json") {
    server_.handle(path, [body = std::move(body), content_type](const ridod::testing::ServedRequest&) {
      ridod::testing::Reply reply;
      reply.headers = {{"Content-Type", content_type}};
      reply.body = body;
      return reply;
    });
  }

  void start_blocks(std::string identifier = "com.ridod.tidewell") {
    SignedBlockStart start;
    start.app_identifier = std::move(identifier);
    start.local_data_dir = dir_ / "local";
    start.download_host = "download.ridod.example";
    start.now = std::chrono::system_clock::now();
    ASSERT_TRUE(start_signed_block_app(*states_, start, nullptr));
  }

  // The feature's groups the fixture does not register, as the program
  // registers them (`register_signed_feature`): with them a wiring check
  // of signed content covers every command the feature owns.
  void register_sessions() { EXPECT_TRUE(register_session_commands(dispatcher_, sessions_, runtime_)); }
  void register_block_pages() { EXPECT_TRUE(register_block_page_commands(dispatcher_, states_, runtime_)); }
  void register_config_watch() {
    EXPECT_TRUE(register_config_watch_commands(dispatcher_, states_, runtime_,
                                               [](const std::string&, const std::string&) { return true; }));
  }

  ridod::testing::TempDir dir_;
  ridod::testing::ScopedEnv config_;
  ridod::testing::ScopedEnv data_;
  ridod::testing::ScopedEnv home_;
  ridod::testing::TestSigningKey key_ = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  signed_sources::ScopedSignedSourceKeys keys_;
  async::Runtime runtime_;
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  std::shared_ptr<SignedCommandStates> states_ = std::make_shared<SignedCommandStates>();
  std::shared_ptr<SessionCommandState> sessions_ = std::make_shared<SessionCommandState>();
  log::LogSink* log_ = nullptr;
};

TEST_F(SignedCommandsTest, RegisteredCommandsAndThePermitLeftToPageAdmission) {
  for (const char* name : {"voice_manifest", "bulletin_read", "bulletin_seen", "hub_load", "hub_asset",
                           "block_host_stamp", "block_host_account", "block_preview_open_failed"}) {
    EXPECT_TRUE(dispatcher_.has_command(name)) << name;
  }
  // Page admission is not here: the permit request is not handled.
  EXPECT_FALSE(dispatcher_.has_command("block_preview_permit"));
  EXPECT_FALSE(call("block_preview_permit", parse(R"({"game":"gta6","generation":1,"mode":"peek"})")).handled);
  // A synchronous command cannot be registered to answer later. The
  // fixture's program runs threads, and a child forked beside them may
  // find the allocator's lock held for ever: the death runs in a fresh
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      EXPECT_FALSE(dispatcher_.register_deferred_command("block_preview_managed_unwatch", [](CommandCall) {})),
      "outside the task commands");
}

TEST_F(SignedCommandsTest, TheWiringTableNamesExactlyTheseBodies) {
  register_sessions();
  register_block_pages();
  register_config_watch();
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  const std::array owners{shell::CommandOwner::signed_content};
  EXPECT_EQ(wiring_mismatches(dispatcher_, owners), std::vector<std::string>{});
}

TEST_F(SignedCommandsTest, BlockPageCommandsAnswerThroughTheDispatcher) {
  ASSERT_TRUE(register_block_page_commands(dispatcher_, states_, runtime_));
  register_sessions();
  register_config_watch();
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  const std::array owners{shell::CommandOwner::signed_content};
  EXPECT_EQ(wiring_mismatches(dispatcher_, owners), std::vector<std::string>{});

  // Before the block app exists every caller is refused: page admission
  // with a reply, the hardware host with its code.
  const auto peek = parse(R"({"game":"gta6","generation":0,"mode":"peek"})");
  auto permit = call("block_preview_permit", peek);
  EXPECT_TRUE(permit.ok);
  EXPECT_EQ(json::to_text(permit.value), R"({"kind":"unavailable"})");
  const auto hardware_args = parse(R"({"generation":1,"pageSha256":"x","args":{}})");
  auto hardware = call("block_preview_hardware", hardware_args);
  EXPECT_FALSE(hardware.ok);
  EXPECT_EQ(hardware.value, json::Value("not_permitted"));

  start_blocks();
  // The main view with no page mounted: nothing to answer for.
  hardware = call("block_preview_hardware", hardware_args);
  EXPECT_FALSE(hardware.ok);
  EXPECT_EQ(hardware.value, json::Value("unavailable"));
  hardware = call("block_preview_hardware", parse(R"({"generation":1,"pageSha256":"x","args":{"a":1}})"));
  EXPECT_EQ(hardware.value, json::Value("invalid_params"));
  // A missing digest is a malformed call; an empty one is read and then
  // names no page.
  hardware = call("block_preview_hardware", parse(R"({"generation":1,"args":{}})"));
  EXPECT_FALSE(hardware.ok);
  EXPECT_NE(json::to_text(hardware.value).find("pageSha256"), std::string::npos) << json::to_text(hardware.value);
  hardware = call("block_preview_hardware", parse(R"({"generation":1,"pageSha256":"","args":{}})"));
  EXPECT_FALSE(hardware.ok);
  EXPECT_EQ(hardware.value, json::Value("unavailable"));
  // A frame of another origin is refused whatever it asks.
  hardware = call("block_preview_hardware", hardware_args, CallerInfo{"main", "ridod-block://localhost"});
  EXPECT_EQ(hardware.value, json::Value("not_permitted"));
  permit = call("block_preview_permit", parse(R"({"game":"gta6","generation":3,"mode":"mount"})"),
                CallerInfo{"main", "ridod-block://localhost"});
  EXPECT_EQ(json::to_text(permit.value), R"({"kind":"unavailable"})");
  // The arguments are read before anything else; a bad one rejects.
  permit = call("block_preview_permit", parse(R"({"game":"gta6","generation":-1,"mode":"peek"})"));
  EXPECT_FALSE(permit.ok);
  EXPECT_NE(json::to_text(permit.value).find("generation"), std::string::npos);
  // The tool host refuses with its own rejection object.
  auto tool = call("block_preview_tool", parse(R"({"generation":1,"pageSha256":"x","online":true,"request":{}})"),
                   CallerInfo{"main", "ridod-block://localhost"});
  EXPECT_FALSE(tool.ok);
  EXPECT_EQ(json::to_text(tool.value), R"({"code":"not_permitted","message":"tools require the main host"})");
  tool = call("block_preview_tool", parse(R"({"generation":1,"pageSha256":"x","online":true,"request":{}})"));
  EXPECT_EQ(json::to_text(tool.value), R"({"code":"invalid_params","message":"invalid tool action arguments"})");
  tool = call("block_preview_tool",
              parse(R"({"generation":1,"pageSha256":"x","online":true,"request":{"name":"tool.state","args":{"toolId":"a"}}})"));
  EXPECT_EQ(json::to_text(tool.value), R"({"code":"cancelled","message":"the block mount changed"})");
}

TEST_F(SignedCommandsTest, TheManagedServiceAnswersItsRequestsOnceTheStartOpenedIt) {
  const auto request = [](std::string name, std::string args) {
    return parse(R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'a') +
                 R"(","installId":"mine","request":{"name":")" + name + R"(","args":)" + args + "}}");
  };
  // Before the block foundation opened the service: unavailable.
  auto early = call("block_preview_managed", request("host.managed-ledger-status", "{}"));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(json::to_text(early.value), R"({"code":"unavailable","message":"managed operation is unavailable"})");
  // The start the foundation runs: the journal opens in the data folder.
  ManagedStartParts parts;
  ASSERT_TRUE(start_managed_service(states_, dir_.path() / "local", runtime_, parts));
  ASSERT_TRUE(states_->managed_service());
  EXPECT_FALSE(start_managed_service(states_, dir_.path() / "local", runtime_, parts));
  // Now the service's own admission answers: no block page is mounted.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"host.managed-ledger-status", "{}"},
           {"managed.cancel", R"({"operationId":"x"})"},
           {"managed.preview", R"({"installId":"mine","intent":"install"})"},
           {"managed.mods", R"({"installId":"mine"})"},
           {"host.inspect-managed", R"({"planId":"p","requestId":"r"})"},
           {"managed.storage", R"({"installId":"mine"})"},
           {"managed.state", R"({"installId":"mine"})"},
           {"managed.open", R"({"installId":"mine","target":"folder"})"},
           {"managed.repair", R"({"kind":"vcruntime","installId":"mine"})"},
           {"managed.components", R"({"installId":"mine"})"},
           {"host.choose-managed-slot", R"({"planId":"p","reuse":false})"}}) {
    auto answer = call("block_preview_managed", request(name, args));
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(json::to_text(answer.value), R"({"code":"unavailable","message":"managed operation is unavailable"})")
        << name;
  }
  // Before any admission: a repair of another installation is outside the
  // page's scope, and an installation id longer than 128 bytes is refused.
  auto other = call("block_preview_managed", request("managed.repair", R"({"kind":"vcruntime","installId":"theirs"})"));
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(json::to_text(other.value),
            R"({"code":"not_permitted","message":"managed operation is outside this permission scope"})");
  const std::string long_id(129, 'i');
  auto too_long = call("block_preview_managed",
                       parse(R"({"generation":1,"name":"gta6","seq":1,"pageSha256":")" + std::string(64, 'a') +
                             R"(","installId":")" + long_id + R"(","request":{"name":"managed.storage","args":{"installId":")" +
                             long_id + R"("}}})"));
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(json::to_text(too_long.value), R"({"code":"invalid_params","message":"invalid managed operation parameters"})");
}

TEST_F(SignedCommandsTest, ManagedRequestsNamedCacheReachTheCacheBlock) {
  const auto request = [](std::string name, std::string install) {
    return parse(R"({"generation":1,"name":"gta6","seq":1,"pageSha256":")" + std::string(64, 'a') +
                 R"(","installId":"mine","request":{"name":")" + name + R"(","args":{"installId":")" + install +
                 R"("}}})");
  };
  // Any other request is read as the managed block's call: one that is not
  // such a call is refused as invalid, a readable one meets the managed
  // service, not started here.
  auto preferences = call("block_preview_managed", request("preferences.get", "mine"));
  EXPECT_FALSE(preferences.ok);
  EXPECT_EQ(json::to_text(preferences.value),
            R"({"code":"invalid_params","message":"invalid managed operation parameters"})");
  auto components = call("block_preview_managed", request("managed.components", "mine"));
  EXPECT_FALSE(components.ok);
  EXPECT_EQ(json::to_text(components.value), R"({"code":"unavailable","message":"managed operation is unavailable"})");
  auto ledger = call("block_preview_managed", request("host.managed-ledger-status", "mine"));
  EXPECT_FALSE(ledger.ok);
  // A call without keys takes only {}.
  EXPECT_EQ(json::to_text(ledger.value), R"({"code":"invalid_params","message":"invalid managed operation parameters"})");
  // The logs block answers unavailable until the block foundation set it up.
  auto logs = call("block_preview_managed", request("logs.read", "mine"));
  EXPECT_FALSE(logs.ok);
  EXPECT_EQ(logs.value, managed_error(payload::TaskError::unavailable));
  // Before the block foundation opened the cache store: unavailable.
  auto early = call("block_preview_managed", request("cache.read", "mine"));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, managed_error(payload::TaskError::unavailable));
  // Then the cache block's own checks answer: a call for another install.
  auto store = blocks::open_cache_cleanup_store(dir_.path());
  ASSERT_TRUE(store);
  auto host = std::make_shared<blocks::CacheBlockHost>();
  host->store = *store;
  host->named_locks = std::make_shared<async::NamedLockTable>();
  states_->set_cache_block_host(host);
  auto other = call("block_preview_managed", request("cache.read", "someone-else"));
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, managed_error(payload::TaskError::not_permitted));
  // The same install, from a page that was never admitted.
  auto refused = call("block_preview_managed", request("cache.read", "mine"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, managed_error(payload::TaskError::unavailable));

  // Once the logs block is set up, its own checks answer the same way.
  auto logs_host = std::make_shared<blocks::logs::LogsBlockHost>();
  logs_host->services.named_locks = host->named_locks;
  states_->set_logs_block_host(logs_host);
  auto logs_other = call("block_preview_managed", request("logs.read", "someone-else"));
  EXPECT_FALSE(logs_other.ok);
  EXPECT_EQ(logs_other.value, managed_error(payload::TaskError::not_permitted));
  auto logs_refused = call("block_preview_managed", request("logs.read", "mine"));
  EXPECT_FALSE(logs_refused.ok);
  EXPECT_EQ(logs_refused.value, managed_error(payload::TaskError::unavailable));
}

TEST_F(SignedCommandsTest, ManagedRequestsNamedConfigReachTheConfigurationBlock) {
  const auto request = [](std::string install) {
    return parse(R"({"generation":1,"name":"gta6","seq":1,"pageSha256":")" + std::string(64, 'a') +
                 R"(","installId":"mine","request":{"name":"config.read","args":{"installId":")" + install +
                 R"("}}})");
  };
  // Before the block foundation opened the configuration store: unavailable.
  auto early = call("block_preview_managed", request("mine"));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, managed_error(payload::TaskError::unavailable));
  // Then the service's own answers: a request that does not read, and a
  // page the gate never admitted.
  auto service = std::make_shared<blocks::config::ConfigurationService>();
  service->admit = blocks::config::admit_configuration_through_gate(states_->block_app(), [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  });
  states_->set_config_service(service);
  auto unread = call("block_preview_managed",
                     parse(R"({"generation":1,"seq":1,"pageSha256":"a","installId":"mine","request":{"name":"config.read"}})"));
  EXPECT_FALSE(unread.ok);
  EXPECT_EQ(unread.value, managed_error(payload::TaskError::invalid_params));
  auto refused = call("block_preview_managed", request("mine"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, managed_error(payload::TaskError::unavailable));
}

TEST_F(SignedCommandsTest, ManagedCallsComeFromTheMainWindowOnlyAndFailInTheManagedForm) {
  register_config_watch();
  const auto request = [](std::string_view name) {
    return parse(R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'a') +
                 R"(","installId":"mine","request":{"name":")" + std::string(name) +
                 R"(","args":{"installId":"mine"}}})");
  };
  // The envelope's "seq" is read like its other fields.
  auto unsequenced = call("block_preview_managed",
                          parse(R"({"generation":1,"pageSha256":"a","installId":"mine","request":{"name":"logs.read"}})"));
  EXPECT_FALSE(unsequenced.ok);
  ASSERT_TRUE(unsequenced.value.is_string());
  EXPECT_EQ(unsequenced.value.as_string(),
            "invalid args `seq` for command `block_preview_managed`: command block_preview_managed missing required "
            "key seq");
  // A caller other than the main window's own document is refused before
  // any host is chosen; the main window meets the hosts, which are not set
  // up here. Every failure is the managed block's error of its kind.
  const CallerInfo elsewhere[] = {{"runtime-notice", "ridod://localhost"}, {"main", "http://localhost"}, {"main", ""}};
  for (const auto name : {"logs.read", "config.read", "cache.read", "managed.state"}) {
    for (const auto& caller : elsewhere) {
      auto refused = call("block_preview_managed", request(name), caller);
      EXPECT_FALSE(refused.ok) << name << " " << caller.label << " " << caller.frame_origin;
      EXPECT_EQ(refused.value, managed_error(payload::TaskError::not_permitted))
          << name << " " << caller.label << " " << caller.frame_origin;
    }
    auto unavailable = call("block_preview_managed", request(name));
    EXPECT_FALSE(unavailable.ok) << name;
    EXPECT_EQ(unavailable.value, managed_error(payload::TaskError::unavailable)) << name;
  }
  // A watch that does not say "configuration" watches the managed tasks:
  // once the service is open, the admission answers (no page is mounted).
  const auto watch = parse(R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'a') +
                           R"(","installId":"mine","channel":"__CHANNEL__:7"})");
  ASSERT_TRUE(start_managed_service(states_, dir_.path() / "local", runtime_, ManagedStartParts{}));
  auto watched = call("block_preview_managed_watch", watch);
  EXPECT_FALSE(watched.ok);
  EXPECT_EQ(watched.value, managed_error(payload::TaskError::unavailable))
      << json::to_json_text(watched.value).value_or("");
  // Only the main window ends a watch, and its refusal is the managed
  // block's error too.
  const auto unwatch = parse(R"({"subscriptionId":"never-issued"})");
  for (const auto& caller : elsewhere) {
    auto refused = call("block_preview_managed_unwatch", unwatch, caller);
    EXPECT_FALSE(refused.ok) << caller.label << " " << caller.frame_origin;
    EXPECT_EQ(refused.value, managed_error(payload::TaskError::not_permitted));
  }
  const auto ended = call("block_preview_managed_unwatch", unwatch);
  EXPECT_TRUE(ended.ok);
  // The unwatch's forms, as the front end's tests fake them.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_managed_unwatch")
                  .answer("ended", ended.value)
                  .error("notPermitted", call("block_preview_managed_unwatch", unwatch, elsewhere[0]).value)
                  .matches_checked_in());
}

TEST_F(SignedCommandsTest, PreferencesRefuseWithTheirOwnErrorRecord) {
  const auto args = parse(R"({"generation":1,"seq":1,"pageSha256":"a","request":{"name":"preferences.get","args":{"key":"list-limit"}}})");
  // No block app yet: the caller cannot be judged the main web view.
  auto refused = call("block_preview_preferences", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::to_json_text(refused.value).value_or(""), R"({"code":"not_permitted","message":"preferences require the preview host"})");
}

TEST_F(SignedCommandsTest, ArgumentFailuresRejectWithTheCommandsTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;  // none: a bytes payload
    std::string text;
  };
  const Case cases[] = {
      {"hub_load", "{}", "invalid args `hub` for command `hub_load`: command hub_load missing required key hub"},
      {"hub_load", std::nullopt,
       "invalid args `hub` for command `hub_load`: command hub_load expected a value for key hub but the IPC call "
       "used a bytes payload"},
      {"hub_asset", R"({"hub":"pbz"})",
       "invalid args `path` for command `hub_asset`: command hub_asset missing required key path"},
      {"bulletin_read", R"({"source":"trellanStatus"})",
       "invalid args `url` for command `bulletin_read`: command bulletin_read missing required key url"},
      {"bulletin_seen", R"({"source":"trellanStatus","ids":"a"})",
       "invalid args `ids` for command `bulletin_seen`: invalid type: string \"a\", expected a sequence"},
      {"block_host_stamp", "{}",
       "invalid args `game` for command `block_host_stamp`: command block_host_stamp missing required key game"},
      {"block_preview_open_failed", R"({"game":"gta6"})",
       "invalid args `seq` for command `block_preview_open_failed`: command block_preview_open_failed missing "
       "required key seq"},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> payload;
    if (c.payload) payload = parse(*c.payload);
    const Answer answer = call(c.name, std::move(payload));
    ASSERT_TRUE(answer.handled) << c.name;
    EXPECT_FALSE(answer.ok) << c.name;
    ASSERT_TRUE(answer.value.is_string()) << c.name;
    EXPECT_EQ(answer.value.as_string(), c.text) << c.name;
  }
  // Nothing was fetched for a call refused on its arguments.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SignedCommandsTest, VoiceManifestAnswersFromTheSignedSource) {
  const std::string doc = pack_manifest(3);
  serve("/tidewell/packs/v2/voice.json", doc);
  serve("/tidewell/packs/v2/voice.json.minisig", key_.sign(doc, "t"));
  const Answer answer = call("voice_manifest", parse("{}"));
  ASSERT_TRUE(answer.handled);
  ASSERT_TRUE(answer.ok) << (answer.value.is_string() ? answer.value.as_string() : "");
  ASSERT_TRUE(answer.value.is_object());
  EXPECT_EQ(answer.value.as_object().find("source")->as_string(), "remote");
  const json::Value* pack = answer.value.as_object().find("pack");
  ASSERT_TRUE(pack && pack->is_object());
  EXPECT_EQ(pack->as_object().find("id")->as_string(), "aion2-voice-zh");
  EXPECT_EQ(pack->as_object().find("requires")->as_string(), "");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "com.ridod.tidewell" / "signed-content" / "voice" /
                                      "accepted" / "v2" / "production.json"));

  // With no copy kept and nothing served, the call is rejected with the
  // voice text.
  std::filesystem::remove_all(dir_ / "config");
  server_.handle("/tidewell/packs/v2/voice.json", [](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.status = 404;
    return reply;
  });
  const Answer refused = call("voice_manifest", parse("{}"));
  ASSERT_TRUE(refused.handled);
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_EQ(refused.value.as_string().rfind("暂时取不到语音包信息", 0), 0u) << refused.value.as_string();
}

TEST_F(SignedCommandsTest, HubLoadAndAssetAnswerFromTheDownloadService) {
  const std::string doc = R"({"schema_version":1,"game":{"key":"pbz"},"title":"中文"})";
  serve("/hubs/pbz/hub.json", doc);
  serve("/hubs/pbz/assets/cover.png", "PNGDATA", "image/png");
  const Answer loaded = call("hub_load", parse(R"({"hub":"pbz"})"));
  ASSERT_TRUE(loaded.ok) << (loaded.value.is_string() ? loaded.value.as_string() : "");
  ASSERT_TRUE(loaded.value.is_object());
  EXPECT_EQ(loaded.value.as_object().find("from")->as_string(), "network");
  EXPECT_EQ(loaded.value.as_object().find("data")->as_object().find("title")->as_string(), "中文");

  const Answer asset = call("hub_asset", parse(R"({"hub":"pbz","path":"assets/cover.png"})"));
  ASSERT_TRUE(asset.ok);
  ASSERT_TRUE(asset.value.is_string());
  EXPECT_EQ(asset.value.as_string(), "data:image/png;base64,UE5HREFUQQ==");

  const Answer refused_path = call("hub_asset", parse(R"({"hub":"pbz","path":"../secret.png"})"));
  ASSERT_TRUE(refused_path.ok);
  EXPECT_TRUE(refused_path.value.is_null());

  const Answer unknown = call("hub_load", parse(R"({"hub":"poe"})"));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value.as_string(), "unknown hub");
}

TEST_F(SignedCommandsTest, BulletinsOfAnUnknownSourceAnswerNull) {
  // A source other than the one bulletin source is never fetched.
  const Answer read = call("bulletin_read", parse(R"({"source":"other","url":"https://download.ridod.example/x"})"));
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.value.is_null());
  const Answer seen = call("bulletin_seen", parse(R"({"source":"other","ids":["a"]})"));
  ASSERT_TRUE(seen.ok);
  EXPECT_TRUE(seen.value.is_null());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SignedCommandsTest, BlockHostCommandsCheckTheCallerOnceTheBlockAppExists) {
  const auto stamp = [&](CallerInfo caller) { return call("block_host_stamp", parse(R"({"game":"gta6"})"), caller); };
  const auto open_failed = [&](CallerInfo caller) {
    return call("block_preview_open_failed",
                parse(R"({"game":"gta6","seq":4,"generation":3,"reason":"ready-timeout","elapsedMs":15000})"), caller);
  };
  const std::string line =
      "[blocks] page open failed game=gta6 seq=4 generation=3 reason=ReadyTimeout elapsed_ms=15000 mount_ms=None";

  // Before the block foundation registered its state every caller is refused.
  Answer early = stamp(main_caller);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value.as_string(), "not_permitted");
  Answer early_open = open_failed(main_caller);
  EXPECT_TRUE(early_open.ok);
  EXPECT_TRUE(early_open.value.is_null());
  EXPECT_EQ(log_->tail().find(line), std::string::npos);

  start_blocks();
  struct Case {
    CallerInfo caller;
    std::string stamp_answer;
    bool logged;
  };
  const Case cases[] = {
      // No block list key was built in: the list is missing, so unavailable.
      {main_caller, "unavailable", true},
      {CallerInfo{"runtime-notice", "ridod://localhost"}, "not_permitted", false},
      {CallerInfo{"main", "http://localhost"}, "not_permitted", false},
      {CallerInfo{"main", ""}, "not_permitted", false},
  };
  for (const auto& c : cases) {
    log::clear_log_tail(*log_);
    const Answer s = stamp(c.caller);
    EXPECT_FALSE(s.ok) << c.caller.label << " " << c.caller.frame_origin;
    EXPECT_EQ(s.value.as_string(), c.stamp_answer) << c.caller.label << " " << c.caller.frame_origin;
    const Answer o = open_failed(c.caller);
    EXPECT_TRUE(o.ok && o.value.is_null());
    EXPECT_EQ(log_->tail().find(line) != std::string::npos, c.logged) << c.caller.label << " " << c.caller.frame_origin;
  }
  // The account facts of a game key that is no host-account key are
  // refused before anything else is looked at.
  const Answer account = call("block_host_account", parse(R"({"game":"gta6 x","update":{"stamp":{"account":null,)"
                                                          R"("login":null,"selection":null,"synthetic":false},)"
                                                          R"("playerKey":"x","rollout":null}})"));
  EXPECT_FALSE(account.ok);
  ASSERT_TRUE(account.value.is_string());
  EXPECT_EQ(account.value.as_string(), "invalid_params");
}

TEST(SignedBlockApp, StartsOnceWithTheBuildsKeyAndIdentifier) {
  ridod::testing::TempDir dir;
  const auto key = ridod::testing::TestSigningKey::generate();
  struct Case {
    std::string identifier;
    std::string key_text;
    bool running;
    bool block_list;
    // The foundation opened the download store: permits offer downloads.
    bool downloads = false;
  };
  const Case cases[] = {
      {"com.ridod.tidewell", key.public_key_base64(), true, true},
      {"com.ridod.tidewell", key.public_key_base64(), true, true, true},
      {"com.ridod.tidewell", "", true, false},
      {"com.ridod.tidewell", "not a key", true, false},
      {"com.ridod.lanternhall.tavix.preview", key.public_key_base64(), false, false},
      {"com.ridod.lanternhall.tavix.preview", key.public_key_base64(), false, false, true},
  };
  for (const auto& c : cases) {
    SignedCommandStates states;
    SignedBlockStart start;
    start.app_identifier = c.identifier;
    start.local_data_dir = dir.path();
    start.block_list_key = c.key_text;
    start.download_host = "dl.example.test";
    start.now = std::chrono::system_clock::now();
    start.downloads = c.downloads;
    ASSERT_TRUE(start_signed_block_app(states, start, nullptr));
    const auto app = states.block_app();
    ASSERT_TRUE(app && app->preview);
    EXPECT_EQ(app->preview->running, c.running) << c.identifier;
    EXPECT_EQ(app->preview->has_download_host, c.downloads) << c.identifier;
    EXPECT_EQ(app->preview->permit_file, dir.path() / "tavix-preview-permit");
    EXPECT_EQ(app->block_list != nullptr, c.block_list) << c.key_text;
    if (app->block_list) {
      // The first load found no accepted list: the run starts without one.
      const auto snapshot = app->block_list->snapshot();
      EXPECT_EQ(snapshot.load, block_manifest::BlockListLoad::loaded);
      EXPECT_FALSE(snapshot.current);
      EXPECT_EQ(app->block_list->settings().address, "https://dl.example.test/blocks/v1/block-list.json");
      EXPECT_EQ(app->block_list->settings().accepted_path.parent_path().parent_path().parent_path(),
                dir.path() / "block-manifest");
    }
    // A second start keeps the first state.
    EXPECT_FALSE(start_signed_block_app(states, start, nullptr));
    EXPECT_EQ(states.block_app(), app);
  }
}

// With the runtime, the block list's refresh loop loads the accepted list
// and fetches at once; a focus gain of the main window fetches again, of
// another window not; stopping ends the loop.
TEST_F(SignedCommandsTest, BlockListLoopRunsOnTheRuntimeAndRefreshesOnMainWindowFocus) {
  server_.handle("/blocks/v1/block-list.json", [](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.status = 404;
    return reply;
  });
  async::Runtime runtime(async::Runtime::Options{.io_threads = 1, .blocking_threads = 1});
  SignedCommandStates states;
  SignedBlockStart start;
  start.app_identifier = "com.ridod.tidewell";
  start.local_data_dir = dir_ / "loop";
  start.block_list_key = key_.public_key_base64();
  start.download_host = "download.ridod.example";
  start.now = std::chrono::system_clock::now();
  ASSERT_TRUE(start_signed_block_app(states, start, &runtime));
  const auto app = states.block_app();
  ASSERT_TRUE(app && app->block_list);

  const auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == "/blocks/v1/block-list.json" ? 1 : 0;
    return n;
  };
  const auto wait_for_fetches = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fetches() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fetches();
  };
  EXPECT_EQ(wait_for_fetches(1), 1u);
  EXPECT_EQ(app->block_list->snapshot().load, block_manifest::BlockListLoad::loaded);

  // Other windows and focus losses start nothing.
  EXPECT_FALSE(states.on_window_event(runtime, "runtime-notice", true));
  EXPECT_FALSE(states.on_window_event(runtime, "main", false));
  // A focus gain of the main window starts a refresh; one that arrives
  // while the loop's refresh still runs only waits for it, so the window
  // is focused again until a refresh fetches.
  const auto focus_until_fetches = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (fetches() < n && std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(states.on_window_event(runtime, "main", true));
      const auto wait_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (fetches() < n && std::chrono::steady_clock::now() < wait_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return fetches();
  };
  EXPECT_EQ(focus_until_fetches(2), 2u);

  // Stopping ends the loop; the state stays and a focus still refreshes.
  states.stop_block_list();
  EXPECT_EQ(focus_until_fetches(3), 3u);
  runtime.shutdown();
}

// ---- The configuration watch through its commands --------------------------------
struct ChannelScripts {
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : scripts) n += s.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

bool wait_for_scripts(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST_F(SignedCommandsTest, ConfigurationWatchStreamsRowsIntoThePageChannelUntilUnwatched) {
  namespace cfg = blocks::config;
  namespace cr = content_rules;
  auto scripts = std::make_shared<ChannelScripts>();
  ASSERT_TRUE(register_config_watch_commands(dispatcher_, states_, runtime_,
                                             [scripts](const std::string& label, const std::string& script) {
                                               std::lock_guard lock(scripts->mutex);
                                               scripts->scripts.push_back(label + "|" + script);
                                               return true;
                                             }));
  register_sessions();
  register_block_pages();
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  const std::array owners{shell::CommandOwner::signed_content};
  EXPECT_EQ(wiring_mismatches(dispatcher_, owners), std::vector<std::string>{});
  const auto watch_args = [](std::string channel, bool configuration) {
    return parse(R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'a') +
                 R"(","installId":"inst-1","channel":")" + channel + R"(","configuration":)" +
                 (configuration ? "true" : "false") + "}");
  };
  // Refusals before any subscription: no service yet, a channel that is not
  // one, the managed mods watch.
  auto early = call("block_preview_managed_watch", watch_args("__CHANNEL__:7", true));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, managed_error(payload::TaskError::unavailable));
  auto no_channel = call("block_preview_managed_watch", watch_args("seven", true));
  EXPECT_FALSE(no_channel.ok);
  EXPECT_EQ(no_channel.value.as_string(),
            "invalid args `channel` for command `block_preview_managed_watch`: not a channel");
  // The managed watch: unavailable until the managed service is opened, then
  // refused by the admission while no page is mounted.
  auto managed = call("block_preview_managed_watch", watch_args("__CHANNEL__:7", false));
  EXPECT_FALSE(managed.ok);
  EXPECT_EQ(managed.value, managed_error(payload::TaskError::unavailable));
  ASSERT_TRUE(start_managed_service(states_, dir_.path() / "local", runtime_, ManagedStartParts{}));
  managed = call("block_preview_managed_watch", watch_args("__CHANNEL__:7", false));
  EXPECT_FALSE(managed.ok);
  EXPECT_EQ(managed.value, managed_error(payload::TaskError::unavailable));
  auto unknown = call("block_preview_managed_unwatch", parse(R"({"subscriptionId":"never-issued"})"));
  EXPECT_TRUE(unknown.ok);

  // A service over a real settings file; the page's admission is the
  // test's, so that its currency can be switched off.
  const auto game = dir_ / "game";
  ridod::testing::write_bytes(game / "data/7952987A/settings.ini", "[Graphics]\nfps = 30\n");
  auto service = std::make_shared<cfg::ConfigurationService>();
  service->data_folder = dir_ / "local";
  auto store = blocks::open_config_store(service->data_folder);
  ASSERT_TRUE(store);
  service->store = *store;
  service->named_locks = std::make_shared<async::NamedLockTable>();
  service->operations = std::make_shared<blocks::RegisteredOperations>();
  cfg::ConfigInstallation installation;
  installation.install_id = "inst-1";
  installation.install_path = game;
  installation.game_folder = game;
  installation.runtime_root = dir_ / "runtime";
  installation.identity = {"gta6", "inst-1", "slot"};
  installation.fingerprint = std::string(64, 'e');
  cr::ConfigFile settings;
  settings.configId = "settings";
  settings.rootId = cr::ConfigRoot::dataRoot;
  settings.relativePath = std::string(cr::settings_file_path);
  cr::ConfigKey fps;
  fps.keyId = "fps";
  fps.section = "Graphics";
  fps.name = "fps";
  fps.domain = parse(R"({"kind":"integer","min":0,"max":240})");
  settings.keys.push_back(fps);
  installation.files = {settings};
  service->neighbours.resolve_installation = [installation](const payload::Scope&)
      -> cfg::ConfigResult<cfg::ConfigInstallation> { return installation; };
  service->neighbours.is_game_running = [](const cfg::ConfigInstallation&) { return false; };
  auto current = std::make_shared<std::atomic<bool>>(true);
  auto permit = std::make_shared<blocks::PagePermit>();
  service->admit = [permit, current](const cfg::ConfigPageCall& page,
                                     payload::PermissionGroup group) -> cfg::ConfigResult<cfg::ConfigAdmission> {
    blocks::Binding binding;
    binding.scope.game = "gta6";
    binding.scope.install = page.install_id;
    binding.generation = page.generation;
    binding.release_id = "release-1";
    return cfg::ConfigAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [current] { return current->load(); }};
  };
  states_->set_config_service(service);

  auto watched = call("block_preview_managed_watch", watch_args("__CHANNEL__:7", true));
  ASSERT_TRUE(watched.ok) << json::to_json_text(watched.value).value_or("");
  ASSERT_TRUE(watched.value.is_string());
  const std::string subscription = watched.value.as_string();
  EXPECT_EQ(subscription.size(), 32u);
  EXPECT_EQ(subscription.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A change applied through the managed command reaches the channel.
  const auto managed_call = [&](const std::string& request) {
    return call("block_preview_managed", parse(R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'a') +
                                               R"(","installId":"inst-1","request":)" + request + "}"));
  };
  const auto apply_fps = [&](int value, const std::string& request_id) {
    auto read = managed_call(R"({"name":"config.read","args":{"installId":"inst-1","configId":"settings"}})");
    EXPECT_TRUE(read.ok);
    const std::string version = read.value.as_object().find("fileVersion")->as_string();
    auto preview = managed_call(
        R"({"name":"config.preview","args":{"intent":"write","installId":"inst-1","configId":"settings","fileVersion":")" +
        version + R"(","values":{"fps":)" + std::to_string(value) + "}}}");
    EXPECT_TRUE(preview.ok) << json::to_json_text(preview.value).value_or("");
    const std::string plan = preview.value.as_object().find("plan")->as_string();
    auto applied = managed_call(R"({"name":"config.apply","args":{"planId":")" + plan + R"(","requestId":")" +
                                request_id + R"("}})");
    EXPECT_TRUE(applied.ok) << json::to_json_text(applied.value).value_or("");
  };
  apply_fps(60, "req-1");
  const std::string callback = "main|window.__RIDOD_IPC__ && window.__RIDOD_IPC__.runCallback(7, ";
  ASSERT_TRUE(wait_for_scripts([&] { return scripts->count("\"req-1\"") > 0 || scripts->count("operationId") > 0; }));
  EXPECT_GT(scripts->count(callback), 0u);
  EXPECT_GT(scripts->count("\"index\":0"), 0u);
  EXPECT_EQ(states_->config_watch_table()->size(), 1u);

  // Unwatching ends it: nothing more reaches the channel.
  auto ended = call("block_preview_managed_unwatch", parse(R"({"subscriptionId":")" + subscription + "\"}"));
  ASSERT_TRUE(ended.ok);
  EXPECT_TRUE(ended.value.is_null());
  EXPECT_EQ(states_->config_watch_table()->size(), 0u);
  auto again = call("block_preview_managed_unwatch", parse(R"({"subscriptionId":")" + subscription + "\"}"));
  EXPECT_TRUE(again.ok);
  std::this_thread::sleep_for(300ms);
  const std::size_t seen = scripts->count(callback);
  apply_fps(90, "req-2");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(scripts->count(callback), seen);

  // A page that is no longer current gets no subscription; a watch whose
  // page goes away ends by itself within a tick.
  auto second = call("block_preview_managed_watch", watch_args("__CHANNEL__:8", true));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(states_->config_watch_table()->size(), 1u);
  current->store(false);
  EXPECT_TRUE(wait_for_scripts([&] { return states_->config_watch_table()->size() == 0; }));
  auto refused = call("block_preview_managed_watch", watch_args("__CHANNEL__:9", true));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, managed_error(payload::TaskError::unavailable));
}

}  // namespace
}  // namespace ridod::program
