// The diagnostics package of a feedback: the form's checks, what the
// collection puts in (from a fixture home with planted secrets, none of
// which may reach any byte of any entry), the entry rules and the removal
// of the account file from a stored package.
#include "commands/feedback/collect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "commands/ledger/ledger_store.hpp"
#include "core/diagnostics/diagnostics_package.hpp"
#include "core/base/utc_time.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::feedback {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

constexpr std::int64_t package_t0 = 1'800'000'000;

std::vector<std::pair<std::string, std::string>> package_entries_of(std::span<const std::byte> bytes) {
  auto archive = zip::ZipArchive::open_bytes(bytes);
  EXPECT_TRUE(archive);
  std::vector<std::pair<std::string, std::string>> out;
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto content = archive->read_entry(i);
    EXPECT_TRUE(content);
    out.emplace_back(archive->entry(i).name,
                     content ? std::string(reinterpret_cast<const char*>(content->data()), content->size()) : "");
  }
  return out;
}

std::vector<std::byte> package_zip_with(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto writer = zip::ZipWriter::in_memory();
  zip::ZipEntryOptions options;
  for (const auto& [name, bytes] : entries) {
    EXPECT_TRUE(writer.add(name, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())), options));
  }
  EXPECT_TRUE(writer.finish());
  return writer.bytes();
}

FeedbackContext context_from(std::string_view json_text) {
  auto context = json::from_text<FeedbackContext>(json_text);
  EXPECT_TRUE(context) << json_text;
  return context ? *context : FeedbackContext{};
}

TEST(FeedbackForm, ContextChecksInOrder) {
  const std::string long_dir = "/" + std::string(1024, 'a');
  std::string many_tools = "{";
  for (int i = 0; i < 129; ++i) many_tools += (i ? "," : "") + std::string("\"tool") + std::to_string(i) + "\":true";
  many_tools += "}";
  struct Case {
    std::string context;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"game":"poe2"})", std::nullopt},
      {R"({"game":""})", "游戏键不合规"},
      {R"({"game":"poe-2"})", "游戏键不合规"},
      {R"({"gameDir":")" + long_dir + R"("})", "游戏目录不合规"},
      {R"({"gameDir":""})", "游戏目录不合规"},
      {R"({"gameDir":"games/x"})", "游戏目录不合规"},
      {R"({"gameDir":"/games/a\"b"})", "游戏目录不合规"},
      {R"({"region":""})", "区服不合规"},
      {R"({"region":"CN"})", "区服不合规"},
      {R"({"language":"","region":"cn-1"})", std::nullopt},
      {R"({"language":"zh-CN"})", std::nullopt},
      {R"({"toolIds":[]})", std::nullopt},
      {R"({"toolIds":["poe-helper","other-tool"]})", "工具列表不合规"},
      {R"({"accountId":0})", "账号编号不合规"},
      {R"({"settings":{"autoOpen":)" + many_tools + "}}", "设置快照不合规"},
      {R"({"settings":{"autoOpen":{"Bad Tool":true}}})", "设置快照不合规"},
      {R"({"game":"","region":"CN"})", "游戏键不合规"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_feedback_context(context_from(c.context)), c.message) << c.context;
}

TEST(FeedbackForm, Descriptions) {
  const std::string cjk_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "字";
    return s;
  }();
  EXPECT_TRUE(check_feedback_description(cjk_1000));
  EXPECT_FALSE(check_feedback_description(cjk_1000 + "a"));
  EXPECT_FALSE(check_feedback_description(" \n\t "));
  EXPECT_FALSE(check_feedback_description(""));
  auto with_nul = check_feedback_description(std::string("a\0b", 3));
  ASSERT_TRUE(with_nul);
  EXPECT_EQ(*with_nul, "ab");
  EXPECT_EQ(check_feedback_description(" ").error(), description_invalid_text);
}

TEST(FeedbackForm, FormReadingRefusesUnknownKeysAndCaseOfCategories) {
  EXPECT_FALSE(json::from_text<FeedbackForm>(R"({"context":{},"category":"voice","description":"x","title":"t"})"));
  EXPECT_FALSE(json::from_text<FeedbackForm>(R"({"context":{},"category":"Voice","description":"x"})"));
  auto object_form = json::from_text<FeedbackForm>(R"({"context":{},"category":{"voice":null},"description":"x"})");
  ASSERT_TRUE(object_form);
  EXPECT_EQ(object_form->category, payload::LanternhallLocalizationKind::voice);
}

// A home with secrets planted where the collection looks.
class FeedbackPackagePrivacyTest : public ::testing::Test {
protected:
  TempDir dir_;
  stdfs::path home() const { return dir_.path() / "home" / "alice"; }
  stdfs::path roaming() const { return home() / ".config" / "com.ridod.tidewell"; }
  stdfs::path local() const { return home() / ".local" / "share" / "com.ridod.tidewell"; }
  ScopedEnv home_env_{"HOME", (dir_.path() / "home" / "alice").c_str()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (dir_.path() / "home" / "alice" / ".config").c_str()};
  ScopedEnv data_env_{"XDG_DATA_HOME", (dir_.path() / "home" / "alice" / ".local" / "share").c_str()};

