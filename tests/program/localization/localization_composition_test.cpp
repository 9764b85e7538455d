// The games' localizations as the program composes them over a temporary
// home: every command the wiring table gives the feature gets its body
// from this feature alone, the Path of Exile language services read the
// program's sign-in sessions at each call, the "traditional" reset is
// handed the engine's own road, and an adapter's progress
// reaches the shell while a real install runs against a package served
// over HTTPS. Each seam the program fills is called through: the adapters
// read real game folders of the home, the language services find the
// ledger a real install wrote, their progress reaches the windows, and
// their folders, process list, memory, clock, random bytes and plan
// registry are the program's own. Our engine, placed beside the test
// program as the build places it beside the program, makes and undoes the
// traditional-Chinese change of a bundled client through the players'
// commands, and refuses the single-archive client without changing it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/aion2_voice/voice_commands.hpp"
#include "commands/game_adapters/game_files.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "commands/poe_language/language_services.hpp"
#include "commands/poe_localization/localization_status.hpp"
#include "commands/sessions/sessions.hpp"
#include "platform/system.hpp"
#include "core/http/network_settings.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "program/localization/compose.hpp"
#include "program/localization/game_adapters_commands.hpp"
#include "program/localization/poe_engine_commands.hpp"
#include "program/localization/poe_language_commands.hpp"
#include "program/signed_content/compose.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/command_wiring.hpp"
#include "support/poe_client_fixture.hpp"
#include "support_https/https_server.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::write_bytes;

extern "C" char** environ;

// A real process whose program file is `image` (a copy of the system's
// sleep), ended when the test is done with it.
class SleepingProcess {
public:
  explicit SleepingProcess(const stdfs::path& image) {
    stdfs::create_directories(image.parent_path());
    stdfs::copy_file("/bin/sleep", image, stdfs::copy_options::overwrite_existing);
    const std::string program = image.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

// Whether `snapshot` lists `pid`, waiting a little for a process just
// started to show its program.
template <class Snapshot>
bool lists_process(const Snapshot& take, pid_t pid) {
  for (int tries = 0; tries < 200; ++tries) {
    if (const auto snapshot = take()) {
      for (const auto& p : *snapshot) {
        if (p.pid == static_cast<std::uint32_t>(pid) && p.image) return true;
      }
    }
    usleep(10000);
  }
  return false;
}

// Every entry below `folder` by its relative path: a file's bytes, or
// "<folder>" for a folder, so a test sees what was made as well as what
// was changed.
std::map<std::string, std::string> folder_tree(const stdfs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    const auto relative = stdfs::relative(entry.path(), folder).generic_string();
    entries[relative] = entry.is_directory() ? std::string("<folder>") : read_bytes(entry.path());
  }
  return entries;
}

// A bundled Path of Exile client with the game's own Languages table,
// written by the test support's own packer; its install folder.
stdfs::path plant_bundled_client(const stdfs::path& install) {
  namespace poe = ridod::testing::poe;
  const auto table = poe::serialize_languages(poe::standard_languages(), true);
  poe::ClientDescription description;
  description.bundles.push_back({"Data/Base",
                                 {{"Data/Languages.dat", std::string(table.begin(), table.end())},
                                  {"Data/Other.dat", "the game's own other file"}}});
  poe::write_client(install, description);
  return install;
}

std::string install_args(const stdfs::path& install, std::optional<std::string> method = std::nullopt) {
  json::Object args{{"installPath", install.string()}};
  if (method) args.insert_or_assign("method", *method);
  return json::to_canonical_text(json::Value(std::move(args)));
}

std::string reply_text(const testing::CommandReply& reply) {
  return reply.value.is_string() ? reply.value.as_string() : json::to_canonical_text(reply.value);
}

class LocalizationComposition : public ::testing::Test {
protected:
  // Served to the feature's downloads; gone after the fixture's runtime.
  ridod::testing::TestHttpsServer server;
  http::ScopedNetworkOverrides overrides{server.overrides()};
  testing::ProgramFixture fx;

