// The maker's tools as the previous release left them when a crash cut
// one of their writes: an install cut at each of its named steps, the
// exit's resume marker and a tool's last-launch record cut inside their
// writer. Each install scenario is a home of its own (the local data
// folder, the machine's Wine prefix the installer writes to, the package
// the download service served) planted at the place its installer names;
// the program's own tools commands open it as the page does at the next
// start: the catalogue read lists the tool and the install to resume, the
// next install finishes it, and the tool is listed installed at the
// package's version with nothing of the cut left behind.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <set>
#include <string>

#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "commands/signed_sources/signed_fixture.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/codec.hpp"
#include "core/log/diagnostics_files.hpp"
#include "program/tools/ext_tools_commands.hpp"
#include "record_kinds.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program::upgrade_home {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ridod::testing::upgrade_corpus_dir;

constexpr std::string_view tool_id = "trellan-saves";
constexpr std::string_view package_path = "/tools/trellan-saves/1.1.0/setup.exe";

struct Reply {
  bool ok = false;
  json::Value value;
};

// The files below `root`, relative to it.
std::set<std::string> files_below(const stdfs::path& root) {
  std::set<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(stdfs::relative(entry.path(), root).generic_string());
  }
  return out;
}

// What the cut left and what the next start must make of it: the resume
// marker naming the package (the page resumes the install), the tool the
// installer had placed before the cut, the whole installer in the
// download folder (checked again, never fetched again).
enum class MarkerLeft : std::uint8_t { whole, none };
enum class ToolLeft : std::uint8_t { installed, absent };
enum class InstallerLeft : std::uint8_t { whole, not_whole };

struct Expected {
  std::string_view scenario;
  MarkerLeft marker;
  ToolLeft tool;
  InstallerLeft installer;
};

constexpr auto whole = MarkerLeft::whole;
constexpr auto no_marker = MarkerLeft::none;
constexpr auto installed = ToolLeft::installed;
constexpr auto absent = ToolLeft::absent;
const Expected expectations[] = {
    {"install-cut-tool-install-downloading", whole, absent, InstallerLeft::not_whole},
    {"install-cut-tool-install-downloaded", whole, absent, InstallerLeft::whole},
    {"install-cut-tool-install-verified", whole, absent, InstallerLeft::whole},
    {"install-cut-tool-install-ran", whole, installed, InstallerLeft::whole},
    {"install-cut-tool-install-confirmed", whole, installed, InstallerLeft::whole},
    {"install-cut-tool-install-marker-removed", no_marker, installed, InstallerLeft::whole},
    {"resume-marker-cut-diagnostics-write-after-temp-synced", no_marker, absent, InstallerLeft::not_whole},
    {"resume-marker-cut-diagnostics-write-after-replace", whole, absent, InstallerLeft::not_whole},
};