  const std::vector<std::string> secrets_{
      "alice",                  // the user's name, in every path of the home
      "SECRETTOKEN",            // a token= value
      "hunter2",                // a password
      "eyJhbGciOiJIUzI1NiJ9",   // a JSON web token
      "example.com",            // e-mail addresses
      "76561198012345678",      // a Steam account
      "13812345678",            // a phone number
      "MySecretGame",           // the game folder
      "abcdefghijklmnopqrstuvwxyzABCDEF0123",  // a long opaque token
  };

  void plant() {
    const std::string today = format_rfc3339(UtcTime{package_t0, 0}, UtcSuffix::z).substr(0, 10);
    const std::string yesterday = format_rfc3339(UtcTime{package_t0 - 86400, 0}, UtcSuffix::z).substr(0, 10);
    write_bytes(roaming() / "logs" / (yesterday + ".log"),
                "[2027-01-14] opened " + home().string() + "/Documents/save.dat\n"
                "[2027-01-14] login token=SECRETTOKEN42 user alice.smith@example.com\n");
    write_bytes(roaming() / "logs" / (today + ".log"),
                "[2027-01-15] Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln\n"
                "[2027-01-15] steam 76561198012345678 phone 13812345678 password=hunter2\n"
                "[2027-01-15] game at /mnt/MySecretGame/bin/game.exe and /home/alice/.cache\n"
                "[2027-01-15] key abcdefghijklmnopqrstuvwxyzABCDEF0123 seen\n");
    const std::string root_id = text::hash_normalized_root_path("/mnt/MySecretGame");
    write_bytes(local() / "mods" / "state.json",
                R"({"entries":[{"game":"poe2","installId":")" + root_id + R"(","modId":"m1",)"
                R"("installedVersion":"token=SECRETTOKEN7","nickname":"alice","pending":false},)"
                R"({"game":"poe2","modId":"no-install-id"}]})");
    write_bytes(local() / "mods" / "failures" / "f1.json",
                R"({"game":"poe2","installId":")" + root_id +
                    R"(","failure":{"opId":"op-1","at":"contact bob@example.com"}})");
    write_bytes(local() / "mods" / "failures" / "f2.JSON", "not read");
    // The ledger where the runtime engine keeps it; the local folder's
    // older copy is not the one a package reads.
    write_bytes(local() / "install_ledger.json", R"({"entries":[{"game":"poe2-runtime","root":"/mnt/Old"}]})");
    const auto ledger_file = ledger::install_ledger_path();
    ASSERT_TRUE(ledger_file) << ledger_file.error();
    write_bytes(*ledger_file,
                R"({"entries":[{"game":"poe2-runtime","root":"/mnt/MySecretGame","committed":false},)"
                R"({"game":"aion2","root":"/x"}],"created_dirs":[{"game":"poe2-runtime","root":"/mnt/MySecretGame"}]})");
  }

  CollectionFacts facts() const {
    CollectionFacts f;
    f.commit = std::string(40, 'a');
    f.local_data = local();
    f.displays = [] { return std::optional<std::vector<DisplayFact>>(std::vector<DisplayFact>{{2560, 1440, 2.0}}); };
    f.autostart = []() -> Result<bool, std::string> { return false; };
    f.recent_reports = [](std::size_t) -> Result<std::vector<json::Value>, std::string> {
      json::Object report;
      report.insert_or_assign("message", json::Value("crash while reading /home/alice/save with token=SECRETTOKEN9"));
      report.insert_or_assign("email", json::Value("someone@example.com"));
      return std::vector<json::Value>{json::Value(std::move(report))};
    };
    return f;
  }
};