  // The program's open of the states the feature reads, then the feature.
  void register_feature() {
    open_signed(fx.context());
    ASSERT_TRUE(register_localization_feature(fx.context()));
  }

  // Serves `content` at https://dl.example.test<path> (HEAD answered with
  // its length alone).
  std::string serve(const std::string& path, std::string content) {
    auto shared = std::make_shared<const std::string>(std::move(content));
    server.handle(path, [shared](const ridod::testing::ServedRequest& r) {
      ridod::testing::Reply reply{200, {}, r.method == "HEAD" ? std::string() : *shared};
      if (r.method == "HEAD") {
        reply.content_length = false;
        reply.headers.emplace_back("Content-Length", std::to_string(shared->size()));
      }
      return reply;
    });
    return "https://dl.example.test" + path;
  }

  // A Lost Ark folder of the home with the game's own font; the path the
  // page sends.
  std::string plant_lost_ark(const stdfs::path& game) {
    write_bytes(game / "EFGame" / "font.lpk", "the game's own font");
    return (game / "EFGame").string();
  }

  // Runs the Lost Ark install through the program's command; its answer.
  testing::CommandReply install_lost_ark(const std::string& install_path) {
    const auto url = serve("/lostark/font.lpk", "the localized font");
    json::Object args{{"installPath", install_path}, {"downloadUrl", url + "?sig=1"}, {"version", nullptr}};
    return fx.call("lostark_execute_localization", json::to_canonical_text(json::Value(std::move(args))));
  }
};

TEST_F(LocalizationComposition, EveryCommandOfTheFeatureHasItsBodyAndNoOtherOwnersCommand) {
  register_feature();
  std::size_t owned = 0;
  for (const auto& w : shell::command_wiring()) owned += w.owner == shell::CommandOwner::localization;
  ASSERT_GT(owned, 0u);
  // Registered alone, the feature leaves only the not-built answers
  // missing: none of its own commands, and no command of another owner
  // answered by it.
  const std::array owners{shell::CommandOwner::localization};
  for (const auto& name : shell::wiring_mismatches(fx.context().dispatcher(), owners)) {
    EXPECT_EQ(shell::command_owner(name), shell::CommandOwner::not_built) << name;
  }
  ASSERT_TRUE(shell::register_not_built_commands(fx.context().dispatcher()));
  EXPECT_TRUE(shell::wiring_mismatches(fx.context().dispatcher(), owners).empty());
}

TEST_F(LocalizationComposition, TheLanguageServicesReadTheProgramsSessionsWhenAsked) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->session_source);
  // The sessions start at a later setup step: until then there are none.
  EXPECT_EQ(services->session_source(), nullptr);

  compose_sessions(fx.context());
  const auto held = fx.context().states().sessions->sessions();
  ASSERT_TRUE(held);
  const auto seen = services->session_source();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->snapshot().access_token);
  // A sign-in stored in the sessions' state is the one the source answers.
  ASSERT_TRUE(held->set_session(sessions::Session{7, "token-of-seven"}, sessions::SessionStamp{"login-7", 1}));
  const auto snapshot = seen->snapshot();
  EXPECT_EQ(snapshot.access_token, std::optional<std::string>("token-of-seven"));
  EXPECT_EQ(snapshot.account_id, 7u);
  EXPECT_EQ(seen->identity(), held->identity());
  EXPECT_TRUE(seen->identity().signed_in);
}

TEST_F(LocalizationComposition, TheTraditionalResetIsHandedTheEnginesRoad) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->restore_engine_change);
  // The engine road's own answer for a folder that holds no client.
  const auto empty = fx.home() / "no-client";
  stdfs::create_directories(empty);
  auto restored = services->restore_engine_change(empty);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "未找到 Content.ggpk 或 Bundles2/_.index.bin");
}