// The program's tools commands over one planted home: the program's own
// services (its machine read at `home`, its installer run, its download),
// the signed catalogue and the package on the local download service, and
// the test's answer for the installer's signer, as the tools tests have it.
class ToolsHome : public signed_sources::testing_support::SignedFixture {
protected:
  void open_home(const stdfs::path& root) {
    const auto home = root / "home";
    // The drive link the corpus cannot hold, as Wine makes it.
    stdfs::create_directories(home / ".wine" / "dosdevices");
    stdfs::create_directories(home / ".wine" / "drive_c");
    stdfs::create_directory_symlink("../drive_c", home / ".wine" / "dosdevices" / "c:");
    const std::string home_text = home.string();
    auto services = program_ext_tools_services([](bool) {}, [home_text] {
      return discovery::read_discovery_machine([home_text](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home_text;
        return std::nullopt;
      });
    });
    services.catalogue.data_folder = [root]() -> Result<stdfs::path, std::string> { return root / "data"; };
    services.roaming_folder = [root]() -> std::optional<stdfs::path> { return root / "roaming"; };
    services.emit = [](std::string_view, json::Value) {};
    services.log = [](std::string) {};
    services.signer = ext_tools::InstallerSigner{
        std::string(40, 'A'),
        [](platform::File&) -> Result<std::string, ext_tools::SignerCheckError> { return std::string(40, 'a'); }};
    services.run_installer = [](platform::File& installer, const std::vector<std::string>& args,
                                const stdfs::path& wine_prefix) {
      return ext_tools::run_installer_program(installer, args, 20s, wine_prefix);
    };
    services.download.retry_delays = {10ms, 10ms, 10ms};
    services.confirm_window = 2s;
    services.wine_prefix = home / ".wine";
    services.is_exiting = [] { return false; };
    services_ = std::make_shared<const ext_tools::ExtToolsServices>(std::move(services));
    ASSERT_TRUE(register_ext_tools_commands(dispatcher_, state_, services_, runtime_));

    package_ = ridod::testing::read_bytes(root / "package" / "setup.exe");
    server_.handle(std::string(package_path), [this](const ridod::testing::ServedRequest& request) {
      package_requests_.fetch_add(1);
      return ridod::testing::ServedFile{std::make_shared<const std::string>(package_)}.serve(request);
    });
    const std::string catalogue =
        R"({"schema": 1, "seq": 5, "features": {}, "tools": [{"id": "trellan-saves", "game": "poe2", "name": "Saves", )"
        R"("contract": {"min": 1, "max": 1}, "install": {"uninstallKey": "Ridod Saves", "exe": "saves.exe", )"
        R"("package": {"version": "1.1.0", "url": ")" +
        url(package_path) + R"(", "sha256": ")" + crypto::sha256_hex(package_) +
        R"(", "size": )" + std::to_string(package_.size()) + "}}}]}";
    serve_pair("/tools/v2/tools.json", catalogue, second_.sign(catalogue, "t"));
  }

  Reply call(std::string name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(Reply{ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(args);
    EXPECT_TRUE(payload) << args;
    EXPECT_TRUE(dispatcher_.dispatch_command(shell::CommandCall{std::move(name), payload ? std::move(*payload) : json::Value(),
                                                                shell::CallerInfo{"main", "ridod://localhost"}, resolver}));
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  // The tool as the page's probe lists it: its install state and version.
  std::pair<std::string, std::string> probed() {
    const auto probe = call("ext_tools_probe", R"({"ids": ["trellan-saves"]})");
    EXPECT_TRUE(probe.ok) << json::to_canonical_text(probe.value);
    if (!probe.ok || !probe.value.is_array() || probe.value.as_array().size() != 1) return {};
    const auto& row = probe.value.as_array()[0].as_object();
    const auto* version = row.find("version");
    return {row.find("install")->as_string(), version && version->is_string() ? version->as_string() : ""};
  }

  std::string package_;
  std::atomic<int> package_requests_{0};
  std::shared_ptr<ext_tools::ExtToolsState> state_ = std::make_shared<ext_tools::ExtToolsState>();
  std::shared_ptr<const ext_tools::ExtToolsServices> services_;
  shell::Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
};

class UpgradeTools : public ToolsHome, public ::testing::WithParamInterface<Expected> {};

// The table and the expectations name the same scenarios.
TEST(UpgradeToolsTable, EachInstallScenarioHasItsExpectation) {
  std::set<std::string> expected;
  for (const auto& e : expectations) expected.insert("tools/" + std::string(e.scenario));
  const auto opened = corpus_opened_by(Opening::tool_install_resume);
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()), expected);
}

TEST_P(UpgradeTools, AToolInstallCutOffIsListedResumedAndFinished) {
  const Expected& e = GetParam();
  ridod::testing::CorpusLock lock;
  const auto root = ridod::testing::upgrade_corpus_games() / std::string(e.scenario);
  ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / "tools" / std::string(e.scenario), root);
  open_home(root);
  const auto data = root / "data";
  const auto planted = files_below(data);

  // The next start's read of the catalogue: the tool listed, and the
  // install the exit queued offered for resume when its marker is whole.
  const auto manifest = call("ext_tools_manifest", R"({"refresh": true})");
  ASSERT_TRUE(manifest.ok) << json::to_canonical_text(manifest.value) << log_text();
  const auto& listed = manifest.value.as_object();
  ASSERT_EQ(listed.find("tools")->as_array().size(), 1u);
  EXPECT_EQ(listed.find("tools")->as_array()[0].as_object().find("id")->as_string(), tool_id);
  const auto& resume = listed.find("resumeTools")->as_array();
  EXPECT_EQ(resume.size(), e.marker == MarkerLeft::whole ? 1u : 0u) << json::to_canonical_text(manifest.value);
  // What the cut left installed is listed as it stands.
  using Listed = std::pair<std::string, std::string>;
  const Listed before = e.tool == ToolLeft::installed ? Listed{"installed", "1.1.0"} : Listed{"notInstalled", ""};
  EXPECT_EQ(probed(), before);

  // The page resumes a queued install with the package it was for, or
  // the player installs the tool again.
  const std::string args = e.marker == MarkerLeft::whole ? R"({"id": "trellan-saves", "resumeSha256": ")" +
                                                crypto::sha256_hex(package_) + R"("})"
                                          : R"({"id": "trellan-saves"})";
  const auto finished = call("ext_tool_install", args);
  ASSERT_TRUE(finished.ok) << json::to_canonical_text(finished.value) << log_text();
  EXPECT_EQ(finished.value.as_string(), "1.1.0");
  EXPECT_EQ(probed(), (Listed{"installed", "1.1.0"}));
  // An installer left whole is checked again, never fetched again.
  EXPECT_EQ(package_requests_.load(), e.installer == InstallerLeft::whole ? 0 : 1);

  // Nothing of the cut is left pending: no download folder, no marker; no
  // other file was moved or set aside.
  EXPECT_FALSE(stdfs::exists(ext_tools::tool_download_folder(data, tool_id)));
  EXPECT_FALSE(stdfs::exists(ext_tools::resume_marker_path(data, tool_id)));
  const auto after = call("ext_tools_manifest", R"({"refresh": false})");
  ASSERT_TRUE(after.ok);
  EXPECT_TRUE(after.value.as_object().find("resumeTools")->as_array().empty());
  const auto left = files_below(data);
  for (const auto& file : planted) {
    if (file.starts_with("tools/trellan-saves/dl/") || file == "tools/trellan-saves/resume-on-open") continue;
    EXPECT_TRUE(left.contains(file)) << file << " was moved or removed";
  }
  for (const auto& file : left) {
    EXPECT_EQ(file.find(".broken-"), std::string::npos) << file << " set aside";
    EXPECT_EQ(file.find("retained-"), std::string::npos) << file << " set aside";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, UpgradeTools, ::testing::ValuesIn(expectations),
                         [](const ::testing::TestParamInfo<Expected>& info) {
                           std::string name;
                           for (const char c : info.param.scenario) name.push_back(c == '-' ? '_' : c);
                           return name;
                         });