TEST_F(FeedbackPackagePrivacyTest, NoPlantedSecretReachesAnyByteOfThePackage) {
  plant();
  const auto context = context_from(R"({"game":"poe2","gameDir":"/mnt/MySecretGame","region":"cn-1",)"
                                    R"("language":"zh-CN","accountId":1001,"settings":{"autoOpen":{"poe-helper":true}}})");
  auto collected = collect_feedback_package(facts(), roaming(), context, {}, package_t0);
  diagnostics::PackageManifest manifest;
  manifest.missing = collected.missing;
  std::vector<std::string> names;
  for (const auto& f : collected.files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lanternhall/environment.json", "lanternhall/game.json",
                                             "lanternhall/tools.json", "lanternhall/settings.json",
                                             "lanternhall/logs/recent.log", "lanternhall/reports.json",
                                             "lanternhall/account.json", "lanternhall/mods.json"}));
  auto package = diagnostics::write_diagnostics_package_zip(std::move(collected.files), manifest, 20000000);
  ASSERT_TRUE(package) << package.error();
  const auto entries = package_entries_of(package->zip);
  ASSERT_EQ(entries.size(), 9u);
  for (const auto& [name, bytes] : entries) {
    EXPECT_FALSE(bytes.empty()) << name;
    for (const auto& secret : secrets_) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << name << ":\n" << bytes;
    }
  }
  // The facts are still there, redacted in place.
  const auto entry = [&](std::string_view name) {
    for (const auto& [n, b] : entries) {
      if (n == name) return b;
    }
    return std::string();
  };
  EXPECT_NE(entry("lanternhall/logs/recent.log").find("token=<redacted>"), std::string::npos);
  EXPECT_NE(entry("lanternhall/logs/recent.log").find("<game>/bin/game.exe"), std::string::npos);
  EXPECT_NE(entry("lanternhall/logs/recent.log").find("%HOME%/Documents/save.dat"), std::string::npos);
  EXPECT_EQ(entry("lanternhall/account.json"), R"({"accountId":1001})");
  EXPECT_NE(entry("lanternhall/environment.json").find(std::string(40, 'a')), std::string::npos);
  EXPECT_NE(entry("lanternhall/environment.json").find(R"("width": 2560)"), std::string::npos);
  EXPECT_NE(entry("lanternhall/mods.json").find(R"("files": 1)"), std::string::npos);
  EXPECT_NE(entry("lanternhall/mods.json").find(R"("pendingFiles": 1)"), std::string::npos);
  EXPECT_NE(entry("lanternhall/mods.json").find(R"("opId": "op-1")"), std::string::npos);
  EXPECT_NE(entry("lanternhall/mods.json").find(R"("modId": "m1")"), std::string::npos);
  EXPECT_EQ(entry("lanternhall/mods.json").find("no-install-id"), std::string::npos);
  EXPECT_EQ(collected.missing, std::vector<std::string>{});
}

TEST_F(FeedbackPackagePrivacyTest, RootIdsOfGameFoldersLeaveOnlySaltedForThisPackage) {
  plant();
  const std::string root_id = text::hash_normalized_root_path("/mnt/MySecretGame");
  const auto context = context_from(R"({"game":"poe2"})");
  std::vector<std::string> first_ids;
  for (int run = 0; run < 2; ++run) {
    auto collected = collect_feedback_package(facts(), roaming(), context, {}, package_t0);
    std::string mods;
    for (const auto& f : collected.files) {
      if (f.name == "lanternhall/mods.json") mods = f.bytes;
    }
    ASSERT_FALSE(mods.empty());
    EXPECT_EQ(mods.find(root_id), std::string::npos) << mods;
    auto value = json::from_text<json::Value>(mods);
    ASSERT_TRUE(value) << mods;
    // One folder: the mod, its failure record and the runtime group name
    // the same id within the package.
    std::vector<std::string> ids;
    for (const char* list : {"mods", "lastFailures", "runtimes"}) {
      for (const auto& item : value->as_object().find(list)->as_array()) {
        // The planted mod entry without an id stays without one.
        const json::Value* id = item.as_object().find("installId");
        if (id == nullptr) continue;
        ASSERT_TRUE(id->is_string()) << list;
        ids.push_back(id->as_string());
      }
    }
    ASSERT_EQ(ids.size(), 3u) << mods;
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
    if (run == 0) {
      first_ids = ids;
    } else {
      // Another package, another salt.
      EXPECT_NE(ids[0], first_ids[0]);
    }
  }
}

TEST_F(FeedbackPackagePrivacyTest, EnvironmentFactsOfTheMachine) {
  CollectionFacts f = facts();
  write_bytes(dir_.path() / "os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  std::filesystem::create_symlink(dir_.path() / "os-release", dir_.path() / "os-release-link");
  write_bytes(dir_.path() / "osrelease", "6.1.0-28-amd64\n");
  write_bytes(dir_.path() / "meminfo", "MemTotal:       16384000 kB\nMemFree: 1 kB\n");
  f.os_release = dir_.path() / "os-release-link";
  f.kernel_release = dir_.path() / "osrelease";
  f.meminfo = dir_.path() / "meminfo";
  const auto env = environment_value(f, context_from(R"({"language":"zh-TW"})"));
  EXPECT_EQ(json::to_text(env),
            R"({"channel":"stable","commit":")" + std::string(40, 'a') +
                R"(","displays":[{"height":1440,"scale":2.0,"width":2560}],"language":"zh-TW",)"
                R"j("os":{"arch":"x64","kernel":"6.1.0-28-amd64","memoryMiB":16000,)j"
                R"j("name":"Debian GNU/Linux 12 (bookworm)","version":"12"},"version":"2.10.4"})j");
  f.os_release = dir_.path() / "missing";
  f.displays = nullptr;
  const auto bare = environment_value(f, context_from("{}"));
  EXPECT_EQ(json::to_text(*bare.as_object().find("os")->as_object().find("version")), R"("unknown")");
  EXPECT_TRUE(bare.as_object().find("displays")->is_null());
  EXPECT_EQ(channel_word("com.ridod.tidewell.rc"), "rc");
  EXPECT_EQ(channel_word("com.ridod.tidewell.dev"), "test");
  EXPECT_EQ(channel_word("ab"), "test");
}

