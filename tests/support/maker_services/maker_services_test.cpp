// The stand-in for the maker's services, met by the program's real clients
// over real HTTPS: every document it publishes is accepted by the client
// that calls it and verified with the maker key's public half, the one
// key a build for the local services is configured with; and every fault
// switch makes that client fail the way the real service failing would.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <set>
#include <tuple>
#include <variant>

#include "commands/block_manifest/block_list_source.hpp"
#include "commands/block_manifest/release_install.hpp"
#include "support/maker_services/managed_library.hpp"
#include "support/maker_services/gta6_mod_library.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/managed/library/package_index.hpp"
#include "commands/bulletin/bulletin.hpp"
#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/tool_files.hpp"
#include "commands/hub/hub.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "commands/voice_manifest/voice_manifest.hpp"
#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/http/profiles.hpp"
#include "core/http/url.hpp"
#include "support/maker_services/connect_proxy.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/qr_picture.hpp"
#include "support/maker_services/qr_reading.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing::maker {
namespace {

using namespace std::chrono_literals;
namespace bm = block_manifest;
namespace ss = signed_sources;
using Clock = std::chrono::system_clock;

MakerServices::Options quick_options() {
  MakerServices::Options o;
  o.slow_delay = 3000ms;
  o.wechat_confirm_delay = 3s;
  return o;
}

class MakerServicesTest : public ::testing::Test {
protected:
  MakerServices services_{quick_options()};
  http::ScopedNetworkOverrides network_{services_.overrides()};
  ss::ScopedSignedSourceKeys source_keys_{
      ss::SignedSourceKeyTexts{services_.maker_key().public_key_base64(), services_.maker_key().public_key_base64()}};
  bulletin::ScopedBulletinKeys bulletin_keys_{
      bulletin::BulletinKeyTexts{services_.maker_key().public_key_base64(), ""}};
  TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = async::block_on(runtime_, std::move(task));
    if (!result) throw std::runtime_error("task failed");
    return std::move(*result);
  }

  std::shared_ptr<bm::BlockListState> block_state(const std::filesystem::path& data) {
    bm::BlockListStart start{std::string(bm::normal_app_identifier), services_.maker_key().public_key_base64(), data,
                             services_.hosts().blocks};
    return bm::make_block_list_state(start, {});
  }

  // A full preparation of a game's page: list refresh, then install.
  bm::PageResult<std::unique_ptr<bm::LoadedBlockRelease>> prepare(const std::shared_ptr<bm::BlockListState>& state,
                                                                  const std::filesystem::path& data,
                                                                  const std::string& game) {
    bm::BlockReleaseApp app{runtime_, state, std::make_shared<bm::SignInState>(), data};
    app.install_lock = async::AsyncRwLock::make();
    auto done = run(bm::ensure_block_release(std::move(app), game, std::nullopt, 0));
    // The refresh may go on after the preparation; let it end first.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (state->refresh_permit()->is_held() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done;
  }

  http::Client client(http::ClientProfile profile) { return *http::Client::create(std::move(profile)); }

  // Whether a slow answer from a range's start waits at the file's middle.
  enum class Pause : std::uint8_t { held, none };
  struct RangeCase {
    std::uint64_t from;
    Pause pause;
  };
  // Each range from `from` to the end is the rest of `bytes`, and waits
  // (at least the slow fault's delay) exactly where the case says.
  void expect_held_at_middle(const std::string& address, const std::string& bytes,
                             std::initializer_list<RangeCase> cases) {
    for (const RangeCase c : cases) {
      SCOPED_TRACE(c.from);
      const auto start = std::chrono::steady_clock::now();
      const auto [status, body] = get(address, {{"Range", "bytes=" + std::to_string(c.from) + "-"}});
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(status, 206);
      EXPECT_EQ(body, bytes.substr(c.from));
      EXPECT_EQ(took >= quick_options().slow_delay ? Pause::held : Pause::none, c.pause)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
  }
  std::pair<int, std::string> get(const std::string& address, std::vector<http::Header> headers = {}) {
    auto c = client(http::bulletin_profile());
    http::Request request;
    request.method = "GET";
    request.url = address;
    request.headers = std::move(headers);
    auto sent = run(c.send(std::move(request)));
    if (!sent) return {0, ""};
    auto body = run(sent->read_all());
    return {sent->status(), body ? *body : std::string()};
  }
};

// The answers as the front end receives them.
template <class T>
std::string compact_text(const T& value) {
  return json::to_json_text(value, json::Style::compact).value();
}

TEST_F(MakerServicesTest, EverySupportedGamesPageInstallsFromTheSignedList) {
  for (const auto& game : supported_game_keys()) {
    SCOPED_TRACE(game);
    const auto data = dir_.path() / game;
    auto state = block_state(data);
    ASSERT_NE(state, nullptr);
    auto prepared = prepare(state, data, game);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().word();
    EXPECT_EQ((*prepared)->release, services_.release(game).release);
    // GTA6's description declares the configuration build of the stand-in
    // runtime, checked like any other description.
    const auto& versions = (*prepared)->game.description.versions;
    const bool configured = !versions.empty() && versions[0].configurations.builds.size() == 1 &&
                            versions[0].configurations.builds[0].binarySha256 ==
                                crypto::sha256_hex(configured_runtime_bytes);
    EXPECT_EQ(configured, game == "gta6");
    // The page is our own and speaks only through the block SDK; the
    // archive the client checked against the list's digest holds it.
    const auto page = sdk_page_release_options(game);
    ASSERT_EQ(page.extra_files.size(), 2u);
    EXPECT_EQ(page.extra_files[0].first, "page.js");
    EXPECT_NE(page.extra_files[0].second.find("window.ridod.call(\"hardware.read\""), std::string::npos);
    EXPECT_NE(services_.release(game).page_zip.find("page.js"), std::string::npos);
    // Its own layout: light text on a dark ground, linked from the page.
    EXPECT_EQ(page.extra_files[1].first, "page.css");
    EXPECT_NE(page.extra_files[1].second.find("color: #e8ecf2"), std::string::npos);
    EXPECT_NE(page.index_html.find("<link rel=\"stylesheet\" href=\"page.css\">"), std::string::npos);
    EXPECT_NE(services_.release(game).page_zip.find("page.css"), std::string::npos);

    // The description the client checked gives the page a game to play:
    // one version found through Steam, launched as its program, with a
    // launch option, and the artifact the page downloads, pinned to the
    // bytes the stand-in serves.
    const auto& description = (*prepared)->game.description;
    ASSERT_EQ(description.versions.size(), 1u);
    const auto& version = description.versions[0];
    EXPECT_EQ(version.versionId, "pc");
    ASSERT_FALSE(version.processNames.empty());
    EXPECT_EQ(version.processNames[0], page_game_executable);
    ASSERT_EQ(version.findRules.rules.size(), 1u);
    EXPECT_EQ(version.findRules.rules[0].app_id, page_game_steam_app_id(game));
    const auto* launch = std::get_if<content_rules::LaunchExecutable>(&version.launch.form);
    ASSERT_NE(launch, nullptr);
    EXPECT_EQ(launch->entry, page_game_executable);
    ASSERT_EQ(version.launchOptions.size(), 1u);
    EXPECT_EQ(version.launchOptions[0].optionId, "hud");
    // Only GTA6's page is offered configuration files.
    EXPECT_EQ(version.configurations.builds.empty(), game != "gta6");
    const auto artifact = std::find_if(description.artifacts.begin(), description.artifacts.end(),
                                       [](const auto& a) { return a.artifactId == page_artifact_id; });
    ASSERT_NE(artifact, description.artifacts.end());
    EXPECT_EQ(artifact->url, page_artifact_address(game, services_.hosts().download));
    EXPECT_EQ(artifact->size, page_artifact_bytes().size());
    EXPECT_EQ(artifact->sha256, crypto::sha256_hex(page_artifact_bytes()));
  }
}

TEST_F(MakerServicesTest, Gta6sSaveLibraryNamesItsCuratedSaveWhoseArchiveIsServedWithFaults) {
  const auto data = dir_.path() / "gta6-library";
  auto state = block_state(data);
  ASSERT_NE(state, nullptr);
  auto prepared = prepare(state, data, "gta6");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().word();
  const auto& description = (*prepared)->game.description;
  ASSERT_EQ(description.versions.at(0).saveLibrary.size(), 1u);
  const auto& entry = description.versions[0].saveLibrary[0];
  EXPECT_EQ(entry.nodeId, gta6_save_library_node);
  EXPECT_EQ(entry.title, "精选存档");
  const auto artifact = std::find_if(description.artifacts.begin(), description.artifacts.end(),
                                     [&](const auto& a) { return a.artifactId == entry.artifactId; });
  ASSERT_NE(artifact, description.artifacts.end());
  EXPECT_EQ(artifact->format, "zip");
  EXPECT_EQ(artifact->purpose, content_rules::ArtifactPurpose::resource);
  EXPECT_EQ(artifact->sha256, crypto::sha256_hex(gta6_save_library_bytes()));
  const std::string address = "https://" + std::string(services_.hosts().download) + gta6_save_library_path();
  EXPECT_EQ(artifact->url, address);
  const auto [status, body] = get(address);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body, gta6_save_library_bytes());
  ASSERT_TRUE(services_.set_fault(Endpoint::page_artifact, Fault::server_error));
  EXPECT_EQ(get(address).first, 503);
  ASSERT_TRUE(services_.set_fault(Endpoint::page_artifact, Fault::cut));
  EXPECT_LT(get(address).second.size(), gta6_save_library_bytes().size());
  ASSERT_TRUE(services_.set_fault(Endpoint::page_artifact, Fault::none));
  // The other games have no save library.
  const auto other = dir_.path() / "pbz-library";
  auto pbz_state = block_state(other);
  ASSERT_NE(pbz_state, nullptr);
  auto pbz = prepare(pbz_state, other, "pbz");
  ASSERT_TRUE(pbz.has_value());
  EXPECT_TRUE((*pbz)->game.description.versions.at(0).saveLibrary.empty());
}