TEST_F(LocalizationComposition, ALostArkInstallSendsItsProgressToTheShell) {
  register_feature();
  const stdfs::path game = fx.home() / "games" / "Lost Ark";
  const stdfs::path font = game / "EFGame" / "font.lpk";
  const auto answer = install_lost_ark(plant_lost_ark(game));
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  EXPECT_EQ(read_bytes(font), "the localized font");

  std::vector<std::string> stages;
  const std::string prefix = "lostark://progress ";
  for (const auto& event : fx.shell().events()) {
    if (event.rfind(prefix, 0) != 0) continue;
    const auto payload = json::from_text<json::Value>(event.substr(prefix.size()));
    ASSERT_TRUE(payload && payload->is_object()) << event;
    if (const auto* stage = payload->as_object().find("stage")) stages.push_back(stage->as_string());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "downloading", "backup", "installing", "complete"}))
      << ::testing::PrintToString(fx.shell().events());
}

// The adapters' services answer from the home's real game folders: each
// validate command is true for a folder holding its game's file and false
// for the same folder without it.
TEST_F(LocalizationComposition, TheAdaptersReadTheGameFoldersOfTheHome) {
  register_feature();
  struct Case {
    const char* command;
    const char* folder;
    const char* game_file;  // below the folder
    const char* sent;       // below the folder, the path the page sends
  };
  const Case cases[] = {
      {"lostark_validate_game_path", "Lost Ark", "EFGame/font.lpk", "EFGame"},
      {"tl_validate_game_path", "TL", "TL/Content/Paks/pakchunk0-WindowsNoEditor.pak", ""},
      {"aion2_validate_game_path", "AION2", "Aion2/Binaries/Win64/AION2.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const stdfs::path folder = fx.home() / "games" / c.folder;
    const std::string sent = (folder / c.sent).string();
    const std::string args = json::to_canonical_text(json::Value(json::Object{{"installPath", sent}}));
    stdfs::create_directories(folder / c.sent);
    const auto without = fx.call(c.command, args);
    ASSERT_TRUE(without.ok) << json::to_canonical_text(without.value);
    EXPECT_EQ(without.value, json::Value(false));
    write_bytes(folder / c.game_file, "the game's own file");
    const auto with = fx.call(c.command, args);
    ASSERT_TRUE(with.ok) << json::to_canonical_text(with.value);
    EXPECT_EQ(with.value, json::Value(true));
  }
}

// The ledger the language services are handed is the program's install
// ledger of the home: a real install through the program's command
// records the game's own font there, and the services find that record.
TEST_F(LocalizationComposition, TheLanguageServicesFindTheLedgerARealInstallWrote) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services && services->ledger_path);
  const stdfs::path game = fx.home() / "games" / "Lost Ark";
  const auto answer = install_lost_ark(plant_lost_ark(game));
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);

  const auto path = services->ledger_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), fx.roaming_folder());
  const auto ledger = ledger::load_ledger_file(*path);
  ASSERT_TRUE(ledger);
  bool font_recorded = false;
  for (const auto& entry : ledger->entries) {
    font_recorded |= entry.game == "lostark" && stdfs::path(entry.path).filename() == "font.lpk";
  }
  EXPECT_TRUE(font_recorded) << read_bytes(*path);
}