TEST_F(FeedbackPackagePrivacyTest, GameValueFromTheFinderWithBuildIdsAndRedactedCandidates) {
  // Real folders: one candidate with its exe, one whose exe is a folder and
  // one whose exe is a link; Steam app manifests for two of the folders.
  const stdfs::path found = dir_.path() / "mnt" / "MySecretGame";
  const stdfs::path other = dir_.path() / "mnt" / "OtherSecretCopy";
  const stdfs::path linked = dir_.path() / "mnt" / "LinkedSecretCopy";
  write_bytes(found / "bin" / "game.exe", "MZ");
  stdfs::create_directories(other / "bin" / "game.exe");
  stdfs::create_directories(linked / "bin");
  stdfs::create_symlink(found / "bin" / "game.exe", linked / "bin" / "game.exe");
  std::map<std::string, std::string> manifests{
      {found.string(), "\"AppState\"\n{\n\t\"appid\"\t\t\"2694490\"\n\t\"BuildId\"\t\t\"17280111\"\n}\n"},
      {other.string(), "\"AppState\"\n{\n\t\"buildid\"\n\t\"name\"\t\"x\"\n}\n"},
  };
  GameFinderFacts finder;
  std::vector<std::string> asked;
  finder.candidates = [&](std::string_view game) {
    asked.emplace_back(game);
    std::vector<GameCandidateFact> out;
    out.push_back({found.string(), "steam", {"Steam 库: " + found.string()}, "steam", (found / "bin" / "game.exe").string()});
    out.push_back({other.string(), "registry", {}, std::nullopt, (other / "bin" / "game.exe").string()});
    out.push_back({linked.string(), "shortcut", {}, std::nullopt, (linked / "bin" / "game.exe").string()});
    out.push_back({(dir_.path() / "mnt" / "NoExeSecret").string(), "default", {}, std::nullopt, std::nullopt});
    return out;
  };
  finder.leads = [](std::string_view) {
    return json::from_text<json::Value>(R"([{"id":"lead-1","source":"launcher"}])").value();
  };
  finder.app_manifest = [&](std::string_view, std::string_view folder) -> std::optional<std::string> {
    const auto it = manifests.find(std::string(folder));
    return it == manifests.end() ? std::nullopt : std::optional<std::string>(it->second);
  };

  const auto context = context_from(R"({"game":"poe2","gameDir":")" + found.string() + R"(","region":"cn-1"})");
  const json::Value game = game_value(finder, context);
  EXPECT_EQ(asked, std::vector<std::string>{"poe2"});
  const auto& object = game.as_object();
  const auto& candidates = object.find("candidates")->as_array();
  ASSERT_EQ(candidates.size(), 4u);
  struct Expect {
    json::Value buildid;
    bool exe_exists;
  };
  const Expect expected[] = {{json::Value("17280111"), true}, {json::Value(), false}, {json::Value(), false},
                             {json::Value(), false}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(*candidates[i].as_object().find("buildid"), expected[i].buildid) << i;
    EXPECT_EQ(candidates[i].as_object().find("exeExists")->as_bool(), expected[i].exe_exists) << i;
  }
  EXPECT_TRUE(candidates[3].as_object().find("exe")->is_null());
  EXPECT_EQ(candidates[0].as_object().find("source")->as_string(), "steam");
  EXPECT_EQ(object.find("selectedBuildId")->as_string(), "17280111");
  EXPECT_EQ(object.find("leads")->as_array().size(), 1u);
  EXPECT_EQ(object.find("region")->as_string(), "cn-1");

  // In the package every candidate folder is shown as "<game>".
  CollectionFacts f = facts();
  f.finder = finder;
  auto collected = collect_feedback_package(f, roaming(), context, {}, package_t0);
  ASSERT_GE(collected.files.size(), 2u);
  const std::string& bytes = collected.files[1].bytes;
  EXPECT_EQ(collected.files[1].name, "lanternhall/game.json");
  for (const char* secret : {"MySecretGame", "OtherSecretCopy", "LinkedSecretCopy", "NoExeSecret", "alice"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << bytes;
  }
  EXPECT_NE(bytes.find("<game>"), std::string::npos) << bytes;

  // Without a folder in the form, no build id is looked up for it.
  const json::Value bare = game_value(finder, context_from(R"({"game":"poe2"})"));
  EXPECT_TRUE(bare.as_object().find("selectedBuildId")->is_null());
  EXPECT_TRUE(bare.as_object().find("selectedDir")->is_null());
  // A finder that knows nothing gives empty lists.
  const json::Value nothing = game_value(GameFinderFacts{}, context_from(R"({"game":"gta6"})"));
  EXPECT_TRUE(nothing.as_object().find("candidates")->as_array().empty());
  EXPECT_TRUE(nothing.as_object().find("leads")->as_array().empty());
}

TEST_F(FeedbackPackagePrivacyTest, ToolFactsFromTheToolsSide) {
  write_bytes(roaming() / "feedback" / "last-launch.json", R"({"poe-helper":{"at":"2027-01-15T08:00:00Z"}})");
  const std::vector<ToolEntry> tools{
      {"poe-helper", "助手", "poe2", "PoeHelper", "helper.exe", true},
      {"poe-overlay", "覆盖层", "poe2", "PoeOverlay", std::nullopt, false},
  };
  ToolFactSources sources;
  std::vector<std::string> runtime_asked;
  sources.probe = [](const ToolEntry& tool) {
    return tool.id == "poe-helper" ? ToolProbeFact{"installed", true, "1.2.3"} : ToolProbeFact{"notInstalled", false, {}};
  };
  sources.uninstall = [](const ToolEntry& tool) -> std::optional<ToolUninstallFact> {
    if (tool.id != "poe-helper") return std::nullopt;
    return ToolUninstallFact{"1.2.3", std::nullopt, "helper.exe"};
  };
  sources.running_tool_ids = [] { return std::optional<std::vector<std::string>>(std::vector<std::string>{"poe-helper"}); };
  sources.runtime_status = [&](const ToolEntry& tool, std::string_view dir) -> std::optional<json::Value> {
    runtime_asked.push_back(tool.id + "@" + std::string(dir));
    return json::from_text<json::Value>(R"({"detail":{},"state":"placed"})").value();
  };

  const auto with_folder = context_from(R"({"game":"poe2","gameDir":"/mnt/Game"})");
  const json::Value facts = tools_value(roaming(), with_folder, tools, sources);
  EXPECT_EQ(json::to_text(facts),
            R"([{"game":"poe2","id":"poe-helper","lastLaunch":{"at":"2027-01-15T08:00:00Z"},"name":"助手",)"
            R"("probe":{"install":"installed","needsReinstall":true,"version":"1.2.3"},"running":true,)"
            R"("runtime":{"detail":{},"state":"placed"},)"
            R"("uninstall":{"displayVersion":"1.2.3","installLocation":null,"mainBinaryName":"helper.exe"},)"
            R"("uninstallKey":"PoeHelper"},)"
            R"({"game":"poe2","id":"poe-overlay","lastLaunch":null,"name":"覆盖层",)"
            R"("probe":{"install":"notInstalled","needsReinstall":false,"version":null},"running":false,)"
            R"("runtime":null,"uninstall":null,"uninstallKey":"PoeOverlay"}])");
  // Only a tool with a game mod, and only with a folder in the form, asks
  // for its runtime.
  EXPECT_EQ(runtime_asked, std::vector<std::string>{"poe-helper@/mnt/Game"});

  struct Case {
    const char* what;
    std::function<void(ToolFactSources&)> change;
    std::string_view context;
    std::string running;
    std::string runtime;
  };
  const Case cases[] = {
      {"processes cannot be listed",
       [](ToolFactSources& s) { s.running_tool_ids = [] { return std::optional<std::vector<std::string>>(); }; },
       R"({"game":"poe2","gameDir":"/mnt/Game"})", "null", R"({"detail":{},"state":"placed"})"},
      {"runtime status unavailable",
       [](ToolFactSources& s) {
         s.runtime_status = [](const ToolEntry&, std::string_view) { return std::optional<json::Value>(); };
       },
       R"({"game":"poe2","gameDir":"/mnt/Game"})", "true", R"({"state":"unavailable"})"},
      {"no folder in the form", [](ToolFactSources&) {}, R"({"game":"poe2"})", "true", "null"},
  };
  for (const auto& c : cases) {
    ToolFactSources changed = sources;
    c.change(changed);
    const json::Value value = tools_value(roaming(), context_from(c.context), tools, changed);
    const auto& helper = value.as_array().front().as_object();
    EXPECT_EQ(json::to_text(*helper.find("running")), c.running) << c.what;
    EXPECT_EQ(json::to_text(*helper.find("runtime")), c.runtime) << c.what;
  }
  // Nothing known of the tools: the facts of an unknown tool.
  const json::Value unknown = tools_value(roaming(), with_folder, tools);
  const auto& first = unknown.as_array().front().as_object();
  EXPECT_EQ(json::to_text(*first.find("probe")), R"({"install":"unknown","needsReinstall":false,"version":null})");
  EXPECT_TRUE(first.find("running")->is_null());
  EXPECT_TRUE(first.find("uninstall")->is_null());
  EXPECT_EQ(json::to_text(*first.find("runtime")), R"({"state":"unavailable"})");
}

TEST(FeedbackPackageRules, BuildIdOfAnAppManifest) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\"AppState\"\n{\n\t\"buildid\"\t\t\"42\"\n}", "42"},
      {"\"AppState\" { \"BUILDID\" \"7\" }", "7"},
      {"\"AppState\"\n{\n\t\"buildid\"\n\t\"name\"\t\"x\"\n}", std::nullopt},
      {"\"AppState\"\n{\n\t\"name\"\t\"buildid\"\n\t\"buildid\"\t\"9\"\n}", "9"},
      {"", std::nullopt},
      {"\"buildid\"", std::nullopt},
  };
  for (const auto& [manifest, expected] : cases) EXPECT_EQ(app_manifest_build_id(manifest), expected) << manifest;
}