TEST_F(MakerServicesTest, ThePageArtifactIsServedWithRangesAndASlowMiddle) {
  const std::string& bytes = page_artifact_bytes();
  const std::string address = page_artifact_address("gta6", services_.hosts().download);
  const auto [status, body] = get(address);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(crypto::sha256_hex(body), crypto::sha256_hex(bytes));
  // A resume from a checkpoint gets the rest of the same file.
  const std::uint64_t from = bytes.size() - 1000;
  const auto [rest_status, rest] = get(address, {{"Range", "bytes=" + std::to_string(from) + "-"}});
  EXPECT_EQ(rest_status, 206);
  EXPECT_EQ(rest, bytes.substr(from));

  // Slow: an answer from the start pauses at the middle and then goes on;
  // one that starts past the middle is not held up.
  ASSERT_TRUE(services_.set_fault(Endpoint::page_artifact, Fault::slow));
  expect_held_at_middle(address, bytes, {{0, Pause::held}, {bytes.size() / 2 + 1, Pause::none}});
  // Cut: the connection closes half-way, the client sees no whole body.
  ASSERT_TRUE(services_.set_fault(Endpoint::page_artifact, Fault::cut));
  EXPECT_NE(get(address).second, bytes);
  services_.clear_faults();
  EXPECT_EQ(get(address).second, bytes);
}

// The runtime package held at its middle while slow, so that a download of
// it stays in flight; the same file whole once the fault is off.
TEST_F(MakerServicesTest, TheRuntimePackageHoldsAtItsMiddleWhileSlow) {
  const std::string address = "https://" + services_.hosts().download + "/runtimes/ue4ss-la/runtime.zip";
  const auto [status, bytes] = get(address);
  ASSERT_EQ(status, 200);
  ASSERT_GT(bytes.size(), 2u);
  ASSERT_TRUE(services_.set_fault(Endpoint::runtime_package, Fault::slow));
  expect_held_at_middle(address, bytes,
                        {{0, Pause::held}, {bytes.size() / 2 - 1, Pause::held}, {bytes.size() / 2, Pause::none}});
  services_.clear_faults();
  EXPECT_EQ(get(address).second, bytes);
}

TEST_F(MakerServicesTest, VevidovOROsReleaseCarriesTheSignedModLibraryAndItsArchiveIsServed) {
  const auto data = dir_.path() / "library";
  auto state = block_state(data);
  ASSERT_NE(state, nullptr);
  auto prepared = prepare(state, data, std::string(managed_library_game));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().word();
  // The client checked the library's signature and its sequence number.
  ASSERT_TRUE((*prepared)->library.has_value());
  EXPECT_EQ((*prepared)->library->seq, managed_library_seq);
  ASSERT_EQ((*prepared)->library->items.size(), 1u);
  const auto& item = (*prepared)->library->items[0].as_object();
  EXPECT_EQ(item.find("itemId")->as_string(), managed_library_item);
  // The archive the item names is served with the digest and size it declares.
  const auto [status, body] = get(item.find("url")->as_string());
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body.size(), item.find("size")->as_unsigned());
  EXPECT_EQ(crypto::sha256_hex(body), item.find("sha256")->as_string());
  // The games without managed mods carry none.
  const auto other = dir_.path() / "other";
  auto other_state = block_state(other);
  auto poe = prepare(other_state, other, "poe1");
  ASSERT_TRUE(poe.has_value());
  EXPECT_FALSE((*poe)->library.has_value());
}