// A tool's launch recorded by the previous release over an earlier one's
// and cut inside its writer: the next start's read of the last launches
// (the tools block's answer) has the earlier record, and the cut one when
// it had replaced the file; the next launch's record keeps them all.
TEST(UpgradeToolsLastLaunch, ALastLaunchWriteCutOffKeepsEveryRecordItHad) {
  const json::Value started = json::from_text<json::Value>(R"({"kind":"started"})").value();
  const auto folders = corpus_opened_by(Opening::tool_last_launch_read);
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto roaming = home.path() / "roaming";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "roaming", roaming);
    const bool replaced = folder.ends_with("after-replace");
    const auto records = ext_tools::LastLaunches{}.records(roaming);
    EXPECT_EQ(records.size(), replaced ? 2u : 1u);
    ASSERT_TRUE(records.contains("tool-a")) << "the earlier launch is gone";
    EXPECT_EQ(records.at("tool-a").as_object().find("at")->as_string(), "2026-01-02T03:04:05+00:00");
    if (replaced) {
      ASSERT_TRUE(records.contains("tool-b"));
      const auto* message = records.at("tool-b").as_object().find("result")->as_object().find("message");
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->as_string(), "游戏正在运行");
    }

    ext_tools::LastLaunches next_run;
    next_run.record(roaming, "tool-c", started, "2026-12-31T10:00:00+00:00");
    const auto kept = ext_tools::LastLaunches{}.records(roaming);
    EXPECT_EQ(kept.size(), replaced ? 3u : 2u);
    EXPECT_TRUE(kept.contains("tool-a"));
    EXPECT_TRUE(kept.contains("tool-c"));
  }
}

// The install id's first write cut: the next read takes the id in place
// byte for byte, or, where none was stored, makes one and keeps it; the
// cut writer's temporary is never taken for the id.
TEST(UpgradeToolsInstallId, AnInstallIdWriteCutOffIsReadOrMadeOnceAndKept) {
  const auto folders = corpus_opened_by(Opening::install_id_read);
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    ridod::testing::TempDir home;
    const auto roaming = home.path() / "roaming";
    ridod::testing::plant_corpus_tree(upgrade_corpus_dir() / folder / "roaming", roaming);
    const auto stored = log::install_id_path(roaming);
    const bool replaced = folder.ends_with("after-replace");
    ASSERT_EQ(stdfs::exists(stored), replaced);
    const std::string before = replaced ? ridod::testing::read_bytes(stored) : std::string();

    const auto id = log::load_or_create_install_id(roaming);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    if (replaced) {
      EXPECT_EQ(*id, before) << "the stored install id was not kept";
    }
    EXPECT_EQ(ridod::testing::read_bytes(stored), *id);
    EXPECT_EQ(log::load_or_create_install_id(roaming).value_or(""), *id) << "the id changes from read to read";
  }
}

}  // namespace
}  // namespace ridod::program::upgrade_home