TEST_F(FeedbackPackagePrivacyTest, AnEmptyHomeGivesTheMissingNotes) {
  const auto context = context_from("{}");
  CollectionFacts f = facts();
  f.recent_reports = nullptr;
  auto collected = collect_feedback_package(f, roaming(), context, {}, package_t0);
  std::vector<std::string> names;
  for (const auto& file : collected.files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lanternhall/environment.json", "lanternhall/game.json",
                                             "lanternhall/tools.json", "lanternhall/settings.json",
                                             "lanternhall/reports.json", "lanternhall/mods.json"}));
  EXPECT_EQ(collected.files[1].bytes, "{\n  \"game\": null\n}");
  EXPECT_EQ(collected.files[2].bytes, "[]");
  EXPECT_EQ(collected.missing, (std::vector<std::string>{"没有日志", "没有错误报告", "没有可读的 Mod 状态",
                                                         "没有可读的运行组件台账"}));
  const auto preview = preview_feedback_package(f, roaming(), context, {});
  EXPECT_FALSE(preview.account_included);
  EXPECT_FALSE(preview.files[1].available);  // no game
  EXPECT_EQ(preview.files.size(), 7u);
}

// The preview's rows in the package's order; a selected tool's own
// diagnostics are promised when the tools side reports it installed.
TEST_F(FeedbackPackagePrivacyTest, ThePreviewPromisesWhatTheSendWillCollect) {
  write_bytes(roaming() / "logs" / "2027-01-15.log", "a line\n");
  const std::vector<ToolEntry> tools{
      {"poe-helper", "助手", "poe2", "PoeHelper", "helper.exe", true},
      {"poe-overlay", "覆盖层", "poe2", "PoeOverlay", std::nullopt, false},
      {"poe-trade", "交易", "poe2", "PoeTrade", std::nullopt, false},
  };
  CollectionFacts f = facts();
  f.tool_sources.probe = [](const ToolEntry& tool) {
    if (tool.id == "poe-helper") return ToolProbeFact{"installed", false, "1.2.3"};
    if (tool.id == "poe-overlay") return ToolProbeFact{"notInstalled", false, {}};
    return ToolProbeFact{};
  };
  const auto context = context_from(R"({"game":"poe2","accountId":7})");
  const auto preview = preview_feedback_package(f, roaming(), context, tools);
  std::vector<std::string> rows;
  for (const auto& file : preview.files) rows.push_back(file.name + (file.available ? " yes" : " no"));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "lanternhall/environment.json yes", "lanternhall/game.json yes", "lanternhall/tools.json yes",
                      "lanternhall/settings.json yes", "lanternhall/mods.json yes", "lanternhall/logs/ yes",
                      "lanternhall/reports.json yes", "tools/poe-helper/diagnostics.json yes",
                      "tools/poe-overlay/diagnostics.json no", "tools/poe-trade/diagnostics.json no",
                      "lanternhall/account.json yes"}));
  EXPECT_EQ(preview.files[7].about, "助手自己的诊断");
  EXPECT_TRUE(preview.account_included);
  // Without a tools side nothing is promised for a tool.
  f.tool_sources.probe = nullptr;
  EXPECT_FALSE(preview_feedback_package(f, roaming(), context, tools).files[7].available);
}