TEST_F(MakerServicesTest, Gta6sReleaseCarriesAModLibraryTheProgramAcceptsAndItsRuntimeBuildIsServed) {
  const auto data = dir_.path() / "gta6-mods";
  auto state = block_state(data);
  ASSERT_NE(state, nullptr);
  auto prepared = prepare(state, data, "gta6");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().word();
  ASSERT_TRUE((*prepared)->library.has_value());
  EXPECT_EQ((*prepared)->library->seq, gta6_mod_library_seq);
  // The program's own library check accepts every item.
  const auto& artifacts = (*prepared)->game.description.artifacts;
  const auto library = managed::build_artifact_library("gta6", (*prepared)->library->items, artifacts);
  EXPECT_TRUE(library.rejected.empty()) << library.rejected.begin()->first << ": " << library.rejected.begin()->second;
  ASSERT_EQ(library.items.size(), gta6_mod_items.size());
  // One needs the runtime the release offers; the two traffic mods share
  // their exclusive group.
  const auto& lights = library.items.at(std::string(gta6_lights_item)).declaration;
  ASSERT_EQ(lights.runtime_requirements.size(), 1u);
  EXPECT_EQ(lights.runtime_requirements[0].id, "vantle");
  EXPECT_EQ(lights.runtime_requirements[0].version, gta6_runtime_version);
  for (const auto id : {gta6_calm_traffic_item, gta6_busy_traffic_item}) {
    const auto& groups = library.items.at(std::string(id)).declaration.exclusive_groups;
    ASSERT_EQ(groups.size(), 1u) << id;
    EXPECT_EQ(groups[0].group_id, gta6_traffic_group);
  }
  // Each archive is served as its item declares it.
  for (const auto& [id, item] : library.items) {
    const auto [status, body] = get(item.artifact.url);
    ASSERT_EQ(status, 200) << id;
    EXPECT_EQ(body.size(), item.artifact.size) << id;
    EXPECT_EQ(crypto::sha256_hex(body), item.artifact.sha256) << id;
  }
  // The runtime build is served as the description declares it, and the
  // engine reads its package: the executable is the configured build.
  const auto runtime = std::find_if(artifacts.begin(), artifacts.end(),
                                    [](const auto& a) { return a.artifactId == configured_runtime_artifact; });
  ASSERT_NE(runtime, artifacts.end());
  EXPECT_EQ(runtime->version, gta6_runtime_version);
  const auto [status, package] = get(runtime->url);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(package.size(), runtime->size);
  EXPECT_EQ(crypto::sha256_hex(package), runtime->sha256);
  const auto saved = dir_.path() / "runtime.zip";
  std::ofstream(saved, std::ios::binary) << package;
  const auto files = managed::plan_vantle_package(saved);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), gta6_runtime_files().size());
  const auto exe = std::find_if(files->begin(), files->end(), [](const auto& f) { return f.managed_path == "bin/vantle.exe"; });
  ASSERT_NE(exe, files->end());
  EXPECT_EQ(exe->stamp.sha256, crypto::sha256_hex(configured_runtime_bytes));
}

// The runtime build GTA6's release publishes, by default and with a run's
// own program as its "bin/vantle.exe": the package served, the size and
// digest the description declares for it, and the configuration build's
// digest all follow the executable the package holds.
// With an installer given, the stand-in serves its bytes at the address
// the build names for the Visual C++ runtime, whose host is then one of the
// service hosts, and holds them at the middle while the runtime package is
// slow; without one it serves no such address.
TEST(MakerServicesVcRuntime, TheInstallerGivenIsServedAtTheBuildsAddressAndHeldAtItsMiddleWhileSlow) {
  const auto address_of = [](const MakerServices& services) -> std::optional<std::string> {
    for (const auto& a : services.served_addresses()) {
      if (a.client == "Visual C++ runtime") return "https://" + a.host + a.path;
    }
    return std::nullopt;
  };
  const auto serves_host = [](const MakerServices& services) {
    const auto names = services.host_names();
    return std::find(names.begin(), names.end(), services.hosts().vc_runtime_installer) != names.end();
  };
  {
    const MakerServices without(quick_options());
    EXPECT_FALSE(address_of(without));
    EXPECT_FALSE(serves_host(without));
  }
  TempDir dir;
  const std::string bytes(20000, 'v');
  std::ofstream(dir.path() / "vc_redist.x64.exe", std::ios::binary) << bytes;
  auto options = quick_options();
  options.vc_runtime_installer = dir.path() / "vc_redist.x64.exe";
  MakerServices services(options);
  const auto address = address_of(services);
  ASSERT_TRUE(address);
  EXPECT_TRUE(serves_host(services));
  http::ScopedNetworkOverrides network(services.overrides());
  async::Runtime runtime(async::Runtime::Options{1, 2});
  const auto get = [&](std::vector<http::Header> headers) -> std::pair<int, std::string> {
    auto client = *http::Client::create(http::bulletin_profile());
    http::Request request;
    request.method = "GET";
    request.url = *address;
    request.headers = std::move(headers);
    auto sent = async::block_on(runtime, client.send(std::move(request)));
    if (!sent || !*sent) return {0, ""};
    auto body = async::block_on(runtime, (*sent)->read_all());
    return {(*sent)->status(), body && *body ? **body : std::string()};
  };
  EXPECT_EQ(get({}), (std::pair<int, std::string>{200, bytes}));
  ASSERT_TRUE(services.set_fault(Endpoint::runtime_package, Fault::slow));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get({{"Range", "bytes=100-"}}), (std::pair<int, std::string>{206, bytes.substr(100)}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick_options().slow_delay);
}

TEST(MakerServicesRuntimeBuild, EveryDigestOfThePublishedRuntimeBuildFollowsItsExecutable) {
  struct Case {
    const char* name;
    std::optional<std::string> program;
    std::string executable;
  };
  const std::string own_program = "#!/bin/sh\n# a run's own runtime program\nexit 0\n";
  const std::vector<Case> cases = {
      {"the configured build", std::nullopt, std::string(configured_runtime_bytes)},
      {"a run's own program", own_program, own_program},
  };
  // A member of an object, or null.
  const auto member = [](const json::Value& value, std::string_view key) -> json::Value {
    const json::Value* found = value.is_object() ? value.as_object().find(key) : nullptr;
    return found != nullptr ? *found : json::Value();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quick_options();
    options.runtime_program = c.program;
    MakerServices services(options);
    EXPECT_EQ(services.runtime_program(), c.executable);
    http::ScopedNetworkOverrides network(services.overrides());
    async::Runtime runtime(async::Runtime::Options{1, 2});
    TempDir dir;

    const auto document = json::from_text<json::Value>(services.release("gta6").game_json);
    ASSERT_TRUE(document);
    const json::Value definition = member(*document, "definition");
    const json::Value versions = member(definition, "versions");
    ASSERT_TRUE(versions.is_array() && !versions.as_array().empty());
    const json::Value builds = member(versions.as_array()[0], "configurations");
    ASSERT_TRUE(builds.is_array() && builds.as_array().size() == 1);
    EXPECT_EQ(member(builds.as_array()[0], "binarySha256"), json::Value(crypto::sha256_hex(c.executable)));
    json::Value runtime_artifact;
    const json::Value artifacts = member(definition, "artifacts");
    ASSERT_TRUE(artifacts.is_array());
    for (const auto& artifact : artifacts.as_array()) {
      if (member(artifact, "artifactId") == json::Value(std::string(configured_runtime_artifact))) runtime_artifact = artifact;
    }
    ASSERT_TRUE(runtime_artifact.is_object());
    ASSERT_TRUE(member(runtime_artifact, "url").is_string());

    auto client = *http::Client::create(http::bulletin_profile());
    http::Request request;
    request.method = "GET";
    request.url = member(runtime_artifact, "url").as_string();
    auto sent = async::block_on(runtime, client.send(std::move(request)));
    ASSERT_TRUE(sent && *sent);
    ASSERT_EQ((*sent)->status(), 200);
    auto read = async::block_on(runtime, (*sent)->read_all());
    ASSERT_TRUE(read && *read);
    const std::string package = **read;
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(member(runtime_artifact, "size"), json::Value(static_cast<std::uint64_t>(package.size())));
    EXPECT_EQ(member(runtime_artifact, "sha256"), json::Value(crypto::sha256_hex(package)));
    // The engine's own reading of the package finds the executable.
    const auto saved = dir.path() / "runtime.zip";
    std::ofstream(saved, std::ios::binary) << package;
    const auto files = managed::plan_vantle_package(saved);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), gta6_runtime_files(c.executable).size());
    const auto exe =
        std::find_if(files->begin(), files->end(), [](const auto& f) { return f.managed_path == "bin/vantle.exe"; });
    ASSERT_NE(exe, files->end());
    EXPECT_EQ(exe->stamp.sha256, crypto::sha256_hex(c.executable));
    EXPECT_EQ(exe->stamp.size, c.executable.size());
  }
}