// The language services' progress goes to the windows through the
// program's emitter, as the bodies send it.
TEST_F(LocalizationComposition, TheLanguageProgressReachesTheWindows) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services && services->emit);
  poe_localization::LocalizationProgress progress;
  progress.completed = 3;
  progress.total = 7;
  const std::string install = (fx.home() / "games" / "PoE").string();
  poe_language::emit_localization_progress(*services, poe_language::Game::poe1, install, "prepare", progress);
  poe_language::emit_localization_progress(*services, poe_language::Game::poe2, install, "apply", progress);

  std::vector<std::string> heard;
  for (const auto& event : fx.shell().events()) {
    for (std::string_view name : {poe_language::poe1_progress_event, poe_language::poe2_progress_event}) {
      const std::string prefix = std::string(name) + " ";
      if (event.rfind(prefix, 0) != 0) continue;
      const auto payload = json::from_text<json::Value>(event.substr(prefix.size()));
      ASSERT_TRUE(payload && payload->is_object()) << event;
      const auto* path = payload->as_object().find("installPath");
      ASSERT_TRUE(path && path->is_string()) << event;
      EXPECT_EQ(path->as_string(), install);
      heard.push_back(std::string(name));
    }
  }
  EXPECT_EQ(heard, (std::vector<std::string>{std::string(poe_language::poe1_progress_event),
                                             std::string(poe_language::poe2_progress_event)}))
      << ::testing::PrintToString(fx.shell().events());
}

// The rest of what the program hands the language services is this
// machine's and this program's: the local data folder of the home, the
// system's process list (nothing of the game runs from an empty folder),
// /proc's available memory, the wall clock, random bytes, and the
// process-wide plan registry the engine road reserves installs in.
TEST_F(LocalizationComposition, TheLanguageServicesAnswerFromThisMachineAndProgram) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services);

  const auto local = services->local_folder();
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, fx.data_folder());
  const auto packages = poe_language::packages_folder(*services, poe_language::Game::poe2);
  ASSERT_TRUE(packages) << packages.error();
  EXPECT_EQ(*packages, fx.data_folder() / "poe2-localization" / "packages");

  const stdfs::path folder = fx.home() / "games" / "PoE";
  stdfs::create_directories(folder);
  EXPECT_TRUE(services->running_check(poe_language::Game::poe1, folder));

  const auto memory = services->available_memory();
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_GT(*memory, 0u);

  const auto before = poe_language::wall_clock_seconds();
  const auto now = services->now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, poe_language::wall_clock_seconds());

  std::array<std::uint8_t, 32> bytes{};
  ASSERT_TRUE(services->random(bytes));
  EXPECT_NE(bytes, (std::array<std::uint8_t, 32>{}));

  // An install reserved in the services' registry is reserved for the
  // engine road too: one registry for the process.
  ASSERT_TRUE(services->registry);
  auto held = services->registry->begin_localization_operation(folder);
  ASSERT_TRUE(held);
  const auto road = poe_engine::run_engine_road(poe_engine::EngineServices{}, poe_engine::EngineRoad::restore, folder);
  ASSERT_FALSE(road);
  EXPECT_EQ(road.error(), "汉化操作进行中: installation");
}

// The players' commands on a bundled client run our engine from where
// the program keeps it: the traditional-Chinese change is made in the
// French slot, and the "traditional" reset (which the ledger knows
// nothing of) undoes it with the engine and gives the game's own index
// back. Neither road sends progress or leaves a working folder.
TEST_F(LocalizationComposition, OurEngineBesideTheProgramMakesAndUndoesTheTraditionalChange) {
  register_feature();
  const auto install = plant_bundled_client(fx.home() / "games" / "Path of Exile");
  const stdfs::path index = install / "Bundles2" / "_.index.bin";
  const std::string game_index = read_bytes(index);

  const auto applied = fx.call("poe_execute_chinese3", install_args(install));
  ASSERT_TRUE(applied.ok) << reply_text(applied);
  EXPECT_EQ(applied.value, json::Value(true));
  EXPECT_NE(read_bytes(index), game_index);
  const auto patched = poe_localization::client_language_patched(install);
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_TRUE(*patched);

  const auto reset = fx.call("poe_reset_localization", install_args(install, "traditional"));
  ASSERT_TRUE(reset.ok) << reply_text(reset);
  EXPECT_EQ(reset.value, ledger::write_restore_result({}));
  EXPECT_EQ(read_bytes(index), game_index);
  const auto after = poe_localization::client_language_patched(install);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after);

  // With nothing of ours in place the engine's restore changes nothing.
  const auto tree = folder_tree(install);
  const auto again = fx.call("poe_restore_chinese3", install_args(install));
  ASSERT_TRUE(again.ok) << reply_text(again);
  EXPECT_EQ(folder_tree(install), tree);

  for (const auto& event : fx.shell().events()) EXPECT_NE(event.rfind("poe://progress ", 0), 0u) << event;
  const auto package_folder = game_adapters::prepare_package_folder();
  ASSERT_TRUE(package_folder) << package_folder.error();
  const stdfs::path engine_root = *package_folder / "ridod-poe-chinese";
  EXPECT_TRUE(!stdfs::exists(engine_root) || stdfs::is_empty(engine_root));
}