TEST_F(FeedbackPackagePrivacyTest, LogMemoryStaysWithinItsCapKeepingTheNewestLines) {
  const std::string today = format_rfc3339(UtcTime{package_t0, 0}, UtcSuffix::z).substr(0, 10);
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + " of the log with token=SECRETTOKEN\n";
  big += "the last line\n";
  write_bytes(roaming() / "logs" / (today + ".log"), big);
  auto text = read_recent_log_text(roaming(), 3, package_t0, {}, 65536);
  ASSERT_TRUE(text) << text.error();
  EXPECT_LE(text->size(), 65536u);
  EXPECT_TRUE(text->ends_with("the last line\n"));
  EXPECT_EQ(text->find("SECRETTOKEN"), std::string::npos);
  // Whole lines only: the kept part starts at a line's beginning.
  EXPECT_TRUE(text->starts_with("line "));
}

TEST_F(FeedbackPackagePrivacyTest, LogMemoryCapHoldsForAllTheDaysTogether) {
  constexpr std::uint64_t cap = 65536;
  // [days with a file (0 today, 1 yesterday, 2 the day before), lines per file]
  struct Case {
    std::vector<int> days;
    int lines;
  };
  const Case cases[] = {
      {{0}, 4000},          // one day over the cap
      {{0, 1}, 1800},       // each day under the cap, both together over it
      {{0, 1, 2}, 1000},    // three days, each under, together over
      {{0, 2}, 1800},       // a day without a file between them
      {{1, 2}, 1800},       // nothing today
      {{0, 1, 2}, 100},     // all three within the cap: every line kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.days.size() << " days of " << c.lines << " lines");
    stdfs::remove_all(roaming() / "logs");
    std::uint64_t written = 0;
    for (const int back : c.days) {
      const std::string day = format_rfc3339(UtcTime{package_t0 - back * 86400, 0}, UtcSuffix::z).substr(0, 10);
      std::string text;
      for (int i = 0; i < c.lines; ++i) text += "day " + std::to_string(back) + " line " + std::to_string(i) + " of the log\n";
      written += text.size();
      write_bytes(roaming() / "logs" / (day + ".log"), text);
    }
    auto text = read_recent_log_text(roaming(), 3, package_t0, {}, cap);
    ASSERT_TRUE(text) << text.error();
    EXPECT_LE(text->size(), cap);
    // The newest line of the newest day always comes last.
    const int newest = *std::min_element(c.days.begin(), c.days.end());
    EXPECT_TRUE(text->ends_with("day " + std::to_string(newest) + " line " + std::to_string(c.lines - 1) + " of the log\n"));
    // Whole lines only, oldest day first.
    EXPECT_TRUE(text->starts_with("day ")) << text->substr(0, 40);
    if (written <= cap) {
      EXPECT_EQ(text->size(), written);
      const int oldest = *std::max_element(c.days.begin(), c.days.end());
      EXPECT_TRUE(text->starts_with("day " + std::to_string(oldest) + " line 0 of the log\n"));
    } else {
      // Over the cap, what is kept fills it up to less than one line.
      EXPECT_GT(text->size(), cap - 64);
    }
  }
}