TEST_F(MakerServicesTest, AnUnknownPathAnswersAReadable404WithTheServedPathsAccessHeaders) {
  // What the page's fetch sees of an answer: its status and the access headers.
  struct Seen {
    int status = 0;
    std::string allow_origin, allow_methods, allow_headers, expose;
    bool operator==(const Seen&) const = default;
  };
  const auto ask = [&](const std::string& method, const std::string& path) {
    auto c = client(http::bulletin_profile());
    http::Request request;
    request.method = method;
    request.url = "https://" + services_.hosts().api + path;
    request.headers = {{"Origin", "ridod://localhost"}};
    if (method == "OPTIONS") request.headers.push_back({"Access-Control-Request-Method", "GET"});
    auto sent = run(c.send(std::move(request)));
    EXPECT_TRUE(sent.has_value()) << method << " " << path;
    if (!sent) return Seen{};
    const auto text = [&](std::string_view name) {
      const std::string* value = sent->header(name);
      return value != nullptr ? *value : std::string();
    };
    return Seen{sent->status(), text("Access-Control-Allow-Origin"), text("Access-Control-Allow-Methods"),
                text("Access-Control-Allow-Headers"), text("Access-Control-Expose-Headers")};
  };
  for (const std::string path : {"/games/lostark/servers/no-such-list", "/users/signin/no-such-way", "/no/such/path"}) {
    SCOPED_TRACE(path);
    const Seen preflight = ask("OPTIONS", path);
    const Seen served_preflight = ask("OPTIONS", "/games");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight, served_preflight);
    const Seen answer = ask("GET", path);
    Seen served = ask("GET", "/games");
    EXPECT_EQ(served.status, 200);
    served.status = 404;
    EXPECT_EQ(answer, served);
    EXPECT_EQ(answer.allow_origin, "ridod://localhost");
  }
  // Its body is the service's own 404 form, which the page can read.
  const auto [status, body] = get("https://" + services_.hosts().api + "/no/such/path", {{"Origin", "ridod://localhost"}});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, R"({"code":404})");
}

// The paths the front end names in its calls of the web API, from its own
// sources: the first argument of every get, post, put and delete of its API
// client given as a text, and every account path text (the bindings name
// theirs in tables).
std::set<std::string> front_end_paths() {
  std::set<std::string> paths;
  const std::regex call(R"re(\b(?:api|deps)\s*\.(?:get|post|put|delete)(?:<[^()]*>)?\(\s*"([a-zA-Z0-9_/\-]+)")re");
  const std::regex account(R"re("(users/[a-zA-Z0-9_/\-]+)")re");
  const auto root = std::filesystem::path(RIDOD_SOURCE_ROOT) / "front_end" / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find(".test.") != std::string::npos ||
        entry.path().parent_path().filename() == "test" || (!name.ends_with(".ts") && !name.ends_with(".tsx")))
      continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::regex* pattern : {&call, &account}) {
      for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) paths.insert((*it)[1]);
    }
  }
  return paths;
}

TEST_F(MakerServicesTest, EveryPathTheFrontEndCallsIsServedToThePage) {
  // Method, path and query of every call, the template paths spelled out
  // for each game and account they name; calls that need the account carry
  // its token, as the front end's do once signed in.
  struct Call {
    std::string method, path, query;
  };
  std::vector<Call> calls{
      {"GET", "ping", ""},
      {"GET", "games", ""},
      {"GET", "settings", "name=global_accountPrivacyPolicy"},
      {"POST", "users/signin/login", ""},
      {"POST", "users/signin/silentLogin", ""},
      {"POST", "users/signin/logout", ""},
      {"POST", "users/signin/phone/send", ""},
      {"POST", "users/signin/phone/submit", ""},
      {"POST", "users/signin/wechat/signinQRCode", ""},
      {"GET", "users/signin/wechat/signinQRCode/status", "ticketId=wx-ticket-1"},
      {"POST", "users/signin/logout-others", ""},
      {"GET", "users/profile", ""},
      {"PUT", "users/profile/nickname", ""},
      {"PUT", "users/profile/avatar", ""},
      {"POST", "users/profile/wechat-sync/start", ""},
      {"GET", "users/profile/wechat-sync/status", "challengeId=sync-1"},
      {"GET", "users/account/security", ""},
      {"GET", "users/account/security/sessions", "limit=20"},
      {"GET", "users/account/security/logins", "limit=20"},
      {"PUT", "users/1001", ""},
      {"POST", "users/associated/phone/send", ""},
      {"POST", "users/associated/phone", ""},
      {"POST", "users/associated/mail/send", ""},
      {"POST", "users/associated/mail/association", ""},
      {"POST", "users/associated/wechat", ""},
      {"GET", "users/associated/wechat/status", "ticketId=wx-ticket-1"},
      {"GET", "users/datas/wechat_bound", ""},
      {"GET", "games/aion2/voicePacks", ""},
  };
  for (const std::string game : {"lostark", "throneAndLiberty", "aion2", "poe1", "poe2"}) {
    const std::string base = "games/" + game + "/";
    for (const char* what : {"servers/regions", "localization/platforms", "localization/languages", "localization/fonts",
                             "localization/languagePacks", "localization/languagePacks/public"})
      calls.push_back({"GET", base + what, "serverRegionId=1"});
    calls.push_back({"GET", base + "localization/languagePacks/versions/latest", "serverRegionId=1"});
  }
  for (const auto& game : supported_game_keys())
    calls.push_back({"GET", "v1/blocks/" + game + "/account-context", "seq=1&channel=production"});

  // Every path the front end names is one of them (a template path is
  // named by its fixed part, which starts one of them).
  std::set<std::string> called;
  for (const auto& c : calls) called.insert(c.path);
  const auto named = front_end_paths();
  // The sources were read: the sign-in alone names several.
  EXPECT_TRUE(named.contains("users/signin/login") && named.contains("games")) << named.size();
  for (const auto& path : named) {
    const bool covered = called.contains(path) || std::any_of(called.begin(), called.end(), [&](const std::string& c) {
                           return c.starts_with(path + "/");
                         });
    EXPECT_TRUE(covered) << "the front end calls " << path << ", which this table does not ask for";
  }

  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto client_of_page = client(http::bulletin_profile());
    http::Request request;
    request.method = c.method;
    request.url = "https://" + services_.hosts().api + "/" + c.path + (c.query.empty() ? "" : "?" + c.query);
    request.headers = {{"Origin", "ridod://localhost"}, {"Authorization", "Bearer local-services-account"}};
    if (c.method != "GET") {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = "{}";
    }
    auto sent = run(client_of_page.send(std::move(request)));
    ASSERT_TRUE(sent.has_value());
    auto read = run(sent->read_all());
    const std::string body = read ? *read : std::string();
    EXPECT_EQ(sent->status(), 200) << body;
    const std::string* origin = sent->header("Access-Control-Allow-Origin");
    EXPECT_TRUE(origin != nullptr && *origin == "ridod://localhost");
    // The answer is the service's envelope, its data the page's to read.
    auto answer = json::from_text<json::Value>(body);
    ASSERT_TRUE(answer && answer->is_object()) << body;
    EXPECT_TRUE(answer->as_object().contains("data")) << body;
  }
}