// A client whose data lives in the single archive "Content.ggpk" is a
// single-archive client to every command, even with a bundle index beside
// it. Our engine does not write that archive: the change and its undo
// answer "不支持的文件格式", the "traditional" reset goes to the engine and
// gets the same answer, the ledger's reset refuses the archive, and not a
// byte or entry of the folder changes.
TEST_F(LocalizationComposition, OurEngineRefusesTheSingleArchiveClientAndLeavesItAsItWas) {
  register_feature();
  const stdfs::path archive_only = fx.home() / "games" / "Path of Exile (archive)";
  write_bytes(archive_only / "Content.ggpk", std::string("the game's single archive\0\1\2", 28));
  const stdfs::path with_bundles = plant_bundled_client(fx.home() / "games" / "Path of Exile (both)");
  write_bytes(with_bundles / "Content.ggpk", "the game's single archive");

  struct Case {
    const char* command;
    std::optional<std::string> method;
    const char* archive_only;
    const char* with_bundles;  // null: not asked of that folder
  };
  const std::vector<Case> cases{
      {"poe_execute_chinese3", std::nullopt, "不支持的文件格式", "不支持的文件格式"},
      {"poe_restore_chinese3", std::nullopt, "不支持的文件格式", "不支持的文件格式"},
      {"poe_reset_localization", "traditional", "不支持的文件格式", "不支持的文件格式"},
      {"poe_reset_localization", "Traditional", "官方客户端无法一键还原，出问题请用官方启动器修复", nullptr},
      {"poe_reset_localization", "zip", "官方客户端无法一键还原，出问题请用官方启动器修复", nullptr},
  };
  for (const auto& [folder, column] : {std::pair{archive_only, 0}, std::pair{with_bundles, 1}}) {
    const auto before = folder_tree(folder);
    const auto kind = fx.call("poe_detect_client_type", install_args(folder));
    ASSERT_TRUE(kind.ok) << reply_text(kind);
    EXPECT_EQ(kind.value, json::Value("ggpk")) << folder;
    for (const auto& c : cases) {
      const char* expected = column == 0 ? c.archive_only : c.with_bundles;
      if (expected == nullptr) continue;
      const auto reply = fx.call(c.command, install_args(folder, c.method));
      EXPECT_FALSE(reply.ok) << c.command << " " << c.method.value_or("") << " on " << folder;
      EXPECT_EQ(reply_text(reply), expected) << c.command << " " << c.method.value_or("") << " on " << folder;
    }
    EXPECT_EQ(folder_tree(folder), before) << folder;
  }
  const auto package_folder = game_adapters::prepare_package_folder();
  ASSERT_TRUE(package_folder) << package_folder.error();
  const stdfs::path engine_root = *package_folder / "ridod-poe-chinese";
  EXPECT_TRUE(!stdfs::exists(engine_root) || stdfs::is_empty(engine_root));
}