TEST_F(FeedbackPackagePrivacyTest, TheRecentLogEndsWithARecentPanicRecordRedacted) {
  const std::string today = format_rfc3339(UtcTime{package_t0, 0}, UtcSuffix::z).substr(0, 10);
  write_bytes(roaming() / "logs" / (today + ".log"), "[2027-01-15] started\n");
  struct Case {
    std::string name;
    std::string record;  // empty: no record
    bool carried;
  } cases[] = {
      {"a panic an hour ago",
       R"({"at":)" + std::to_string(package_t0 - 3600) + R"(,"message":"panic with token=SECRETTOKEN1","where":null})",
       true},
      {"a panic exactly three days ago", R"({"at":)" + std::to_string(package_t0 - 3 * 86400) + R"(,"message":"m"})",
       true},
      {"a panic older than the days read", R"({"at":)" + std::to_string(package_t0 - 3 * 86400 - 1) + R"(,"message":"m"})",
       false},
      {"a panic dated in the future", R"({"at":)" + std::to_string(package_t0 + 1) + R"(,"message":"m"})", false},
      {"a record whose at is text", R"({"at":"yesterday","message":"m"})", false},
      {"a record that is not JSON", "panic", false},
      {"no record", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(roaming() / "logs" / "panic-last.json");
    if (!c.record.empty()) write_bytes(roaming() / "logs" / "panic-last.json", c.record);
    auto text = read_recent_log_text(roaming(), 3, package_t0, {});
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with("[2027-01-15] started\n"));
    EXPECT_EQ(text->find("SECRETTOKEN1"), std::string::npos);
    if (c.carried) {
      const std::string expected = c.record.find("token=") != std::string::npos
                                       ? R"(,"message":"panic with token=<redacted>,"where":null})"
                                       : R"(,"message":"m"})";
      EXPECT_TRUE(text->ends_with(expected)) << *text;
    } else {
      EXPECT_EQ(*text, "[2027-01-15] started\n");
    }
  }
}