TEST_F(MakerServicesTest, TheSignInAndBindingCodesAnswerTheFormsThePageReads) {
  const auto post = [&](const std::string& path, bool signed_in) {
    auto c = client(http::bulletin_profile());
    http::Request request;
    request.method = "POST";
    request.url = "https://" + services_.hosts().api + path;
    request.headers = {{"Origin", "ridod://localhost"}, {"Content-Type", "application/json"}};
    if (signed_in) request.headers.push_back({"Authorization", "Bearer local-services-account"});
    request.body = "{}";
    auto sent = run(c.send(std::move(request)));
    if (!sent) return json::Value();
    auto read = run(sent->read_all());
    if (!read) return json::Value();
    auto answer = json::from_text<json::Value>(*read);
    const json::Value* data = answer && answer->is_object() ? answer->as_object().find("data") : nullptr;
    return data != nullptr ? *data : json::Value();
  };
  const auto text_of = [](const json::Value& data, std::string_view key) {
    const json::Value* v = data.is_object() ? data.as_object().find(key) : nullptr;
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  // A phone code, by sign-in and by binding: its id.
  EXPECT_FALSE(text_of(post("/users/signin/phone/send", false), "codeId").empty());
  EXPECT_FALSE(text_of(post("/users/associated/phone/send", true), "codeId").empty());
  EXPECT_FALSE(text_of(post("/users/associated/mail/send", true), "codeId").empty());
  // Binding needs the account.
  EXPECT_TRUE(post("/users/associated/phone/send", false).is_null());

  // A WeChat code: a picture the page draws and its ticket, waiting until
  // the stand-in's phone confirms it (3 s here), then the account with its
  // token.
  const json::Value code = post("/users/signin/wechat/signinQRCode", false);
  EXPECT_TRUE(text_of(code, "QRCode").starts_with("data:image/png;base64,")) << compact_text(code);
  const std::string ticket = text_of(code, "ticketId");
  ASSERT_FALSE(ticket.empty());
  // The picture is a QR code a phone reads, naming the code's own ticket.
  const auto scanned = maker::qr_reading::read_qr_address(text_of(code, "QRCode"));
  ASSERT_TRUE(std::holds_alternative<std::string>(scanned))
      << std::get<maker::qr_reading::Refused>(scanned).reason;
  EXPECT_EQ(std::get<std::string>(scanned),
            maker::wechat_scan_address(services_.hosts().api, maker::wechat_signin_scan_path, ticket));
  const std::string status_url = "https://" + services_.hosts().api + "/users/signin/wechat/signinQRCode/status?ticketId=";
  const auto [waiting, waiting_body] = get(status_url + ticket, {{"Origin", "ridod://localhost"}});
  EXPECT_EQ(waiting, 200);
  EXPECT_EQ(waiting_body, R"({"data":null})");
  EXPECT_EQ(get(status_url + "wx-nobody", {{"Origin", "ridod://localhost"}}).first, 404);
  std::this_thread::sleep_for(3500ms);
  auto c = client(http::bulletin_profile());
  http::Request request;
  request.url = status_url + ticket;
  request.headers = {{"Origin", "ridod://localhost"}};
  auto confirmed = run(c.send(std::move(request)));
  ASSERT_TRUE(confirmed.has_value());
  auto read = run(confirmed->read_all());
  const std::string body = read ? *read : std::string();
  EXPECT_EQ(confirmed->status(), 200);
  EXPECT_NE(body.find(R"("id":1001)"), std::string::npos) << body;
  const std::string* token = confirmed->header("Authorization");
  EXPECT_TRUE(token != nullptr && token->starts_with("local-services-account/"));
}

TEST_F(MakerServicesTest, BlockFaultsKeepThePageAwayUntilCleared) {
  struct Case {
    Endpoint endpoint;
    Fault fault;
  };
  const Case cases[] = {
      {Endpoint::block_list, Fault::server_error},    {Endpoint::block_list, Fault::too_many_requests},
      {Endpoint::block_list, Fault::cut},             {Endpoint::block_list, Fault::bad_signature},
      {Endpoint::block_list, Fault::expired},         {Endpoint::block_release, Fault::server_error},
      {Endpoint::block_release, Fault::cut},          {Endpoint::block_release, Fault::bad_signature},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(endpoint_word(c.endpoint)) + " " + std::string(fault_word(c.fault)));
    const auto data = dir_.path() / ("case" + std::to_string(n++));
    auto state = block_state(data);
    ASSERT_TRUE(services_.set_fault(c.endpoint, c.fault));
    auto refused = prepare(state, data, "gta6");
    EXPECT_FALSE(refused.has_value());
    services_.clear_faults();
    auto opened = prepare(state, data, "gta6");
    ASSERT_TRUE(opened.has_value()) << opened.error().word();
    EXPECT_EQ((*opened)->release, services_.release("gta6").release);
  }
}

TEST_F(MakerServicesTest, VoiceManifestIsAcceptedAndAForgedSignatureIsRefused) {
  ss::RetryPolicy policy;
  policy.pause = 10ms;
  auto answer = run(voice_manifest::voice_manifest_in(dir_.path() / "a", policy));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string answer_text = compact_text(*answer);
  EXPECT_EQ(answer_text.rfind(R"({"source":"remote","pack":{"id":"aion2-voice-zh")", 0), 0u) << answer_text;
  // The pack is offered to Aion 2's two clients that have voice, by the
  // names the game page gives a region's client.
  ASSERT_TRUE(answer->pack.has_value()) << answer_text;
  EXPECT_EQ(answer->pack->clients, (std::vector<std::string>{"steam", "purple"}));

  for (const Fault f : {Fault::bad_signature, Fault::server_error, Fault::cut, Fault::too_many_requests}) {
    SCOPED_TRACE(std::string(fault_word(f)));
    ASSERT_TRUE(services_.set_fault(Endpoint::voice_manifest, f));
    auto refused = run(voice_manifest::voice_manifest_in(dir_.path() / ("b" + std::string(fault_word(f))), policy));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), voice_manifest::voice_unavailable_text);
    // With an accepted copy the command answers from the cache instead.
    auto cached = run(voice_manifest::voice_manifest_in(dir_.path() / "a", policy));
    ASSERT_TRUE(cached.has_value());
    const std::string cached_text = compact_text(*cached);
    EXPECT_EQ(cached_text.rfind(R"({"source":"cached")", 0), 0u) << cached_text;
  }
}

TEST_F(MakerServicesTest, FinderRulesVerifyWithTheFinderKeyAndHonourTheFetchLimit) {
  auto c = client(http::finder_profile());
  const auto address =
      ss::remote_source_url(ss::SignedSourceKind{ss::SignedSourceKindTag::finder, ""}, ss::CacheLayout::v2, false);
  auto fetched = run(ss::fetch_finder_rules_document(c, address, ss::finder_document_cap, ss::default_signature_cap,
                                                     std::nullopt, ss::finder_fetch_limit));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->raw, services_.finder_rules_text());
  EXPECT_TRUE(ss::verify_signed_pair(ss::finder_rules_keys(), *fetched));

  services_.set_fault(Endpoint::finder_rules, Fault::bad_signature);
  auto forged = run(ss::fetch_finder_rules_document(c, address, ss::finder_document_cap, ss::default_signature_cap,
                                                    std::nullopt, ss::finder_fetch_limit));
  ASSERT_TRUE(forged.has_value());
  EXPECT_FALSE(ss::verify_signed_pair(ss::finder_rules_keys(), *forged));

  services_.set_fault(Endpoint::finder_rules, Fault::slow);
  const auto started = std::chrono::steady_clock::now();
  auto slow = run(ss::fetch_finder_rules_document(c, address, ss::finder_document_cap, ss::default_signature_cap,
                                                  std::nullopt, 300ms));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), ss::SignedSourceErrorKind::network);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
}