// The adapters' process list is the system's: a real process started for
// the test is in it, with its program file.
TEST_F(LocalizationComposition, TheAdaptersSeeTheSystemsRunningProcesses) {
  const auto adapters = program_adapter_services(fx.runtime(), fx.context().emitter());
  ASSERT_TRUE(adapters->processes);
  SleepingProcess game(fx.home() / "games" / "Lost Ark" / "Binaries" / "Win64" / "LOSTARK.exe");
  ASSERT_GT(game.pid(), 0);
  EXPECT_TRUE(lists_process(adapters->processes, game.pid()));
  const auto snapshot = adapters->processes();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(std::any_of(snapshot->begin(), snapshot->end(), [](const auto& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); }));
}

// The engine's services as the program makes them: its events reach the
// windows, its root is the package folder of the home, its resources sit
// beside the program, and a real Path of Exile process of the install
// stops it while one elsewhere does not.
TEST_F(LocalizationComposition, TheEngineWorksInTheHomeAndSeesTheGameRun) {
  const auto engine = program_engine_services(fx.context().emitter());
  ASSERT_TRUE(engine.emit && engine.engine_root && engine.resources && engine.check_game_not_running);

  engine.emit("poe-chinese3://progress", json::Value(json::Object{{"stage", "probe"}}));
  const auto events = fx.shell().events();
  EXPECT_NE(std::find(events.begin(), events.end(), R"(poe-chinese3://progress {"stage":"probe"})"), events.end())
      << ::testing::PrintToString(events);

  const auto root = engine.engine_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->filename(), "ridod-poe-chinese");
  const auto package_folder = game_adapters::prepare_package_folder();
  ASSERT_TRUE(package_folder) << package_folder.error();
  EXPECT_EQ(root->parent_path(), *package_folder);
  EXPECT_EQ(root->string().rfind(fx.home().string(), 0), 0u) << root->string();
  EXPECT_TRUE(stdfs::is_directory(*package_folder));

  const auto resources = engine.resources();
  ASSERT_TRUE(resources) << resources.error();
  EXPECT_EQ(*resources, stdfs::read_symlink("/proc/self/exe").parent_path() / "resources");

  const stdfs::path install = fx.home() / "games" / "PoE";
  const stdfs::path other = fx.home() / "games" / "PoE copy";
  stdfs::create_directories(other);
  EXPECT_TRUE(engine.check_game_not_running(install));
  SleepingProcess game(install / "PathOfExile.exe");
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(lists_process([] { return platform::snapshot_running_processes(); }, game.pid()));
  const auto refused = engine.check_game_not_running(install);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), game_adapters::game_running_text);
  EXPECT_TRUE(engine.check_game_not_running(other));
}

// The language services ask the program's own address for their catalogue.
TEST_F(LocalizationComposition, TheLanguageServicesAskTheProgramsAddress) {
  register_feature();
  const auto services = fx.context().states().language_services;
  ASSERT_TRUE(services);
  // The address this build is configured with, never a default of the
  // services' own.
  EXPECT_EQ(services->api_origin, RIDOD_API_ORIGIN);
  EXPECT_NE(services->api_origin, poe_language::LanguageServices{}.api_origin);
}

// The Aion 2 voice download's progress reaches the windows while a real
// pack is fetched over HTTPS into the home.
TEST_F(LocalizationComposition, TheVoiceDownloadSendsItsProgressToTheShell) {
  register_feature();
  const std::string pack(64 * 1024, 'v');
  const auto url = serve("/aion2/voice.zip", pack);
  json::Object args{{"version", "1.0.0"},
                    {"url", url},
                    {"size", static_cast<std::uint64_t>(pack.size())},
                    {"sha256", crypto::sha256_hex(pack)}};
  const auto answer = fx.call("aion2_voice_download", json::to_canonical_text(json::Value(std::move(args))));
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  std::size_t heard = 0;
  const std::string prefix = std::string(aion2_voice::voice_progress_event) + " ";
  for (const auto& event : fx.shell().events()) heard += event.rfind(prefix, 0) == 0;
  EXPECT_GT(heard, 0u) << ::testing::PrintToString(fx.shell().events());
}

}  // namespace
}  // namespace ridod::program