TEST(FeedbackInstallId, AValidIdOfEitherLetterCaseIsKeptAnythingElseReplaced) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no file
    bool kept;
  } cases[] = {
      {"lower case", "0123456789abcdef0123456789abcdef", true},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", true},
      {"mixed case", "0123456789abcDEF0123456789ABCdef", true},
      {"31 characters", std::string(31, 'a'), false},
      {"33 characters", std::string(33, 'a'), false},
      {"a letter past f", std::string(31, 'a') + "g", false},
      {"a line break after it", std::string(32, 'a') + "\n", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "diagnostics" / "install-id";
    if (c.stored) write_bytes(file, *c.stored);
    auto id = load_or_create_install_id(dir.path());
    ASSERT_TRUE(id) << id.error();
    if (c.kept) {
      EXPECT_EQ(*id, *c.stored);
    } else {
      EXPECT_EQ(id->size(), 32u);
      EXPECT_TRUE(std::all_of(id->begin(), id->end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(static_cast<unsigned char>(ch)); }));
      EXPECT_NE(std::optional<std::string>(*id), c.stored);
    }
    // What is answered is what stays on disk, and the next call agrees.
    EXPECT_EQ(ridod::testing::read_bytes(file), *id);
    EXPECT_EQ(load_or_create_install_id(dir.path()).value(), *id);
  }
}

TEST(FeedbackPackageRules, EntryNamesAndTheSizeLimit) {
  struct Case {
    std::string name;
    std::uint64_t size;
    bool admitted;
  };
  const Case cases[] = {
      {"a/b", 1, true},        {"a//b", 1, false},   {"a/", 1, false},  {"a/./b", 1, false},
      {"../b", 1, false},      {"C:/b", 1, false},   {"a\\b", 1, false}, {"/a", 1, false},
      {"", 1, false},          {"big", 20000000, true}, {"more", 1, false},
  };
  std::uint64_t total = 0;
  std::vector<std::string> notes;
  std::uint64_t expected_total = 0;
  for (const auto& c : cases) {
    if (c.name == "big") total = 0, expected_total = 0;
    const bool admitted = diagnostics::admit_package_entry(c.name, c.size, total, notes);
    EXPECT_EQ(admitted, c.admitted) << c.name;
    if (admitted) expected_total += c.size;
    EXPECT_EQ(total, expected_total) << c.name;
    if (!admitted) {
      EXPECT_EQ(notes.back(), "packageLimit:" + c.name);
    }
  }
  EXPECT_EQ(diagnostics::match_feedback_book_field("next_at"), 4u);
  EXPECT_EQ(diagnostics::match_feedback_book_field("other"), std::nullopt);
  EXPECT_EQ(diagnostics::write_task_file_summary("done", 3, 99), R"({"status":"done","fileCount":3,"size":99})");
}

TEST(FeedbackPackageRules, AccountRemovalOutcomes) {
  const std::string manifest = R"({"schema":1,"files":[{"name":"a.txt","about":"first"},{"name":"a.txt","about":"second"}],"tools":[],"missing":[]})";
  // No account file: unchanged, even without a manifest.
  auto none = diagnostics::strip_account_from_diagnostics_package(package_zip_with({{"a.txt", "x"}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto rebuilt = diagnostics::strip_account_from_diagnostics_package(
      package_zip_with({{"manifest.json", manifest}, {"a.txt", "x"}, {"lanternhall/account.json", "{}"}, {"b.txt", "y"}}));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  ASSERT_TRUE(*rebuilt);
  const auto entries = package_entries_of((*rebuilt)->zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "manifest.json");
  EXPECT_EQ(entries[1].first, "a.txt");
  EXPECT_EQ(entries[2].first, "b.txt");
  EXPECT_EQ((*rebuilt)->manifest.files[0].about, "first");
  EXPECT_EQ((*rebuilt)->manifest.files[1].about, "");

  struct Failure {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
  };
  const std::vector<Failure> failures = {
      {"no manifest", {{"lanternhall/account.json", "{}"}}, "诊断清单缺失"},
      {"bad manifest", {{"lanternhall/account.json", "{}"}, {"manifest.json", "{}"}}, "诊断清单不可读"},
      {"wrong status case",
       {{"lanternhall/account.json", "{}"},
        {"manifest.json", R"({"schema":1,"files":[],"tools":[{"id":"t","status":"OK","dropped":[]}],"missing":[]})"}},
       "诊断清单不可读"},
  };
  for (const auto& f : failures) {
    auto result = diagnostics::strip_account_from_diagnostics_package(package_zip_with(f.entries));
    ASSERT_FALSE(result) << f.what;
    EXPECT_EQ(result.error(), f.text) << f.what;
  }
  std::vector<std::pair<std::string, std::string>> many{{"lanternhall/account.json", "{}"}, {"manifest.json", manifest}};
  for (int i = 0; i < 4095; ++i) many.emplace_back("f" + std::to_string(i), "");
  auto too_many = diagnostics::strip_account_from_diagnostics_package(package_zip_with(many));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "诊断包文件过多");
  auto garbage = diagnostics::strip_account_from_diagnostics_package(std::as_bytes(std::span<const char>("nope", 4)));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "诊断包不可读");
}

}  // namespace
}  // namespace ridod::feedback