TEST_F(MakerServicesTest, ToolsCatalogueIsPublishedOnlyWhenAskedFor) {
  ss::RetryPolicy quick;
  quick.pause = 10ms;
  auto none = run(ss::refresh_signed_tools_manifest(ss::tools_source(dir_.path()), {}, {}, ss::CacheLayout::v2, quick));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ss::SignedSourceErrorKind::http404);
}

// A run's own program name is the one every page's game description
// launches, finds and watches; the shared name is gone from them, so a
// stub game of another run on the machine is not this run's game.
TEST(MakerServicesPageGame, ARunsOwnProgramNameIsTheOneThePagesLaunchFindAndWatch) {
  MakerServices::Options options = quick_options();
  options.page_game_executable = "ridod-page-game-run-a.exe";
  MakerServices services{std::move(options)};
  for (const auto& game : supported_game_keys()) {
    SCOPED_TRACE(game);
    const std::string& description = services.release(game).game_json;
    // The run's name alone: any other name would also match another run's
    // stub game (a description's process names count machine-wide).
    EXPECT_NE(description.find(R"("processNames": ["ridod-page-game-run-a.exe"])"), std::string::npos);
    EXPECT_NE(description.find(R"("entry": "ridod-page-game-run-a.exe")"), std::string::npos);
    EXPECT_NE(description.find(R"([{"path": "ridod-page-game-run-a.exe", "kind": "file"}])"), std::string::npos);
    EXPECT_EQ(description.find(page_game_executable), std::string::npos);
  }
}

// VevidovORO's page may name a program of its own: its description
// launches, finds and watches that one, and GTA6's keeps the run's, so
// one game running never reads as the other running.
TEST(MakerServicesPageGame, VevidovOROsOwnProgramIsNamedByItsPageAloneAndGta6KeepsTheRunsName) {
  MakerServices::Options options = quick_options();
  options.page_game_executable = "ridod-page-game-run-b.exe";
  options.pbz_page_game_executable = "ridod-vevidovoro-run-b.exe";
  MakerServices services{std::move(options)};
  for (const auto& [game, named, other] :
       {std::tuple{"pbz", "ridod-vevidovoro-run-b.exe", "ridod-page-game-run-b.exe"},
        std::tuple{"gta6", "ridod-page-game-run-b.exe", "ridod-vevidovoro-run-b.exe"}}) {
    SCOPED_TRACE(game);
    const std::string& description = services.release(game).game_json;
    EXPECT_NE(description.find(std::string(R"("processNames": [")") + named + R"("])"), std::string::npos);
    EXPECT_NE(description.find(std::string(R"("entry": ")") + named + R"(")"), std::string::npos);
    EXPECT_EQ(description.find(other), std::string::npos);
  }
}

// With decodable art every game the finder knows on Steam is answered the
// same decodable picture as Lost Ark; without it, the pictures the tests
// of the program's refusals want stay broken.
TEST(MakerServicesStoreArt, DecodableArtAnswersEveryGamesPictureAndTheDefaultKeepsTheBrokenOnes) {
  for (const auto art : {StoreArt::with_faults, StoreArt::decodable}) {
    MakerServices::Options options = quick_options();
    options.store_art = art;
    MakerServices services{std::move(options)};
    http::ScopedNetworkOverrides network{services.overrides()};
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    const auto picture = [&](std::string_view id) {
      auto got = async::block_on(runtime, ss::fetch_url_capped("https://" + services.hosts().store_images +
                                                                   "/steam/apps/" + std::string(id) + "/header.jpg",
                                                               4u << 20));
      return got && *got ? **got : std::string("<none>");
    };
    EXPECT_EQ(picture("1599340"), services.store_art_jpeg());
    for (const std::string_view id : {"238960", "2694490", "3393110", "4115450"}) {
      SCOPED_TRACE(id);
      if (art == StoreArt::decodable) {
        EXPECT_EQ(picture(id), services.store_art_jpeg());
      } else {
        EXPECT_NE(picture(id), services.store_art_jpeg());
      }
    }
  }
}

// With decodable art the mods catalogue's served pictures are the store
// art's PNG and JPEG, each answered as stated with the type of its bytes;
// without it they keep the header-only bytes the refusal tests use.
TEST(MakerServicesStoreArt, DecodableArtServesTheModsPicturesAsPicturesThatDecode) {
  for (const auto art : {StoreArt::with_faults, StoreArt::decodable}) {
    SCOPED_TRACE(art == StoreArt::decodable ? "decodable" : "with faults");
    MakerServices::Options options = quick_options();
    options.store_art = art;
    MakerServices services{std::move(options)};
    http::ScopedNetworkOverrides network{services.overrides()};
    async::Runtime runtime{async::Runtime::Options{2, 4}};
    const std::string& catalogue = services.mods_catalogue().text;
    std::set<std::string> served;
    for (const auto& [url, stated] : services.mods_catalogue().pictures) {
      const bool meant_to_serve = url.find("/picture-faults/") == std::string::npos;
      if (!meant_to_serve) continue;
      SCOPED_TRACE(url);
      EXPECT_NE(catalogue.find(crypto::sha256_hex(stated)), std::string::npos) << "the catalogue states its digest";
      auto got = async::block_on(runtime, ss::fetch_url_capped(url, 4u << 20));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, stated);
      served.insert(**got);
    }
    if (art == StoreArt::decodable) {
      EXPECT_EQ(served, (std::set<std::string>{services.store_art_png(), services.store_art_jpeg()}));
      EXPECT_EQ(catalogue.find(".webp"), std::string::npos) << catalogue;
    } else {
      EXPECT_FALSE(served.contains(services.store_art_png()));
      EXPECT_FALSE(served.contains(services.store_art_jpeg()));
      EXPECT_NE(catalogue.find(".webp"), std::string::npos) << catalogue;
    }
  }
}

TEST(MakerServicesTools, ToolsCatalogueSwitchesEverythingOnAndItsToolsFilesAnswer) {
  MakerServices::Options options = quick_options();
  options.tools_catalogue = true;
  MakerServices services{std::move(options)};
  http::ScopedNetworkOverrides network{services.overrides()};
  ss::ScopedSignedSourceKeys source_keys{
      ss::SignedSourceKeyTexts{services.maker_key().public_key_base64(), services.maker_key().public_key_base64()}};
  TempDir dir;
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  const auto run = [&runtime](auto task) {
    auto result = async::block_on(runtime, std::move(task));
    if (!result) throw std::runtime_error("task failed");
    return std::move(*result);
  };
  ext_tools::ExtToolsState state;
  ext_tools::CatalogueHooks hooks;
  hooks.data_folder = [&dir]() -> Result<std::filesystem::path, std::string> { return dir.path(); };
  hooks.retry.pause = 10ms;
  auto view = run(ext_tools::load_tools_catalogue(state, hooks, ext_tools::CatalogueRefresh::from_network));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->source, ext_tools::CatalogueSource::remote);
  EXPECT_EQ(view->features, (ext_tools::ToolFeatureFlags{true, true, true}));
  ASSERT_EQ(view->tools.size(), 1u);
  const auto fetch = [](std::string location, std::uint64_t cap) {
    return ss::fetch_url_capped(std::move(location), cap);
  };
  EXPECT_EQ(run(ext_tools::tool_latest_version(state, "harbor-helper", fetch)).value(), "1.4.0");
  const auto icon = run(ext_tools::tool_icon(state, "harbor-helper", fetch)).value();
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->starts_with("data:image/png;base64,iVBORw0KGg")) << *icon;

  // The first series answers too, and a forged signature is refused by
  // both (the refresh's one retry included).
  const auto source = ss::tools_source(dir.path() / "v1");
  EXPECT_TRUE(run(ss::refresh_signed_tools_manifest(source, {}, {}, ss::CacheLayout::v1)).has_value());
  ASSERT_TRUE(services.set_fault(Endpoint::tools_catalogue, Fault::bad_signature));
  ss::RetryPolicy quick;
  quick.pause = 10ms;
  for (const auto layout : {ss::CacheLayout::v2, ss::CacheLayout::v1}) {
    auto forged = run(ss::refresh_signed_tools_manifest(ss::tools_source(dir.path() / "forged"), {}, {}, layout, quick));
    ASSERT_FALSE(forged.has_value());
    EXPECT_EQ(forged.error(), ss::SignedSourceErrorKind::signature);
  }
}

TEST_F(MakerServicesTest, BulletinsVerifyAndAStaleCopyIsARollback) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
  const std::string address = bulletin::bulletin_source_address();
  const auto read = [&](const std::string& folder, std::uint64_t at) {
    return compact_text(
        run(bulletin::bulletin_read_in(std::string(bulletin::bulletin_source_name), address, dir_.path() / folder, at)));
  };
  const std::string fresh = read("a", now);
  EXPECT_NE(fresh.find(R"("id":"maint-1")"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find(R"("id":"stage-2")"), std::string::npos) << fresh;

  services_.set_fault(Endpoint::bulletins, Fault::bad_signature);
  EXPECT_EQ(read("b", now), "null");
  // A stale document after a fresh one is refused as a roll-back: the
  // player keeps the newer copy (read past the freshness window).
  services_.set_fault(Endpoint::bulletins, Fault::expired);
  const auto later = now + bulletin::fresh_window + 1;
  const auto before = services_.requests().size();
  EXPECT_EQ(read("a", later), fresh);
  EXPECT_EQ(services_.requests().size(), before + 1) << "the stale copy was fetched, then refused";
}

TEST_F(MakerServicesTest, HubLoadsRevalidatesAndServesItsPicture) {
  const auto cache = dir_.path() / "hub";
  auto first = run(hub::hub_load_in("pbz", cache));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->from, hub::HubSource::network);
  EXPECT_EQ(json::to_text(first->document), json::to_text(*json::from_text<json::Value>(make_hub_document())));
  auto second = run(hub::hub_load_in("pbz", cache));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->from, hub::HubSource::not_modified);
  services_.set_fault(Endpoint::hub, Fault::server_error);
  auto third = run(hub::hub_load_in("pbz", cache));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->from, hub::HubSource::cache);

  auto picture = run(hub::hub_asset_in("pbz", "assets/cover.png", cache));
  ASSERT_TRUE(picture.has_value());
  ASSERT_TRUE(picture->has_value());
  EXPECT_EQ(picture->value().rfind("data:image/png;base64,", 0), 0u);
  services_.set_fault(Endpoint::hub_asset, Fault::cut);
  auto cut = run(hub::hub_asset_in("pbz", "assets/cover.png", dir_.path() / "hub2"));
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->has_value());
}

// The rules the front end keeps a games-list promotion by, and where its
// window lies: the first broken rule, or the window [starts, ends] in
// seconds since the epoch (either end open when absent).
struct PromoWindow {
  std::optional<std::int64_t> starts, ends;
};
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
std::optional<std::int64_t> promo_moment_seconds(const std::string& text) {
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  const auto n = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  std::tm tm{};
  tm.tm_year = n(1) - 1900;
  tm.tm_mon = n(2) - 1;
  tm.tm_mday = n(3);
  tm.tm_hour = n(4);
  tm.tm_min = n(5);
  tm.tm_sec = n(6);
  const std::time_t at = timegm(&tm);
  std::tm back{};
  gmtime_r(&at, &back);
  // A day the calendar does not have (Feb 30) moves on when written back.
  if (back.tm_mday != n(3) || back.tm_mon != n(2) - 1 || n(4) > 23 || n(5) > 59 || n(6) > 59) return std::nullopt;
  const std::int64_t offset = m[8].matched ? (m[8].str() == "-" ? -1 : 1) * (n(9) * 3600 + n(10) * 60) : 0;
  return static_cast<std::int64_t>(at) - offset;
}
std::variant<std::string, PromoWindow> check_promo(const json::Value& promo) {
  if (!promo.is_object()) return std::string("not an object");
  const json::Object& p = promo.as_object();
  const auto text = [&](std::string_view key, std::size_t most, bool required) -> std::optional<std::string> {
    const json::Value* v = p.find(key);
    if (v == nullptr) return required ? std::optional<std::string>(std::string(key) + " missing") : std::nullopt;
    if (!v->is_string()) return std::string(key) + " not a text";
    const std::string& s = v->as_string();
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      return std::string(key) + " holds a control character";
    if (code_points(s) > most) return std::string(key) + " too long";
    if (required && s.find_first_not_of(" \t") == std::string::npos) return std::string(key) + " blank";
    return std::nullopt;
  };
  const json::Value* sort = p.find("sort");
  if (sort == nullptr || !(sort->kind() == json::Kind::unsigned_int || sort->kind() == json::Kind::signed_int))
    return std::string("sort not an integer");
  for (const auto& [key, most, required] : {std::tuple{"title", 20u, true}, std::tuple{"subtitle", 40u, false},
                                            std::tuple{"tag", 6u, false}, std::tuple{"cta", 6u, false}}) {
    if (auto fault = text(key, most, required)) return *fault;
  }
  if (const json::Value* region = p.find("regionId");
      region != nullptr && !(region->kind() == json::Kind::unsigned_int && region->as_unsigned() <= 9007199254740991u))
    return std::string("regionId not a safe integer");
  PromoWindow window;
  for (const auto& [key, slot] : {std::pair{"startsAt", &window.starts}, std::pair{"endsAt", &window.ends}}) {
    const json::Value* v = p.find(key);
    if (v == nullptr) continue;
    if (!v->is_string() || !(*slot = promo_moment_seconds(v->as_string()))) return std::string(key) + " not a date-time";
  }
  if (window.starts && window.ends && *window.ends < *window.starts) return std::string("endsAt before startsAt");
  return window;
}

TEST_F(MakerServicesTest, TheGamesListPromotesGamesByTheFrontEndsRulesInAWindowThatHoldsTheDayOfTheRequest) {
  // The rule checker itself, on a table of promotions.
  const std::vector<std::pair<std::string, std::string>> table{
      {R"({"sort":1,"title":"汉化","startsAt":"2026-02-28T00:00Z","endsAt":"2026-03-01T00:00:00.5+08:00"})", ""},
      {R"({"sort":1.5,"title":"a"})", "sort not an integer"},
      {R"({"sort":1,"title":"  "})", "title blank"},
      {R"({"sort":1,"title":"一二三四五六七八九十一二三四五六七八九十一"})", "title too long"},
      {R"({"sort":1,"title":"a","tag":"一二三四五六七"})", "tag too long"},
      {R"({"sort":1,"title":"a\u0007"})", "title holds a control character"},
      {R"({"sort":1,"title":"a","regionId":-1})", "regionId not a safe integer"},
      {R"({"sort":1,"title":"a","startsAt":"2026-02-30T00:00Z"})", "startsAt not a date-time"},
      {R"({"sort":1,"title":"a","startsAt":"2026-03-02T00:00Z","endsAt":"2026-03-01T00:00Z"})", "endsAt before startsAt"},
  };
  for (const auto& [promo, fault] : table) {
    const auto checked = check_promo(*json::from_text<json::Value>(promo));
    EXPECT_EQ(std::holds_alternative<std::string>(checked) ? std::get<std::string>(checked) : "", fault) << promo;
  }

  // The answer of the web API, and the list as it would be written on another day.
  const auto answered = get("https://" + services_.hosts().api + "/games");
  ASSERT_EQ(answered.first, 200);
  const auto now = Clock::now();
  const auto long_ago = now - std::chrono::hours(24 * 400);
  const auto seconds = [](Clock::time_point at) { return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count(); };
  for (const auto& [name, list, at] :
       {std::tuple{"the answer", *json::from_text<json::Value>(answered.second)->as_object().find("data"), seconds(now)},
        std::tuple{"four hundred days ago", *json::from_text<json::Value>(stand_in_games_list(long_ago)), seconds(long_ago)}}) {
    std::vector<std::string> promoted;
    for (const json::Value& entry : list.as_array()) {
      const json::Value* promo = entry.as_object().find("promo");
      if (promo == nullptr) continue;
      const std::string game = entry.as_object().find("name")->as_string();
      promoted.push_back(game);
      const auto checked = check_promo(*promo);
      ASSERT_TRUE(std::holds_alternative<PromoWindow>(checked)) << name << " " << game << ": " << std::get<std::string>(checked);
      const PromoWindow& window = std::get<PromoWindow>(checked);
      EXPECT_TRUE(window.starts && *window.starts <= at && window.ends && at < *window.ends) << name << " " << game;
      EXPECT_EQ(entry.as_object().find("status")->as_string(), "live") << game;
    }
    EXPECT_EQ(promoted, (std::vector<std::string>{"poe1", "lostark"})) << name;
  }
}

TEST_F(MakerServicesTest, WebApiAnswersInTheEnvelopeTheFrontEndReads) {
  const std::string api = "https://" + services_.hosts().api;
  const auto games = get(api + "/games");
  EXPECT_EQ(games.first, 200);
  EXPECT_NE(games.second.find(R"({"id":11,"name":"gta6","sort":80,"status":"live"})"), std::string::npos) << games.second;
  EXPECT_NE(games.second.find(R"({"id":0,"name":"pbz","sort":0,"status":"live"})"), std::string::npos) << games.second;
  EXPECT_EQ(get(api + "/users/me").first, 401);
  EXPECT_EQ(get(api + "/users/me", {{"Authorization", "Bearer local-services-account"}}).first, 200);
  // The silent sign-in needs the bearer, and renews the token in the form the front end stores.
  EXPECT_EQ(get(api + "/users/signin/silentLogin").first, 401);
  const auto silent = get(api + "/users/signin/silentLogin", {{"Authorization", "Bearer local-services-account"}});
  EXPECT_EQ(silent.first, 200);
  EXPECT_NE(silent.second.find(R"("id":1001)"), std::string::npos) << silent.second;
  EXPECT_EQ(get(api + "/users/signin/logout").first, 200);
  // The block account context: for the signed-in account only, and only for a named selection.
  const std::string context = api + "/v1/blocks/gta6/account-context";
  const http::Header bearer{"Authorization", "Bearer local-services-account"};
  EXPECT_EQ(get(context + "?seq=7&channel=production").first, 401);
  EXPECT_EQ(get(context + "?channel=production", {bearer}).first, 400);
  EXPECT_EQ(get(context + "?seq=7&channel=nightly", {bearer}).first, 400);
  const auto found = get(context + "?seq=7&channel=production", {bearer});
  EXPECT_EQ(found.first, 200);
  EXPECT_NE(found.second.find(R"({"data":{"gameKey":"gta6","playerKey":")" + block_player_key("gta6") +
                              R"(","rollout":{"state":"known","seq":7,"channel":"production","cohortIds":["local-cohort"])"),
            std::string::npos)
      << found.second;
  EXPECT_EQ(block_player_key("gta6").size(), 48u);
  EXPECT_NE(block_player_key("gta6"), block_player_key("pbz"));
  services_.set_fault(Endpoint::web_api, Fault::too_many_requests);
  EXPECT_EQ(get(api + "/ping").first, 429);
  services_.set_fault(Endpoint::web_api, Fault::server_error);
  EXPECT_EQ(get(api + "/ping").first, 503);
}

TEST(MakerFaultWords, RoundTripAndRefuseWhatAnEndpointCannotPlay) {
  for (const Endpoint e : all_endpoints) EXPECT_EQ(parse_endpoint_word(endpoint_word(e)), e);
  for (const auto* w : {"none", "slow", "cut", "5xx", "429", "bad-signature", "expired"})
    EXPECT_EQ(fault_word(*parse_fault_word(w)), w);
  EXPECT_EQ(parse_fault_word("500"), std::nullopt);
  EXPECT_EQ(parse_endpoint_word("blocks"), std::nullopt);
  MakerServices services;
  EXPECT_FALSE(services.set_fault(Endpoint::hub, Fault::bad_signature));
  EXPECT_FALSE(services.set_fault(Endpoint::voice_manifest, Fault::expired));
  EXPECT_EQ(services.fault(Endpoint::hub), Fault::none);
  EXPECT_TRUE(services.set_fault(Endpoint::block_list, Fault::expired));
  EXPECT_EQ(services.fault(Endpoint::block_list), Fault::expired);
}


TEST(ConnectProxyHead, TunnelsOnlyToTheServiceHostsOnTheirPort) {
  const std::vector<std::string> hosts{"api.ridod.invalid", "dl.ridod-tidewell.com"};
  struct Case {
    const char* head;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"CONNECT api.ridod.invalid:443 HTTP/1.1\r\nHost: api.ridod.invalid:443\r\n\r\n", "api.ridod.invalid"},
      {"CONNECT dl.ridod-tidewell.com:443 HTTP/1.0\r\n\r\n", "dl.ridod-tidewell.com"},
      {"CONNECT example.org:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT api.ridod.invalid:8443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT api.ridod.invalid HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT api.ridod.invalid.evil:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET https://api.ridod.invalid/ping HTTP/1.1\r\n\r\n", std::nullopt},
      {"connect api.ridod.invalid:443 HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT api.ridod.invalid:443 SPDY/3\r\n\r\n", std::nullopt},
      {"CONNECT api.ridod.invalid:443 HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_host(c.head, hosts), c.host) << c.head;
}

TEST(MakerServicesPageGame, AGameLeftOutOfTheBlockListHasNoPageButKeepsItsRelease) {
  MakerServices::Options options;
  options.games_without_block_page = {"pbz"};
  const MakerServices unlisted(options);
  const MakerServices full;
  for (const auto& game : supported_game_keys()) {
    SCOPED_TRACE(game);
    const std::string entry = R"({"gameKey": ")" + game + R"(")";
    EXPECT_NE(full.block_list_text().find(entry), std::string::npos);
    EXPECT_EQ(unlisted.block_list_text().find(entry) != std::string::npos, game != "pbz");
    EXPECT_FALSE(unlisted.release(game).page_zip.empty());
  }
}

}  // namespace
}  // namespace ridod::testing::maker
