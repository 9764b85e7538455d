// The managed GTA6 start: a page launch of an installation with a slot runs
// the runtime's program from the slot with the game's program, and a
// Windows runtime program is started through Wine with the game's path in
// Windows form.
#include "blocks/game/managed_launch.hpp"
#include "blocks/game/vantle_plan.hpp"
#include "blocks/game_launch/launch_log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/crypto/sha256.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "commands/launch/launch_fixture.hpp"
#include "blocks/game/builtin_description.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/async/named_locks.hpp"
#include "saves/store/save_locks.hpp"
#include "core/json/json.hpp"
#include "game_world.hpp"
#include "managed_runtime_slot.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::blocks::game {
namespace {

using testing_game::environment_of_running;
using testing_game::add_runtime_components;
using testing_game::GameWorld;
using testing_game::recorded_channel_of;
using testing_game::request_of;
using testing_game::settings_with;

// The stub installed as "vantle.exe" plays the runtime, so the checks read what a real process
// received: its start record, its /proc entry and its environment. The same request is then sent
// twice more, once straight after the start and once when the operation has settled, and both must
// answer busy.
TEST(ManagedGta6Launch, StartsTheRuntimeFromTheSlotWithTheGameAndRefusesASecondStart) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  // The id is computed from the game key, the version id and the folder. The same version and
  // folder go into `settings`, so the request and the current installation name the same thing;
  // changing one of them alone would break the match.
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  // Puts the components beside the runtime program. A slot without its D3D12 core brings up a
  // warning, and with no `confirm_launch_warnings` service set that ends the launch as cancelled,
  // as AMissingD3d12CoreIsConfirmedBeforeTheStart shows.
  add_runtime_components(slot);
  std::vector<std::string> asked;
  w.services->managed_slot = [&](std::string_view install_id,
                                 const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
    // Keeps the id and the folder of each lookup as one text, so that one comparison below checks
    // the arguments and the number of lookups together.
    asked.push_back(std::string(install_id) + " " + root.string());
    return slot;
  };
  std::vector<ManagedRunStart> runs;
  w.services->record_managed_run = [&](const ManagedRunStart& run) { runs.push_back(run); };
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  auto launched = w.call(launch_request, settings);
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  // One launch asks for the slot exactly once. The check stands before the later requests because
  // those go through the same service and could add entries.
  EXPECT_EQ(asked, std::vector<std::string>{id_a + " " + a});
  // The run is recorded under the launch's operation, with the runtime's process.
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].install_id, id_a);
  EXPECT_EQ(runs[0].runtime_root, slot / "Vantle");
  EXPECT_EQ(runs[0].operation_id, launched->as_object().find("operationId")->as_string());
  // Under the digest of the game description the page's permit names.
  EXPECT_EQ(runs[0].game_digest, crypto::sha256_hex(builtin_gta6_game_description()));
  // A launch that checks no save scope names no profile.
  EXPECT_EQ(runs[0].profile, std::nullopt);
  EXPECT_FALSE(environment_of_running(runtime).empty());
  // The link /proc/<pid>/exe names the image a process runs. Its equality with the stub's path
  // shows that the recorded pid is the runtime's own and not that of some helper process in
  // between.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(runs[0].pid) + "/exe"), runtime);
  // The stub writes its record after it has started, so the test waits for it instead of reading
  // at once. The record holds the working folder first and then one line for each argument, which
  // makes the argument order part of the comparison.
  const auto record = launch::fixture::wait_for_start_record(runtime);
  EXPECT_EQ(record, "cwd=" + (slot / "Vantle" / "bin").string() + "\narg=run\narg=" +
                        (std::filesystem::path(a) / "game_scarlett_master.exe").string() + "\narg=--execute\n");
  // The runtime runs with its folders in its variables, the language and
  // no upscaler fallback (its DLSS files are there).
  const auto environment = environment_of_running(runtime);
  EXPECT_EQ(environment.at("VANTLE_DATA_DIR"), (slot / "Vantle" / "data").string());
  EXPECT_EQ(environment.at("VANTLE_CACHE_DIR"), (slot / "Vantle" / "cache").string());
  EXPECT_EQ(environment.at("VANTLE_LANGUAGE"), "zh-CN");
  EXPECT_FALSE(environment.contains("VANTLE_UPSCALER"));
  // The game itself was not started: the runtime starts it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(a) / "ridod-dulmer-stub.exe.started"));

  // Sent without waiting for the first launch to settle, so a second start must be held back from
  // the moment the first call has returned, not only once the session is listed as running.
  auto meanwhile = w.call(launch_request, settings);
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().code, ErrorCode::busy);

  // A Result holds either a value or an error, so it needs some content before the first poll. The
  // placeholder error would only be printed if the wait ended without a single poll.
  Result<json::Value, GameBlockError> state = fail(block_error(ErrorCode::failed, "no state"));
  // The start goes on after the call has returned, so the state is polled until the operation
  // leaves "pending". The `is_object` test comes before the lookup of "state" because
  // `lastOperation` need not be an object yet.
  ASSERT_TRUE(launch::fixture::wait_until([&] {
    state = w.call(request_of("game.state"), settings);
    return state && state->as_object().find("lastOperation")->is_object() &&
           state->as_object().find("lastOperation")->as_object().find("state")->as_string() != "pending";
  })) << (state ? json::to_text(*state) : state.error().message);
  EXPECT_EQ(state->as_object().find("lastOperation")->as_object().find("state")->as_string(), "succeeded")
      << json::to_text(*state);
  // This is a reference into `state`. Assigning a new answer to `state` before the last use of
  // `running` would leave it dangling.
  const auto& running = state->as_object().find("running")->as_array();
  ASSERT_EQ(running.size(), 1U) << json::to_text(*state);
  EXPECT_EQ(running[0].as_object().find("installId")->as_string(), id_a);
  // The same request as before, now with the operation succeeded and the session listed under
  // "running". The refusal therefore rests on the running game and not on a pending operation.
  auto second = w.call(launch_request, settings);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, ErrorCode::busy);
  w.end_games();
}

// The id of the running process started from `exe`; none when none runs.
std::optional<std::string> pid_of_running(const std::filesystem::path& exe) {
  // Entries of /proc that are no process have no "exe" link, and the links of other users'
  // processes may be unreadable. Both cases end in `ec` and are passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    // The link is read first and `ec` is looked at afterwards, since `&&` evaluates from left to
    // right. The kernel gives the resolved path of the image, so `exe` has to be passed without
    // symbolic links in it or nothing matches.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == exe && !ec) return entry.path().filename().string();
  }
  return std::nullopt;
}

// The launch logs below the runtime's root, oldest first.
std::vector<std::filesystem::path> managed_launch_logs(const std::filesystem::path& runtime_root) {
  std::vector<std::filesystem::path> logs;
  std::error_code ec;
  // With `ec` given, a "logs" entry that is missing or is no folder yields an empty range and no
  // exception. The tests that expect no log at all under a root depend on this.
  for (const auto& entry : std::filesystem::directory_iterator(runtime_root / "data" / "logs", ec)) {
    // Only names that carry a launch log's timestamp count, so other files the runtime may keep in
    // the same folder do not change the numbers the tests compare.
    if (game_launch::launch_log_timestamp(entry.path().filename().string())) logs.push_back(entry.path());
  }
  // The paths share one folder, so sorting them compares the file names, and the timestamp in the
  // name puts the older log first. The callers use index 0 for the first start and index 1 for the
  // second.
  std::sort(logs.begin(), logs.end());
  return logs;
}

// Each managed start gets its own launch log below the runtime's root; the
// runtime's exit code is added once it ended, and a start that failed says
// so in its log.
TEST(ManagedGta6Launch, EachStartGetsALaunchLogThatTakesTheExitCodeOrTheFailedStart) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  add_runtime_components(slot);
  w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) -> std::optional<std::filesystem::path> {
    return slot;
  };
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  auto launched = w.call(launch_request, settings);
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  (void)launch::fixture::wait_for_start_record(runtime);
  // The log exists while the runtime is still running and is empty up to then: the start adds no
  // line of its own when it works, and the exit code follows only after the end.
  auto logs = managed_launch_logs(slot / "Vantle");
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(ridod::testing::read_bytes(logs[0]), "");
  Result<json::Value, GameBlockError> state = fail(block_error(ErrorCode::failed, "no state"));
  // Lets the start operation settle before the runtime is killed, so that the kill ends a run
  // whose start is complete.
  ASSERT_TRUE(launch::fixture::wait_until([&] {
    state = w.call(request_of("game.state"), settings);
    return state && state->as_object().find("lastOperation")->is_object() &&
           state->as_object().find("lastOperation")->as_object().find("state")->as_string() != "pending";
  }));
  w.end_games();
  // A process ended by a signal is noted as 128 plus the signal's number: SIGKILL is 9 on Linux,
  // so the line reads "exit_code=137". The newline in front belongs to the text even though the
  // log was empty, and the comparison is exact.
  const std::string ended = "\n[host] exit_code=" + std::to_string(128 + SIGKILL) + "\n";
  // The exit code is written after the process has ended and not by `end_games` itself, so the log
  // is polled until it holds the whole text.
  EXPECT_TRUE(launch::fixture::wait_until([&] { return ridod::testing::read_bytes(logs[0]) == ended; }))
      << ridod::testing::read_bytes(logs[0]);
  // The ended session must have left the running list before the next launch. While it is still
  // listed, the request would be refused as busy and would not reach the start that is meant to
  // fail.
  ASSERT_TRUE(launch::fixture::wait_until([&] {
    state = w.call(request_of("game.state"), settings);
    return state && state->as_object().find("running")->as_array().empty();
  }));

  // The runtime's program is no program the system can run: the next log
  // says the start failed, and the older log stays.
  std::filesystem::remove(runtime);
  // The text starts neither with an image header nor with "#!", so the system refuses to execute
  // the file. The name stays the same, which lets the launch pass its check that the program is
  // there and fail only at the start.
  ridod::testing::write_bytes(runtime, "neither an image nor a script\n");
  // Gives the file its execute bits. Without them the start would fail for lack of permission and
  // the content of the file would play no part.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // What the call answers is deliberately not asserted; the answer is only printed when a check on
  // the logs fails. The log is the thing under test here.
  auto refused = w.call(launch_request, settings);
  logs = managed_launch_logs(slot / "Vantle");
  // The second log was made before the start was tried, so a failed start has a place to report
  // to. Two entries also show that the new log got its own name and did not replace the first.
  ASSERT_EQ(logs.size(), 2U) << (refused ? json::to_text(*refused) : refused.error().message);
  EXPECT_EQ(ridod::testing::read_bytes(logs[0]), ended);
  EXPECT_EQ(ridod::testing::read_bytes(logs[1]), "[host] could not start the managed game process\n")
      << (refused ? json::to_text(*refused) : refused.error().message);
}

// Two launch options of the stand-in version: the console switch and the
// language variable.
std::vector<content_rules::LaunchOption> stand_in_launch_options() {
  content_rules::LaunchOption console;
  console.optionId = "console";
  // The prefix of the slot's name decides where a value goes. In the test below "cli_console" with
  // "series-x" becomes the arguments "--console series-x", and "env_vantle_language" with "de"
  // becomes the variable VANTLE_LANGUAGE.
  console.slot = "cli_console";
  // The domain is the closed list of values an option takes. A value outside it is refused even
  // where this machine allows everything, as "fr" is for the language option below.
  console.domain.form.emplace<content_rules::EnumDomain>(content_rules::EnumDomain{{"series-s", "series-x"}});
  content_rules::LaunchOption language;
  language.optionId = "language";
  language.slot = "env_vantle_language";
  language.domain.form.emplace<content_rules::EnumDomain>(content_rules::EnumDomain{{"en", "de"}});
  return {console, language};
}

// The chosen options become the runtime's switches and variables when
// this machine allows them, move the launch's digest, and refuse the
// launch when they are not allowed.
TEST(ManagedGta6Launch, TheChosenLaunchOptionsBecomeTheRuntimesSwitchesAndVariables) {
  ridod::testing::TempDir dir;
  const auto slot = dir.path() / "slot";
  (void)launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  add_runtime_components(slot);
  const auto game = dir.path() / "game" / "game_scarlett_master.exe";
  ManagedLaunchOptions options;
  options.declared = stand_in_launch_options();
  options.chosen = {{"console", json::Value("series-x")}, {"language", json::Value("de")}};
  // A chosen option takes effect only if three things agree: the version declares it, its value
  // lies in its domain, and `available` holds an entry for its id that allows the value. This loop
  // fills the third with an unrestricted entry for each declared option.
  for (const auto& option : options.declared) options.available.insert_or_assign(option.optionId, launch::AllowAll{});
  // The baseline without options. It differs from `chosen` in nothing but the last argument, so a
  // difference in the digests can only come from the options.
  auto plain = build_managed_gta6_launch_with(slot, game, dir.path() / "prefix", ManagedLaunchOptions{});
  auto chosen = build_managed_gta6_launch_with(slot, game, dir.path() / "prefix", options);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(chosen);
  // The switch and its value are two separate arguments after "--execute"; the fixed part at the
  // front keeps its place.
  EXPECT_EQ(chosen->target.args,
            (std::vector<std::string>{"run", game.string(), "--execute", "--console", "series-x"}));
  // The launch carries its variables as a list of pairs. The copy into a map is only there for the
  // lookup by name.
  const std::map<std::string, std::string> environment(chosen->environment.begin(), chosen->environment.end());
  EXPECT_EQ(environment.at("VANTLE_LANGUAGE"), "de");
  EXPECT_EQ(chosen->option_values, options.chosen);
  EXPECT_TRUE(plain->option_values.empty());
  // Both hashes take in the options, so a launch checked without them cannot be mistaken for one
  // with them.
  EXPECT_NE(chosen->digest, plain->digest);
  EXPECT_NE(chosen->preflight_sha256, plain->preflight_sha256);

  struct Refused {
    std::string name;
    std::map<std::string, json::Value> chosen;
    launch::AllowedValues allowed;
  };
  // Each row breaks one rule and leaves the others intact where it can. An empty AllowOnly allows
  // no value, although "series-x" is in the domain; "fps" is declared nowhere; "fr" is allowed by
  // the machine but is not in the list of "en" and "de".
  const std::vector<Refused> refused = {
      {"not allowed here", {{"console", json::Value("series-x")}}, launch::AllowOnly{}},
      {"not declared", {{"fps", json::Value(60)}}, launch::AllowAll{}},
      {"outside its domain", {{"language", json::Value("fr")}}, launch::AllowAll{}},
  };
  for (const auto& r : refused) {
    // A copy for each row, so that the changed choice and allowances of one row do not reach the
    // next.
    auto with = options;
    with.chosen = r.chosen;
    // Replaces the allowance of the entries that exist and adds none. "fps" therefore stays
    // without an entry even in the row that uses AllowAll.
    for (auto& [id, allowed] : with.available) allowed = r.allowed;
    auto built = build_managed_gta6_launch_with(slot, game, dir.path() / "prefix", with);
    ASSERT_FALSE(built) << r.name;
    EXPECT_EQ(built.error(), ManagedLaunchRefusal::options_refused) << r.name;
  }
  // The options are valid again here, so the refusal can only come from the missing program. It
  // has its own value, which lets a caller tell a broken slot from a bad choice.
  std::filesystem::remove(slot / "Vantle" / "bin" / "vantle.exe");
  auto gone = build_managed_gta6_launch_with(slot, game, dir.path() / "prefix", options);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ManagedLaunchRefusal::no_runtime);
}

// The GTA6 host over the built-in description whose "fixture-a" offers the
// stand-in's launch options, with saved options under the world's home, and
// the game permission's calls on it with "fixture-a" at `folder` current.
struct OptionsHost {
  // When the built-in description does not parse or has no "fixture-a", the constructor returns
  // early and `host` stays null. Tests must assert `host` before their first `call`, which
  // dereferences it.
  OptionsHost(GameWorld& w, const std::string& folder) {
    w.services->saved_options = std::make_shared<launch::SavedOptionsStore>(w.dir.path() / "game-launch-options");
    auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
    if (!description) return;
    auto version = std::find_if(description->versions.begin(), description->versions.end(),
                                [](const auto& v) { return v.versionId == "fixture-a"; });
    if (version == description->versions.end()) return;
    // The options are set after parsing and validation, so they reach the host without passing
    // through the description's validation. They have to be well formed as they are written in
    // `stand_in_launch_options`.
    version->launchOptions = stand_in_launch_options();
    // The description is moved into a shared constant object, so `version` must not be used after
    // this line. The digest given along is that of the unchanged built-in text, not of the
    // description with the added options.
    host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), w.services,
                         crypto::sha256_hex(builtin_gta6_game_description()));
    block_manifest::Release permit;
    permit.permission_groups = {"game"};
    context.permit = permit;
    // The permit is asked for again during a launch. The lambda holds its own copy and returns the
    // same one each time, so a second check finds nothing changed.
    context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
    settings.selected_version_id = "fixture-a";
    // The current folder must be the same text the installation id was computed from, otherwise
    // the ids in the tests' requests would not fit this installation.
    settings.current = CurrentDirectory{folder, "fixture-a"};
  }
  template <typename Args>
  Result<json::Value, GameBlockError> call(RequestKind kind, Args args) {
    // Hands the request straight to the handler with this object's settings and context, without
    // the page and mount that `GameWorld::call` goes through. `args` must be the argument type
    // that belongs to `kind`.
    return handle_game_request(*host, settings, Request{kind, std::move(args)}, context);
  }
  std::shared_ptr<GameHost> host;
  GameCallContext context;
  Settings settings;
};

// Installation "A" of "fixture-a" whose managed slot holds a stub runtime
// program with the components a launch needs, the slot the services name.
struct StubbedSlot {
  explicit StubbedSlot(GameWorld& w)
      : folder(w.stand_in_folder("A", "a").string()),
        install_id(installation_identifier("gta6", "fixture-a", folder)),
        slot(w.dir.path() / "slots" / "A-RIDOD"),
        runtime(launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe")) {
    add_runtime_components(slot);
    // The lambda keeps its own copy of the slot path instead of a reference to this object, so the
    // service does not depend on how long the StubbedSlot lives or where it is moved.
    w.services->managed_slot = [held = slot](std::string_view, const std::filesystem::path&)
        -> std::optional<std::filesystem::path> { return held; };
  }
  // Members are initialised in the order of their declaration, not in that of the constructor's
  // list. `install_id` reads `folder` and `runtime` reads `slot`, so both must stay behind the
  // member they read.
  std::string folder;
  std::string install_id;
  std::filesystem::path slot;
  std::filesystem::path runtime;
};

// A runtime of the slot already running outside the program (the maker's
// tool started it, say) holds a start back, and so does one whose running
// state cannot be told: a second runtime would share the slot's files.
TEST(ManagedGta6Launch, ARuntimeOfTheSlotRunningOutsideTheProgramStartsNothing) {
  enum class Outside : std::uint8_t { running, unreadable };
  struct Case {
    Outside outside;
    GameBlockError refusal;
  };
  // The two refusals differ on purpose: a runtime known to run is busy, while one that cannot be
  // judged is unavailable. The whole error is compared, so the text counts as well as the code.
  const Case cases[] = {
      {Outside::running, block_error(ErrorCode::busy, "this installation is already running")},
      {Outside::unreadable, block_error(ErrorCode::unavailable, "the managed slot's running state is uncertain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.message);
    GameWorld w;
    StubbedSlot stubbed(w);
    std::vector<ManagedRunStart> runs;
    w.services->record_managed_run = [&](const ManagedRunStart& run) { runs.push_back(run); };
    // Filled only in the running case. It is declared outside the branch so that the process
    // started in it is still held while the launch below is tried.
    std::optional<ridod::testing::RunningStubGame> elsewhere;
    if (c.outside == Outside::running) {
      // Runs the stub from the slot's own runtime path without going through the host, so no
      // session of the host knows about it. The launch has to find it among the running processes.
      elsewhere.emplace(LAUNCH_STUB_GAME, stubbed.runtime);
    } else {
      // A "vantle.exe" of another user, whose image this user cannot read.
      w.services->snapshot_processes = [world = w.services->snapshot_processes]() {
        auto processes = world();
        // The name is in capitals while the slot's program is "vantle.exe", so the match by name
        // must ignore case. With no readable image the host cannot tell whether this process
        // belongs to the slot, and it must not assume that it does not.
        if (processes) processes->push_back(platform::RunningProcess{1, "VANTLE.EXE", std::nullopt, 0, std::nullopt});
        return processes;
      };
    }
    auto launched =
        w.call(request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", stubbed.install_id}}),
               settings_with(stubbed.folder, std::string("fixture-a")));
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), c.refusal);
    EXPECT_TRUE(runs.empty()) << "nothing was started";
  }
}

// A runtime started where no launch log can be made ("data/logs" is a
// file) gets the null device for all three standard streams, not this
// program's; the "VANTLE_" and "QUENBY_" variables this program inherited
// stay behind in any letter case, the launch's own and a name without the
// underscore reach it.
TEST(ManagedGta6Launch, WithoutALaunchLogTheRuntimesStreamsAreNullAndTheInheritedRuntimeVariablesStayBehind) {
  struct Inherited {
    const char* name;
    bool passed;
  };
  // The filter goes by the prefix including the underscore and ignores case: "vantle_no_mods" and
  // "Quenby_Data_Dir" are dropped, while "VANTLEX_KEEP" shares only the letters before the
  // underscore and is passed on.
  const std::vector<Inherited> inherited = {
      {"VANTLE_MFG_UNLOCKER_DLL", false}, {"vantle_no_mods", false}, {"QUENBY_HOME", false},
      {"Quenby_Data_Dir", false},         {"VANTLEX_KEEP", true},
  };
  // The variables are set in the test's own process, because that is what a child inherits from.
  // They have to be there before the launch.
  for (const auto& variable : inherited) ::setenv(variable.name, "inherited", 1);
  GameWorld w;
  const StubbedSlot stubbed(w);
  // A plain file takes the place of the log folder, so neither the folder nor a log in it can be
  // made. The launch has to go on without one.
  ridod::testing::write_bytes(stubbed.slot / "Vantle" / "data" / "logs", "not a folder");
  const auto settings = settings_with(stubbed.folder, std::string("fixture-a"));
  auto launched = w.call(
      request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", stubbed.install_id}}), settings);
  // Removed right after the call and before the first ASSERT, which could leave the test early and
  // let the variables leak into later tests. The runtime already has its own copy of the
  // environment.
  for (const auto& variable : inherited) ::unsetenv(variable.name);
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  ASSERT_FALSE(launch::fixture::wait_for_start_record(stubbed.runtime).empty());
  const auto pid = pid_of_running(stubbed.runtime);
  ASSERT_TRUE(pid);
  for (const char* stream : {"0", "1", "2"}) {
    std::error_code ec;
    // Each entry of /proc/<pid>/fd links to what the descriptor has open. A link to anything but
    // /dev/null would mean that the runtime writes to, or reads from, the streams of the program
    // that started it.
    EXPECT_EQ(std::filesystem::read_symlink(std::filesystem::path("/proc") / *pid / "fd" / stream, ec), "/dev/null")
        << "stream " << stream;
  }
  const auto environment = environment_of_running(stubbed.runtime);
  for (const auto& variable : inherited) EXPECT_EQ(environment.contains(variable.name), variable.passed) << variable.name;
  // VANTLE_DATA_DIR carries the filtered prefix and is still there. The filter is thus for
  // inherited variables only, and the launch's own must not be put through it.
  EXPECT_EQ(environment.at("VANTLE_DATA_DIR"), (stubbed.slot / "Vantle" / "data").string());
  EXPECT_TRUE(managed_launch_logs(stubbed.slot / "Vantle").empty());
  w.end_games();
}

// A version that declares saves starts the runtime in the save data folder
// of the scope the launch checked (here a save profile's folder beside the
// slot): without that folder's "controls.ini" nothing starts; with it the
// runtime's folders, controls file and launch log are the profile's.
TEST(ManagedGta6Launch, ALaunchOnASaveProfileRunsTheRuntimeInTheProfilesDataFolder) {
  GameWorld w;
  const StubbedSlot stubbed(w);
  OptionsHost options_host(w, stubbed.folder);
  ASSERT_TRUE(options_host.host);
  auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(description);
  for (auto& version : description->versions) version.saveSync = content_rules::VersionSaveSync{};
  options_host.host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), w.services,
                                    crypto::sha256_hex(builtin_gta6_game_description()));
  const auto profile = w.dir.path() / "profiles" / "p1";
  std::filesystem::create_directories(profile / "data" / "7952987A");
  // Answers with a fixed scope for whichever installation is asked about. `data_root` decides
  // where the runtime's folders lie, while `scope`, `revision` and `store_key` come back as the
  // profile of the recorded run at the end.
  w.services->page_launch_save_scope = [&](const std::string& id, std::uint64_t,
                                           const std::optional<launch::LaunchLogin>&)
      -> Result<std::optional<launch::PageLaunchSaveScope>, GameBlockError> {
    launch::PageLaunchSaveScope scope;
    scope.install_id = id;
    scope.scope = std::string(32, 'a');
    scope.revision = "0";
    scope.store_key = std::string(64, 'c');
    scope.data_root = profile;
    scope.save_folder = profile / "data" / "7952987A";
    scope.restore_record = w.dir.path() / "profiles" / "restore.json";
    return std::optional<launch::PageLaunchSaveScope>(std::move(scope));
  };
  std::vector<ManagedRunStart> runs;
  w.services->record_managed_run = [&](const ManagedRunStart& run) { runs.push_back(run); };
  const auto launch_now = [&] {
    // The third argument is the plan id, left out here, so the launch is built and checked within
    // this one call.
    return options_host.call(RequestKind::launch, LaunchArgs{"fixture-a", stubbed.install_id, std::nullopt,
                                                             std::nullopt, std::nullopt, false, false});
  };
  // The slot is complete at this point and only the profile lacks its "controls.ini". The answer
  // is the same as for a slot with missing runtime files.
  auto refused = launch_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "运行组件缺文件");
  // The ".started" file beside a stub is the trace it leaves when it runs, so its absence shows
  // that the refusal came before the start.
  EXPECT_FALSE(std::filesystem::exists(stubbed.runtime.string() + ".started"));

  ridod::testing::write_bytes(profile / "controls.ini", "[keys]\n");
  auto launched = launch_now();
  ASSERT_TRUE(launched) << launched.error().message;
  ASSERT_FALSE(launch::fixture::wait_for_start_record(stubbed.runtime).empty());
  const auto environment = environment_of_running(stubbed.runtime);
  // The data and cache folders are the profile's although the program still runs from the slot.
  // Slot folders here would make the launch write outside the scope that was checked.
  EXPECT_EQ(environment.at("VANTLE_DATA_DIR"), (profile / "data").string());
  EXPECT_EQ(environment.at("VANTLE_CACHE_DIR"), (profile / "cache").string());
  EXPECT_EQ(environment.at("VANTLE_PIPELINE_CACHE_DIR"), (profile / "cache" / "pipelines").string());
  EXPECT_EQ(environment.at("VANTLE_CONTROLS_INI"), (profile / "controls.ini").string());
  // The log follows the data folder as well: one below the profile and none below the slot's
  // "Vantle". Code that looks for a run's log has to ask which data folder the run had.
  EXPECT_EQ(managed_launch_logs(profile).size(), 1U);
  EXPECT_TRUE(managed_launch_logs(stubbed.slot / "Vantle").empty());
  // The run is the profile's: its record names the scope it was checked under.
  ASSERT_EQ(runs.size(), 1U);
  // The token repeats the scope, revision and store key from the service above in that order, so
  // the recorded run can be traced to the exact state of the profile that was checked.
  EXPECT_EQ(runs[0].profile, (ProfileToken{std::string(32, 'a'), "0", std::string(64, 'c')}));
  w.end_games();
}

// Through the page: with no runtime channel known no option is available,
// so a page's option is refused, a saved one is left out, the launch starts
// with none and the running session shows none; a slot without its
// runtime program offers no options.
TEST(ManagedGta6Launch, APagesLaunchOptionsAreCheckedAgainstWhatThisMachineAllows) {
  GameWorld w;
  const StubbedSlot stubbed(w);
  const auto& a = stubbed.folder;
  const auto& id_a = stubbed.install_id;
  const auto& slot = stubbed.slot;
  const auto& runtime = stubbed.runtime;
  OptionsHost options_host(w, a);
  ASSERT_TRUE(options_host.host);
  auto& host = options_host.host;
  auto call = [&](RequestKind kind, auto args) { return options_host.call(kind, std::move(args)); };
  auto end_runs = [&] {
    // The managed sessions are reached through the host's working state, which is lent to the
    // callback for the length of the call. The returned 0 only gives the callback a result and is
    // not used.
    host->with_working([](GameWorking& working) {
      for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
      return 0;
    });
  };
  const GameBlockError outside = block_error(ErrorCode::invalid_params,
                                             "launch options are outside the current signed catalog or available values");

  // Saving an option succeeds although it is not available at this moment. Availability is judged
  // when a launch is built, so the saved "series-x" may stay without effect now and count later.
  ASSERT_TRUE(call(RequestKind::set_launch_options,
                   SetLaunchOptions{"fixture-a", id_a, payload::LaunchOptionMap{{"console", json::Value("series-x")}},
                                    std::nullopt, std::nullopt}));
  // "de" lies in the option's domain and "fr" does not, yet both get the same error: without a
  // known channel no value is available, and the answer does not tell the two reasons apart.
  for (const auto& value : {json::Value("de"), json::Value("fr")}) {
    auto refused = call(RequestKind::compatibility,
                        CompatibilityArgs{"fixture-a", id_a, CompatibilityMode::managed,
                                          payload::LaunchOptionMap{{"language", value}}, false});
    ASSERT_FALSE(refused) << json::to_text(value);
    EXPECT_EQ(refused.error(), outside) << json::to_text(value);
  }
  // No options are given this time, so the saved ones apply. The unavailable "series-x" is left
  // out without an error, in contrast to the option a page names itself above.
  auto checked = call(RequestKind::compatibility,
                      CompatibilityArgs{"fixture-a", id_a, CompatibilityMode::managed, std::nullopt, false});
  ASSERT_TRUE(checked) << checked.error().message;
  const auto plan_id = checked->as_object().find("plan")->as_string();
  // The launch names the plan from the check. The start record that follows has no "--console",
  // which shows that the saved option was left out of the plan and not only out of the answer.
  auto launched = call(RequestKind::launch, LaunchArgs{"fixture-a", id_a, plan_id, std::nullopt, std::nullopt, false, false});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(launch::fixture::wait_for_start_record(runtime),
            "cwd=" + (slot / "Vantle" / "bin").string() + "\narg=run\narg=" +
                (std::filesystem::path(a) / "game_scarlett_master.exe").string() + "\narg=--execute\n");
  EXPECT_EQ(environment_of_running(runtime).at("VANTLE_LANGUAGE"), "zh-CN");
  auto options = call(RequestKind::launch_options, Target{"fixture-a", id_a});
  ASSERT_TRUE(options) << options.error().message;
  // "fixedOptions" lists what the running session was started with. It is empty while the saved
  // choice still exists, so it must be taken from the session and not from the store.
  EXPECT_EQ(*options->as_object().find("fixedOptions"), json::Value(json::Object{})) << json::to_text(*options);
  for (const auto& view : options->as_object().find("options")->as_array()) {
    EXPECT_EQ(*view.as_object().find("availability"), json::Value("unknown")) << json::to_text(view);
  }
  end_runs();
  // The program file is removed only once the process is gone. The next answer is then about a
  // slot without its program and not about a session that still runs.
  ASSERT_TRUE(launch::fixture::wait_until([&] { return environment_of_running(runtime).empty(); }));

  std::filesystem::remove(runtime);
  auto missing_error = block_error(ErrorCode::unavailable, "运行组件缺文件");
  // The reason is set on the error after it was made, and the comparison below covers it, so the
  // page can go by this word instead of the message.
  missing_error.reason = "runtime_files_missing";
  options = call(RequestKind::launch_options, Target{"fixture-a", id_a});
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error(), missing_error);
}

// With the runtime channel the managed engine recorded for the slot the
// options are available: the launch-options answer names the channel, and
// a launch without a plan starts the runtime with the saved values.
TEST(ManagedGta6Launch, UnderTheSlotsRecordedChannelTheSavedOptionsReachTheRuntime) {
  GameWorld w;
  const StubbedSlot stubbed(w);
  const auto& a = stubbed.folder;
  const auto& id_a = stubbed.install_id;
  const auto& slot = stubbed.slot;
  const auto& runtime = stubbed.runtime;
  std::vector<std::string> asked;
  w.services->managed_runtime_channel = [&](std::string_view install_id,
                                            const std::filesystem::path& for_slot) -> std::optional<launch::ChannelRecord> {
    asked.push_back(std::string(install_id) + "|" + for_slot.string());
    // The record is derived from the runtime program each time it is asked for, so it fits the
    // file that is in the slot at that moment.
    return recorded_channel_of(runtime);
  };
  OptionsHost options_host(w, a);
  ASSERT_TRUE(options_host.host);
  auto& host = options_host.host;
  auto call = [&](RequestKind kind, auto args) { return options_host.call(kind, std::move(args)); };

  auto options = call(RequestKind::launch_options, Target{"fixture-a", id_a});
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(*options->as_object().find("installedChannelId"), json::Value("gta6"));
  EXPECT_EQ(*options->as_object().find("channelId"), json::Value("gta6"));
  for (const auto& view : options->as_object().find("options")->as_array()) {
    EXPECT_EQ(*view.as_object().find("availability"), json::Value("available")) << json::to_text(view);
  }
  // The number of lookups is left open and only the first is compared. The ASSERT guards `front`,
  // which must not be called on an empty vector.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), id_a + "|" + slot.string());

  ASSERT_TRUE(call(RequestKind::set_launch_options,
                   SetLaunchOptions{"fixture-a", id_a,
                                    payload::LaunchOptionMap{{"console", json::Value("series-x")},
                                                             {"language", json::Value("de")}},
                                    std::nullopt, std::nullopt}));
  // No plan id and no options in the request: the values saved just before are the only source of
  // "series-x" and "de" in the start below.
  auto launched = call(RequestKind::launch, LaunchArgs{"fixture-a", id_a, std::nullopt, std::nullopt, std::nullopt,
                                                       false, false});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(launch::fixture::wait_for_start_record(runtime),
            "cwd=" + (slot / "Vantle" / "bin").string() + "\narg=run\narg=" +
                (std::filesystem::path(a) / "game_scarlett_master.exe").string() +
                "\narg=--execute\narg=--console\narg=series-x\n");
  // The saved "de" replaces the "zh-CN" that the runtime gets when nothing names a language.
  EXPECT_EQ(environment_of_running(runtime).at("VANTLE_LANGUAGE"), "de");
  host->with_working([](GameWorking& working) {
    for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
    return 0;
  });
  // Waits for the stub to be gone before the test ends and takes its world down with it.
  ASSERT_TRUE(launch::fixture::wait_until([&] { return environment_of_running(runtime).empty(); }));
}

// The slot is found and has its "Vantle/bin" folder, but no program in it. The launch must be
// refused with the reason for missing files, and it must not fall back to starting the game's own
// program, which the last check looks for.
TEST(ManagedGta6Launch, ASlotWithoutItsRuntimeProgramStartsNothing) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  std::filesystem::create_directories(slot / "Vantle" / "bin");
  w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>(slot);
  };
  auto launched = w.call(request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}}),
                         settings_with(a, std::string("fixture-a")));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().message, "运行组件缺文件");
  EXPECT_EQ(launched.error().reason, std::optional<std::string>("runtime_files_missing"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(a) / "ridod-dulmer-stub.exe.started"));
}

// The cloud-save step runs for a managed launch that was built, with the
// installation and the page's block; a cancel there stops the launch
// before anything starts, and a launch refused for its slot never reaches
// the step.
TEST(ManagedGta6Launch, TheCloudStepRunsForABuiltLaunchAndItsCancelStartsNothing) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  std::filesystem::create_directories(slot / "Vantle" / "bin");
  w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>(slot);
  };
  std::vector<std::string> stepped;
  // The service reads `answer` through a reference at each call, so the test can turn the cancel
  // into a go-ahead later without setting the service again.
  CloudLaunchStep answer = CloudLaunchStep::cancelled;
  w.services->cloud_launch_check = [&](std::string_view game_key, const VerifiedInstallation& installation,
                                       std::string_view page_block_id) {
    stepped.push_back(std::string(game_key) + " " + installation.install_id + " [" + std::string(page_block_id) + "]");
    return answer;
  };
  std::vector<ManagedRunStart> runs;
  w.services->record_managed_run = [&](const ManagedRunStart& run) { runs.push_back(run); };
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});

  // The slot has no runtime program: the launch is refused, no step.
  auto refused = w.call(launch_request, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "运行组件缺文件");
  EXPECT_TRUE(stepped.empty());

  // The slot is completed between two identical requests. The difference between no step above and
  // one step below comes from the slot alone.
  const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  add_runtime_components(slot);
  auto cancelled = w.call(launch_request, settings);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
  EXPECT_EQ(cancelled.error().message, "玩家取消启动");
  // The built-in page is of no signed block.
  EXPECT_EQ(stepped, std::vector<std::string>{"gta6 " + id_a + " []"});
  EXPECT_TRUE(runs.empty()) << "a cancelled launch starts nothing";

  // From here the step lets the launch go on. The count of 2 below is one step for the cancelled
  // launch and one for this launch; the first, refused launch added none.
  answer = CloudLaunchStep::went_on;
  auto launched = w.call(launch_request, settings);
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  EXPECT_EQ(stepped.size(), 2u);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(runs[0].pid) + "/exe"), runtime);
  w.end_games();
}

TEST(ManagedGta6Launch, AWindowsRuntimeStartsThroughWineWithTheGameInWindowsForm) {
  ridod::testing::TempDir home;
  const auto prefix = home.path() / "prefix";
  std::filesystem::create_directories(prefix / "dosdevices");
  // A Wine prefix maps drives through links in "dosdevices". With "g:" leading to the "games"
  // folder, <home>/games/GTA6/x becomes G:\GTA6\x, and a path outside that folder has no Windows
  // form here.
  std::filesystem::create_directory_symlink(home.path() / "games", prefix / "dosdevices" / "g:");
  const auto slot = home.path() / "games" / "GTA6-RIDOD";
  // The two letters "MZ" padded to 64 bytes are enough for the file to be taken for a Windows
  // image. It is not a program that could run, and this test only builds commands.
  ridod::testing::write_bytes(slot / "Vantle" / "bin" / "vantle.exe", std::string("MZ") + std::string(62, '\0'));
  // This file is not created. The builder judges the game by its path and name, so a launch can be
  // built without the game on disk.
  const auto game = home.path() / "games" / "GTA6" / "game_scarlett_master.exe";
  auto built = build_managed_gta6_launch(slot, game, prefix);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->target.args,
            (std::vector<std::string>{"run", "G:\\GTA6\\game_scarlett_master.exe", "--execute"}));
  // Wine gets the runtime's own path in host form, because Wine opens that file itself, while the
  // game's path is an argument for the Windows program and must be in Windows form.
  const auto command = launch::build_start_command(built->target.exe, built->target.args,
                                                   launch::read_image_kind(built->target.exe), prefix);
  EXPECT_EQ(command.program, "wine");
  EXPECT_EQ(command.arguments, (std::vector<std::string>{(slot / "Vantle" / "bin" / "vantle.exe").string(), "run",
                                                          "G:\\GTA6\\game_scarlett_master.exe", "--execute"}));
  EXPECT_EQ(command.working_folder, slot / "Vantle" / "bin");
  EXPECT_EQ(command.environment,
            (std::vector<std::pair<std::string, std::string>>{{"WINEPREFIX", prefix.string()}}));
  // A game no drive of the prefix reaches is not handed over.
  EXPECT_FALSE(build_managed_gta6_launch(slot, "/elsewhere/game_scarlett_master.exe", prefix));
  // A link where the runtime's program belongs builds nothing.
  std::filesystem::remove(slot / "Vantle" / "bin" / "vantle.exe");
  std::filesystem::create_symlink(game, slot / "Vantle" / "bin" / "vantle.exe");
  EXPECT_FALSE(build_managed_gta6_launch(slot, game, prefix));
}

TEST(ManagedGta6Launch, TheHostLaunchFactsAreDigestedWithTheLaunch) {
  ridod::testing::TempDir home;
  const auto slot = home.path() / "games" / "GTA6-RIDOD";
  const auto runtime_root = slot / "Vantle";
  // A shell script instead of a Windows image, so the runtime counts as a program of this system.
  // Paths stay in host form and the prefix, which does not exist, is not needed.
  ridod::testing::write_bytes(runtime_root / "bin" / "vantle.exe", "#!/bin/sh\nexit 0\n");
  const auto settings = runtime_root / "data" / "7952987A" / "settings.ini";
  const auto game_folder = home.path() / "games" / "GTA6";
  const auto game = game_folder / "game_scarlett_master.exe";
  // Rebuilds by hand the exact text behind the preflight hash: keys in alphabetical order and no
  // spaces. "root" is the folder of the game and "slot" is the "Vantle" folder inside the slot.
  // Without a settings file the value is a bare null and not a hash in quotes.
  auto expected_preflight = [&](const std::optional<std::string>& settings_text) {
    const std::string settings_value =
        settings_text ? "\"" + crypto::sha256_hex(*settings_text) + "\"" : std::string("null");
    return crypto::sha256_hex("{\"availableValues\":{},\"options\":{},\"root\":\"" + game_folder.string() +
                              "\",\"settingsSha256\":" + settings_value + ",\"slot\":\"" + runtime_root.string() +
                              "\"}");
  };
  struct Case {
    const char* name;
    std::optional<std::string> settings_text;  // none: no settings file
  };
  // The second text differs from the first only by a comment line, and the third row has no file
  // at all. The hash is over the bytes of the file, so all three must give different digests.
  const std::vector<Case> cases = {
      {"saved settings", std::string("language=en\n")},
      {"a comment added", std::string("language=en\n; tuned by hand\n")},
      {"no settings file", std::nullopt},
  };
  std::vector<std::string> digests;
  std::optional<std::vector<std::pair<std::string, std::string>>> first_environment;
  for (const auto& c : cases) {
    if (c.settings_text) {
      ridod::testing::write_bytes(settings, *c.settings_text);
    } else {
      // The rows share one settings file, so the text of the row before must be taken away for
      // this one.
      std::filesystem::remove(settings);
    }
    auto built = build_managed_gta6_launch(slot, game, home.path() / "no-prefix");
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->preflight_sha256, expected_preflight(c.settings_text)) << c.name;
    // Built twice from the same state the digest is equal, so it cannot contain a time or a random
    // part. A launch confirmed earlier could not be compared with a new one otherwise.
    EXPECT_EQ(build_managed_gta6_launch(slot, game, home.path() / "no-prefix")->digest, built->digest) << c.name;
    digests.push_back(built->digest);
    if (!first_environment) first_environment = built->environment;
  }
  // A comment changes no value the runtime is given, but the launch
  // checked before it is no longer the one that would start.
  ridod::testing::write_bytes(settings, "language=en\n; tuned by hand\n");
  // The last row removed the file, so the text with the comment was written again just before. The
  // environment equals that of the first row, which shows that the digests differ by the file's
  // bytes and not by the variables.
  EXPECT_EQ(build_managed_gta6_launch(slot, game, home.path() / "no-prefix")->environment, *first_environment);
  EXPECT_NE(digests[0], digests[1]);
  EXPECT_NE(digests[1], digests[2]);
  EXPECT_NE(digests[0], digests[2]);
}

// What the runtime's saved settings change about its start.
TEST(ManagedGta6Launch, TheSavedSettingsDecideTheUpscalerLanguageAndPipelineFolder) {
  struct Case {
    std::string name;
    std::string settings;  // none written when empty
    bool dlss_missing;
    std::map<std::string, std::string> expected;  // beyond the data and cache folders
    bool pipeline_ignored;
  };
  // This folder need not exist: the plan is worked out from the paths and the facts passed in. The
  // working folder and variables can be compared as plain text.
  const std::filesystem::path root = "/slots/A/Vantle";
  // A later line overrides an earlier one, so "fsr" followed by "Default" leaves no choice and the
  // missing DLSS files bring the fsr fallback back. From /slots/A/Vantle the path
  // "../../../home/player" ends at /home/player, outside the root, so it is dropped and noted,
  // while "shaders/../pipelines" is reduced to "pipelines" and kept.
  const std::vector<Case> cases = {
      {"no settings, DLSS present", "", false, {{"VANTLE_LANGUAGE", "zh-CN"}}, false},
      {"no settings, DLSS missing", "", true, {{"VANTLE_LANGUAGE", "zh-CN"}, {"VANTLE_UPSCALER", "fsr"}}, false},
      {"a saved known upscaler keeps the runtime's own", "[video]\nupscaler=dittosr\n", true,
       {{"VANTLE_LANGUAGE", "zh-CN"}}, false},
      {"an unknown upscaler is no choice", "upscaler=magic\n", true,
       {{"VANTLE_LANGUAGE", "zh-CN"}, {"VANTLE_UPSCALER", "fsr"}}, false},
      {"a later default undoes an earlier value", "upscaler=fsr\r\nupscaler=Default\r\n", true,
       {{"VANTLE_LANGUAGE", "zh-CN"}, {"VANTLE_UPSCALER", "fsr"}}, false},
      {"a saved language after a byte order mark", "\xEF\xBB\xBFlanguage=pt-BR\n", false, {}, false},
      {"a language number within the tolerance", "language=2.00005\n", false, {}, false},
      {"an unrecognised language", "language=xx\n", false, {{"VANTLE_LANGUAGE", "zh-CN"}}, false},
      {"a pipeline folder below the root", "pipeline_cache_dir=shaders/../pipelines\n", false,
       {{"VANTLE_LANGUAGE", "zh-CN"}, {"VANTLE_PIPELINE_CACHE_DIR", "/slots/A/Vantle/pipelines"}}, false},
      {"a pipeline folder leading out of the root", "pipeline_cache_dir=../../../home/player\n", false,
       {{"VANTLE_LANGUAGE", "zh-CN"}}, true},
      {"an absolute pipeline folder elsewhere", "pipeline_cache_dir=/etc\n", false, {{"VANTLE_LANGUAGE", "zh-CN"}},
       true},
      {"a pipeline folder set back to default", "pipeline_cache_dir=/etc\npipeline_cache_dir=DEFAULT\n", false,
       {{"VANTLE_LANGUAGE", "zh-CN"}}, false},
  };
  for (const auto& c : cases) {
    launch::GraphicsFacts facts;
    facts.dlss_files_missing = c.dlss_missing;
    // An empty text stands for a slot without a settings file, so the facts are left as they are
    // in that case.
    if (!c.settings.empty()) apply_vantle_settings_ini(facts, c.settings, false);
    auto plan = build_vantle_launch_plan(root, "/games/GTA6/game_scarlett_master.exe", facts, {}, {}, {});
    ASSERT_TRUE(plan) << c.name;
    auto expected = c.expected;
    // These two variables are the same in each row and are added here, so the table holds only
    // what the settings change. The whole map is compared, and an extra variable would fail the
    // row.
    expected.insert_or_assign("VANTLE_DATA_DIR", "/slots/A/Vantle/data");
    expected.insert_or_assign("VANTLE_CACHE_DIR", "/slots/A/Vantle/cache");
    EXPECT_EQ(plan->environment, expected) << c.name;
    EXPECT_EQ(plan->pipeline_dir_ignored, c.pipeline_ignored) << c.name;
    EXPECT_EQ(plan->arguments,
              (std::vector<std::string>{"run", "/games/GTA6/game_scarlett_master.exe", "--execute"}))
        << c.name;
    EXPECT_EQ(plan->working_folder, root / "bin") << c.name;
  }
  // A root or game that is not absolute builds no plan.
  EXPECT_FALSE(build_vantle_launch_plan("slots/A/Vantle", "/g/game_scarlett_master.exe", {}, {}, {}, {}));
  // The root is absolute here and only the game's path is relative, so the two checks cover one
  // side each.
  EXPECT_FALSE(build_vantle_launch_plan(root, "game_scarlett_master.exe", {}, {}, {}, {}));
  // A chosen option the version does not declare is refused before anything is built.
  auto undeclared = build_vantle_launch_plan(root, "/g/game_scarlett_master.exe", {}, {}, {},
                                             {{"console", json::Value(true)}});
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error(), PlanRefusal{0});
}

TEST(ManagedGta6Launch, AKnownUpscalerIsOneOfItsNamesOrNumbers) {
  // A name is compared without surrounding spaces and without regard to case, as " FSR " shows,
  // but as a whole: "fsr2" is unknown. A number counts when it is close enough to a valid whole
  // number, so "3.00001" is known and "1.5" and "4" are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"off", true},  {" FSR ", true}, {"dlss", true}, {"DittoSR", true}, {"0", true}, {"3.00001", true},
      {"4", false},   {"1.5", false},  {"", false},    {"xess", false},   {"fsr2", false}};
  for (const auto& [text, known] : cases) EXPECT_EQ(is_known_upscaler(text), known) << text;
}

// The runtime is handed only the game's own program: its file name in any
// ASCII letter case; any other name, or one that is not UTF-8, is refused
// as a path that cannot be used, and so is the managed start built on it.
TEST(ManagedGta6Launch, OnlyTheGamesOwnProgramIsHandedToTheRuntime) {
  ridod::testing::TempDir dir;
  const auto slot = dir.path() / "slot";
  (void)launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  const auto root = slot / "Vantle";
  struct Case {
    std::string name;
    bool accepted;
  };
  // The name must match in full, so a suffix, a missing letter or a leading space fails. The byte
  // FF does not occur in UTF-8, and C0 AE is an overlong form of the dot that a lenient decoder
  // would turn into the accepted name. "exe" is a separate literal there because "\xAE" would
  // otherwise take the following "e" as another hex digit.
  const std::vector<Case> cases = {
      {"game_scarlett_master.exe", true},
      {"GAME_SCARLETT_MASTER.EXE", true},
      {"Game_Scarlett_Master.Exe", true},
      {"game_scarlett_master.exe.bak", false},
      {"game_scarlett_master.ex", false},
      {" game_scarlett_master.exe", false},
      {"GTA6.exe", false},
      {"ridod-dulmer-stub.exe", false},
      // Not ASCII: a dotless capital I does not fold to "i".
      {"game_scarlett_master.\xC4\xB0xe", false},
      {std::string("game_scarlett_master.exe") + "\xFF", false},
      {std::string("game_scarlett_master\xC0\xAE") + "exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_gta6_game_program_name(c.name), c.accepted) << c.name;
    const auto game = dir.path() / "game" / c.name;
    auto plan = build_vantle_launch_plan(root, game, {}, {}, {}, {});
    // The same verdict is expected from the name check, the plan and the finished launch, so no
    // layer can be used to get past the one before it. The ASSERT keeps `plan.error()` below from
    // being read on a plan that exists.
    ASSERT_EQ(plan.has_value(), c.accepted) << c.name;
    if (plan) {
      EXPECT_EQ(plan->arguments, (std::vector<std::string>{"run", game.string(), "--execute"})) << c.name;
    } else {
      EXPECT_EQ(plan.error(), PlanRefusal{3}) << c.name;
    }
    auto built = build_managed_gta6_launch_with(slot, game, dir.path() / "prefix", ManagedLaunchOptions{});
    ASSERT_EQ(built.has_value(), c.accepted) << c.name;
    if (!built) {
      // The runtime is in the slot here; a game path that cannot be used comes out of the builder
      // with the same value as a slot without its program.
      EXPECT_EQ(built.error(), ManagedLaunchRefusal::no_runtime) << c.name;
    }
  }
}

// A start without mods tells the runtime to load none and to leave its
// unlocker off, and names no unlocker library, whatever the plan held;
// the rest of the plan stays as built.
TEST(ManagedGta6Launch, AStartWithoutModsCarriesTheRuntimesNoModsSwitches) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
  };
  const std::map<std::string, std::string> base = {{"VANTLE_CACHE_DIR", "/r/cache"}, {"VANTLE_DATA_DIR", "/r/data"}};
  // Takes the additional variables by value and lays them over a copy of `base`, with a given
  // value winning over one already there. The table can thus state each environment by its
  // difference.
  auto with = [&base](std::map<std::string, std::string> more) {
    auto all = base;
    for (auto& [name, value] : more) all.insert_or_assign(name, value);
    return all;
  };
  // The switches are set whatever was there: an unlocker of "1" becomes "0" and NO_MODS of "0"
  // becomes "1". The variable with the library's path is removed and not emptied. The last row
  // shows that a second application changes nothing.
  const std::vector<Case> cases = {
      {"a plain plan", base, with({{"VANTLE_MFG_UNLOCKER", "0"}, {"VANTLE_NO_MODS", "1"}})},
      {"an unlocker named and on",
       with({{"VANTLE_MFG_UNLOCKER", "1"}, {"VANTLE_MFG_UNLOCKER_DLL", "/r/unlock.dll"}, {"VANTLE_NO_MODS", "0"}}),
       with({{"VANTLE_MFG_UNLOCKER", "0"}, {"VANTLE_NO_MODS", "1"}})},
      {"already without mods", with({{"VANTLE_MFG_UNLOCKER", "0"}, {"VANTLE_NO_MODS", "1"}}),
       with({{"VANTLE_MFG_UNLOCKER", "0"}, {"VANTLE_NO_MODS", "1"}})},
  };
  for (const auto& c : cases) {
    VantleLaunchPlan plan;
    plan.arguments = {"run", "/g/game_scarlett_master.exe", "--execute"};
    plan.environment = c.before;
    force_vanilla_environment(plan);
    EXPECT_EQ(plan.environment, c.after) << c.name;
    // Only the variables carry the choice; a switch added to the arguments would fail here.
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{"run", "/g/game_scarlett_master.exe", "--execute"})) << c.name;
    // The built launch takes the same rule; its variables stay in name
    // order and its confirmed digest is kept.
    ManagedLaunchTarget launch;
    // A launch holds its variables as a list, and copying from the map fills it in name order. The
    // comparison below is by position, so a variable appended at the end instead of at its place
    // would fail.
    launch.environment.assign(c.before.begin(), c.before.end());
    launch.digest = std::string(64, 'd');
    force_vanilla_environment(launch);
    EXPECT_EQ(launch.environment, (std::vector<std::pair<std::string, std::string>>(c.after.begin(), c.after.end())))
        << c.name;
    // The digest is not computed again for the changed variables. A start without mods therefore
    // still matches the launch that was confirmed.
    EXPECT_EQ(launch.digest, std::string(64, 'd')) << c.name;
  }
}

// The save data folder's "controls.ini" is handed over only as a regular
// file reached without a link and no larger than 256 KiB.
TEST(ManagedGta6Launch, TheControlsFileIsAPlainBoundedFileOfTheDataFolder) {
  ridod::testing::TempDir dir;
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table must not capture anything. What they
    // need comes in through the two paths.
    void (*make)(const std::filesystem::path& data, const std::filesystem::path& elsewhere);
    bool found;
  };
  const std::vector<Case> cases = {
      {"a good file", [](const auto& data, const auto&) { ridod::testing::write_bytes(data / "controls.ini", "[k]\n"); },
       true},
      {"an empty file", [](const auto& data, const auto&) { ridod::testing::write_bytes(data / "controls.ini", ""); },
       true},
      {"at the cap",
       [](const auto& data, const auto&) {
         // Exactly as long as the cap allows, which is still accepted. The next row adds one byte
         // and is refused, so the two rows fix the limit as inclusive.
         ridod::testing::write_bytes(data / "controls.ini", std::string(vantle_controls_cap, 'k'));
       },
       true},
      {"one byte over the cap",
       [](const auto& data, const auto&) {
         ridod::testing::write_bytes(data / "controls.ini", std::string(vantle_controls_cap + 1, 'k'));
       },
       false},
      {"missing", [](const auto& data, const auto&) { std::filesystem::create_directories(data); }, false},
      {"a folder of that name",
       [](const auto& data, const auto&) { std::filesystem::create_directories(data / "controls.ini"); }, false},
      {"a link to a good file",
       [](const auto& data, const auto& elsewhere) {
         ridod::testing::write_bytes(elsewhere / "controls.ini", "[k]\n");
         std::filesystem::create_directories(data);
         // The target is a good file of its own, so the refusal is due to the link and not to the
         // content.
         std::filesystem::create_symlink(elsewhere / "controls.ini", data / "controls.ini");
       },
       false},
      {"a data folder reached through a link",
       [](const auto& data, const auto& elsewhere) {
         ridod::testing::write_bytes(elsewhere / "controls.ini", "[k]\n");
         // Only the parent is created. The data folder itself has to be the link, and a folder
         // already in its place would make the next call fail.
         std::filesystem::create_directories(data.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, data);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder of its own for each row, numbered 0, 1, 2 and so on, so that a link or file left by
    // one row cannot decide the next.
    const auto base = dir.path() / std::to_string(n++);
    const auto data = base / "profile";
    const auto elsewhere = base / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    c.make(data, elsewhere);
    const auto found = find_vantle_controls_ini(data);
    ASSERT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      EXPECT_EQ(*found, data / "controls.ini") << c.name;
    }

    // The plan is moved onto the data folder only with its controls file;
    // a refusal leaves it as it was.
    auto plan = build_vantle_launch_plan(base / "Vantle", base / "game" / "game_scarlett_master.exe",
                                         launch::GraphicsFacts{}, {}, {}, {});
    ASSERT_TRUE(plan) << c.name;
    // Kept as a copy because `apply_vantle_data_dir` changes the plan in place. The refusal branch
    // compares against it to show that no variable was set before the controls file was found
    // wanting.
    const auto before = plan->environment;
    auto applied = apply_vantle_data_dir(*plan, data);
    ASSERT_EQ(applied.has_value(), c.found) << c.name;
    if (!applied) {
      EXPECT_EQ(applied.error(), PlanRefusal{3}) << c.name;
      EXPECT_EQ(plan->environment, before) << c.name;
      EXPECT_FALSE(plan->data_folder) << c.name;
      // The checks after this line describe a plan that was moved and would fail for a refused
      // one.
      continue;
    }
    EXPECT_EQ(plan->data_folder, data) << c.name;
    EXPECT_EQ(plan->environment.at("VANTLE_DATA_DIR"), (data / "data").string()) << c.name;
    EXPECT_EQ(plan->environment.at("VANTLE_CACHE_DIR"), (data / "cache").string()) << c.name;
    EXPECT_EQ(plan->environment.at("VANTLE_PIPELINE_CACHE_DIR"), (data / "cache" / "pipelines").string()) << c.name;
    EXPECT_EQ(plan->environment.at("VANTLE_CONTROLS_INI"), (data / "controls.ini").string()) << c.name;
    // The data folder moves the folders and the controls file, but the runtime keeps running in
    // its own "bin" folder.
    EXPECT_EQ(plan->working_folder, base / "Vantle" / "bin") << c.name;
  }
  // A data folder that is not absolute cannot be joined safely.
  auto plan = build_vantle_launch_plan(dir.path() / "Vantle", dir.path() / "game_scarlett_master.exe",
                                       launch::GraphicsFacts{}, {}, {}, {});
  ASSERT_TRUE(plan);
  // The plan itself is good, so the refusal comes from the relative "profile" alone.
  auto relative = apply_vantle_data_dir(*plan, "profile");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), PlanRefusal{3});
}

// With a save data folder the runtime's settings are read there, its
// folders and controls file are the data folder's (the saved pipeline
// folder replaced, its refusal still noted), and a data folder without its
// controls file builds no launch.
TEST(ManagedGta6Launch, ASaveDataFolderCarriesTheRuntimesSettingsFoldersAndControls) {
  ridod::testing::TempDir dir;
  const auto slot = dir.path() / "slot";
  (void)launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  add_runtime_components(slot);
  const auto root = slot / "Vantle";
  const auto profile = dir.path() / "profiles" / "library";
  const auto game = dir.path() / "game" / "game_scarlett_master.exe";
  // The two settings files differ on purpose: the root's names a language, the profile's does not.
  // VANTLE_LANGUAGE is set in the profile launch and absent in the root launch, which shows which
  // file each of them read.
  ridod::testing::write_bytes(root / std::string(vantle_settings_path), "language=en\n");
  ridod::testing::write_bytes(profile / std::string(vantle_settings_path),
                              "pipeline_cache_dir=/elsewhere\nupscaler=dlss\n");
  const auto prefix = dir.path() / "prefix";
  auto on_root = build_managed_gta6_launch_with(slot, game, prefix, ManagedLaunchOptions{});
  ASSERT_TRUE(on_root);
  // The profile already has a settings file but no "controls.ini", so settings alone do not make a
  // data folder usable.
  auto missing = build_managed_gta6_launch_with(slot, game, prefix, ManagedLaunchOptions{}, {}, profile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ManagedLaunchRefusal::no_runtime);

  ridod::testing::write_bytes(profile / "controls.ini", "[keys]\n");
  auto on_profile = build_managed_gta6_launch_with(slot, game, prefix, ManagedLaunchOptions{}, {}, profile);
  ASSERT_TRUE(on_profile);
  EXPECT_EQ(on_profile->data_folder, profile);
  EXPECT_FALSE(on_root->data_folder);
  const std::map<std::string, std::string> environment(on_profile->environment.begin(),
                                                       on_profile->environment.end());
  // The whole map is compared. It has no VANTLE_UPSCALER, and the pipeline folder is the one below
  // the profile's cache although the settings name "/elsewhere".
  EXPECT_EQ(environment, (std::map<std::string, std::string>{
                             {"VANTLE_CACHE_DIR", (profile / "cache").string()},
                             {"VANTLE_CONTROLS_INI", (profile / "controls.ini").string()},
                             {"VANTLE_DATA_DIR", (profile / "data").string()},
                             // The profile's settings name no language.
                             {"VANTLE_LANGUAGE", "zh-CN"},
                             {"VANTLE_PIPELINE_CACHE_DIR", (profile / "cache" / "pipelines").string()},
                         }));
  // The saved pipeline folder was replaced anyway, but the note that it had been refused is still
  // carried on the launch.
  EXPECT_TRUE(on_profile->pipeline_dir_ignored);
  EXPECT_EQ(on_profile->target.args, (std::vector<std::string>{"run", game.string(), "--execute"}));
  // The data folder counts in both hashes, so a launch checked for the root cannot pass for one on
  // a profile even though the slot and the game are the same.
  EXPECT_NE(on_profile->preflight_sha256, on_root->preflight_sha256);
  EXPECT_NE(on_profile->digest, on_root->digest);
  const std::map<std::string, std::string> root_environment(on_root->environment.begin(), on_root->environment.end());
  EXPECT_EQ(root_environment.count("VANTLE_CONTROLS_INI"), 0u);
  EXPECT_EQ(root_environment.count("VANTLE_LANGUAGE"), 0u);
  EXPECT_EQ(root_environment.at("VANTLE_DATA_DIR"), (root / "data").string());
}

// The warning dialog of a slot whose runtime lacks its D3D12 core: Cancel
// starts nothing, no dialog starts nothing, OK starts the runtime, and a
// runtime changed while the dialog was open is not started.
TEST(ManagedGta6Launch, AMissingD3d12CoreIsConfirmedBeforeTheStart) {
  // `add_runtime_components` is left out here, because the missing core is what raises the
  // warning. Adding it would make the launch start without a dialog.
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto slot = w.dir.path() / "slots" / "A-RIDOD";
  const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
  w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) {
    return std::optional<std::filesystem::path>(slot);
  };
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  // The stub's own trace of having run. It lets the test tell a launch that was refused before the
  // start from one that failed later.
  const auto started = std::filesystem::path(runtime.string() + ".started");

  // No dialog service is set yet. A warning that cannot be shown counts as not confirmed, so the
  // launch ends as cancelled.
  auto without_dialog = w.call(launch_request, settings);
  ASSERT_FALSE(without_dialog.has_value());
  EXPECT_EQ(without_dialog.error().code, ErrorCode::cancelled);

  std::vector<std::pair<std::string, std::string>> asked;
  std::function<bool()> answer = [] { return false; };
  w.services->confirm_launch_warnings = [&](const std::string& title, const std::string& text) {
    asked.emplace_back(title, text);
    // The call goes through `answer`, which the test replaces between the launches. One service
    // can thus cancel, change the slot during the dialog, or confirm.
    return answer();
  };
  auto cancelled = w.call(launch_request, settings);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
  EXPECT_EQ(cancelled.error().message, "the player cancelled the warning");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].first, "启动前提醒");
  EXPECT_EQ(asked[0].second, "缺少微软 D3D12 组件，游戏很可能启动不了，Windows 10 尤其如此。");

  // The core arrives while the player reads the dialog: what was confirmed
  // is not what would start.
  answer = [&] {
    ridod::testing::write_bytes(slot / "Vantle" / "bin" / "D3D12" / "D3D12Core.dll", "core");
    return true;
  };
  // With the core in place the launch built after the dialog no longer carries the warning that
  // was confirmed. It is refused as no longer current although the player said yes and the slot is
  // now in better order.
  auto changed = w.call(launch_request, settings);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code, ErrorCode::unavailable);
  EXPECT_EQ(changed.error().message, "the compatibility plan is no longer current");
  EXPECT_FALSE(std::filesystem::exists(started));

  // Takes the core away again so that the last launch meets the same warning and nothing changes
  // while its dialog is open.
  std::filesystem::remove(slot / "Vantle" / "bin" / "D3D12" / "D3D12Core.dll");
  answer = [] { return true; };
  auto confirmed = w.call(launch_request, settings);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message;
  EXPECT_FALSE(launch::fixture::wait_for_start_record(runtime).empty());
  // One dialog each for the cancelled, the changed and the confirmed launch. The first launch had
  // no dialog service and is not counted.
  EXPECT_EQ(asked.size(), 3U);
  w.end_games();
}

// The page's frame is served on the main thread through the mount, which
// the warning dialog leaves running: while the player reads the warnings a
// frame request gets the mount at once, and a page mounted anew meanwhile
// starts nothing.
TEST(ManagedGta6Launch, TheWarningDialogLeavesTheMountToThePagesFrame) {
  enum class Meanwhile : std::uint8_t { frame_request, new_page };
  for (const auto meanwhile : {Meanwhile::frame_request, Meanwhile::new_page}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    GameWorld w;
    const auto a = w.stand_in_folder("A", "a").string();
    const auto id_a = installation_identifier("gta6", "fixture-a", a);
    const auto slot = w.dir.path() / "slots" / "A-RIDOD";
    const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
    w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) {
      return std::optional<std::filesystem::path>(slot);
    };
    // The main thread's turn, kept outside the dialog so that a mount the
    // dialog holds shows as a request still waiting, not as a hang.
    std::future<void> frame;
    bool served = false;
    w.services->confirm_launch_warnings = [&](const std::string&, const std::string&) {
      // Runs on a second thread, because the dialog itself is called from within the launch. A
      // lock attempted on this thread could not show a wait without blocking the test.
      frame = std::async(std::launch::async, [&] {
        if (meanwhile == Meanwhile::new_page) {
          // Mounts the page again under the next generation while the launch still belongs to the
          // earlier one. After the dialog the launch has to notice that its mount has been
          // replaced.
          w.mount("gta6", w.generation + 1);
          return;
        }
        auto locked = w.app->preview->mount.lock();
        (void)locked;
      });
      // The wait is limited to two seconds. If the launch held the mount, `served` would stay
      // false, the dialog would return, the launch would let go of the mount, and the test would
      // report a failure instead of blocking for good.
      served = frame.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      return true;
    };
    auto launched = w.call(request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}}),
                           settings_with(a, std::string("fixture-a")));
    // Joins the second thread before the results are checked. It uses locals of this loop by
    // reference, so it must be finished before they go out of scope, and `get` also passes on an
    // exception thrown there.
    frame.get();
    EXPECT_TRUE(served) << "the mount was held across the dialog";
    if (meanwhile == Meanwhile::frame_request) {
      ASSERT_TRUE(launched.has_value()) << launched.error().message;
      EXPECT_FALSE(launch::fixture::wait_for_start_record(runtime).empty());
    } else {
      ASSERT_FALSE(launched.has_value());
      // The whole error is compared, so a refusal for another reason, such as the permit, would
      // not satisfy this case.
      EXPECT_EQ(launched.error(), block_error(ErrorCode::unavailable, "block mount is no longer current"));
      EXPECT_FALSE(std::filesystem::exists(runtime.string() + ".started"));
    }
    w.end_games();
  }
}

// A permit renewed while the player reads the warnings is asked again in
// full after the dialog: a permit that gained groups, expired, or names
// another game description for the same page starts nothing; the same
// permit written again starts the launch.
TEST(ManagedGta6Launch, APermitRenewedDuringTheWarningDialogIsCheckedAgainBeforeTheStart) {
  struct Renewal {
    std::string name;
    std::string permit_word;
    std::optional<std::string> description;
    bool starts;
  };
  // Only the first row may start. The word is what gets written to the permit file, and the last
  // row keeps a valid permit but swaps the description, so the check after the dialog has to cover
  // both.
  const std::vector<Renewal> renewals = {
      {"the same permit", "fresh", std::nullopt, true},
      {"more groups", "download", std::nullopt, false},
      {"expired", "expired", std::nullopt, false},
      {"withdrawn", "disabled", std::nullopt, false},
      {"another game description", "fresh", std::string(R"({"gameKey":"gta6"})"), false},
  };
  for (const auto& renewal : renewals) {
    SCOPED_TRACE(renewal.name);
    GameWorld w;
    const auto a = w.stand_in_folder("A", "a").string();
    const auto id_a = installation_identifier("gta6", "fixture-a", a);
    const auto slot = w.dir.path() / "slots" / "A-RIDOD";
    const auto runtime = launch::fixture::install_stub(slot / "Vantle" / "bin", "vantle.exe");
    w.services->managed_slot = [&](std::string_view, const std::filesystem::path&) {
      return std::optional<std::filesystem::path>(slot);
    };
    w.services->confirm_launch_warnings = [&](const std::string&, const std::string&) {
      // Written while the dialog is open, after the launch has passed its first permit check. A
      // launch that relied on that first answer would start in each of these cases.
      ridod::testing::write_bytes(w.app->preview->permit_file, renewal.permit_word);
      if (renewal.description) {
        // The text is captured by value, so the function stays usable after the dialog callback
        // has returned.
        w.app->bundled_gta6_game_description = [text = *renewal.description] { return text; };
      }
      return true;
    };
    auto launched = w.call(request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}}),
                           settings_with(a, std::string("fixture-a")));
    if (renewal.starts) {
      ASSERT_TRUE(launched.has_value()) << launched.error().message;
      EXPECT_FALSE(launch::fixture::wait_for_start_record(runtime).empty());
    } else {
      ASSERT_FALSE(launched.has_value());
      // The different causes end in one and the same error. The page learns that its permit is not
      // current, but not which part of it changed.
      EXPECT_EQ(launched.error(), block_error(ErrorCode::unavailable, "block permit is no longer current"));
      EXPECT_FALSE(std::filesystem::exists(runtime.string() + ".started"));
    }
    w.end_games();
  }
}

TEST(ManagedGta6Launch, AWindowsRuntimeGetsItsFolderValuesInWindowsForm) {
  ridod::testing::TempDir home;
  const auto prefix = home.path() / "prefix";
  std::filesystem::create_directories(prefix / "dosdevices");
  std::filesystem::create_directory_symlink(home.path() / "games", prefix / "dosdevices" / "g:");
  const auto slot = home.path() / "games" / "GTA6-RIDOD";
  // Seen as a Windows image by its first two bytes, which is why the folder values below are
  // translated. DLSS files and the D3D12 core are not in the slot, which brings the fsr fallback
  // and the one warning.
  ridod::testing::write_bytes(slot / "Vantle" / "bin" / "vantle.exe", std::string("MZ") + std::string(62, '\0'));
  ridod::testing::write_bytes(slot / "Vantle" / "data" / "7952987A" / "settings.ini",
                              "pipeline_cache_dir=pipelines\nlanguage=en\n");
  const auto game = home.path() / "games" / "GTA6" / "game_scarlett_master.exe";
  auto built = build_managed_gta6_launch(slot, game, prefix);
  ASSERT_TRUE(built);
  // In name order, since the environment is compared as a list.
  // <home>/games/GTA6-RIDOD/Vantle/cache turns into G:\GTA6-RIDOD\Vantle\cache through the "g:"
  // link, and the relative "pipelines" is resolved below the root first. The saved "en" leaves
  // VANTLE_LANGUAGE out.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"VANTLE_CACHE_DIR", "G:\\GTA6-RIDOD\\Vantle\\cache"},
      {"VANTLE_DATA_DIR", "G:\\GTA6-RIDOD\\Vantle\\data"},
      {"VANTLE_PIPELINE_CACHE_DIR", "G:\\GTA6-RIDOD\\Vantle\\pipelines"},
      {"VANTLE_UPSCALER", "fsr"},
  };
  EXPECT_EQ(built->environment, expected);
  ASSERT_EQ(built->warnings.size(), 1U);
  EXPECT_EQ(built->warnings[0].kind, "missing_d3d12_core");
  // The same slot builds the same launch; another setting another one.
  EXPECT_EQ(build_managed_gta6_launch(slot, game, prefix)->digest, built->digest);
  // Drops the pipeline folder and keeps the language, so the settings the runtime is given really
  // differ and the digest must move with them.
  ridod::testing::write_bytes(slot / "Vantle" / "data" / "7952987A" / "settings.ini", "language=en\n");
  EXPECT_NE(build_managed_gta6_launch(slot, game, prefix)->digest, built->digest);
  // A save data folder's folders and controls file are handed over in the
  // same form.
  ridod::testing::write_bytes(home.path() / "games" / "profile" / "controls.ini", "[keys]\n");
  auto on_profile = build_managed_gta6_launch_with(slot, game, prefix, ManagedLaunchOptions{}, {},
                                                   home.path() / "games" / "profile");
  ASSERT_TRUE(on_profile);
  // The profile has no settings file, so the language falls back to "zh-CN" even though the slot's
  // own settings say "en". The pipeline folder now appears because a data folder sets it.
  EXPECT_EQ(on_profile->environment, (std::vector<std::pair<std::string, std::string>>{
                                         {"VANTLE_CACHE_DIR", "G:\\profile\\cache"},
                                         {"VANTLE_CONTROLS_INI", "G:\\profile\\controls.ini"},
                                         {"VANTLE_DATA_DIR", "G:\\profile\\data"},
                                         {"VANTLE_LANGUAGE", "zh-CN"},
                                         {"VANTLE_PIPELINE_CACHE_DIR", "G:\\profile\\cache\\pipelines"},
                                         {"VANTLE_UPSCALER", "fsr"},
                                     }));
  // The environment reaches the child beside Wine's own.
  auto starter = std::make_shared<launch::fixture::RecordingStarter>();
  // The starter only records the command it is given. No Wine is needed on the machine that runs
  // the test.
  starter->start_for_real = false;
  // Wraps the ports so that the launch's variables are added to whatever the start command sets
  // itself. The wrapping has to happen before `start_executable` is called with them.
  auto ports = with_managed_environment(
      launch::fixture::recording_ports(std::make_shared<launch::fixture::RecordingOpener>(), starter),
      built->environment);
  (void)launch::start_executable(built->target, ports);
  ASSERT_EQ(starter->commands.size(), 1U);
  // WINEPREFIX comes first and the launch's variables follow in their order. It is the platform's
  // default prefix and not the test's `prefix`, because `start_executable` gets only the target
  // and the ports.
  auto wanted = std::vector<std::pair<std::string, std::string>>{{"WINEPREFIX", platform::default_wine_prefix().string()}};
  wanted.insert(wanted.end(), expected.begin(), expected.end());
  EXPECT_EQ(starter->commands[0].program, "wine");
  EXPECT_EQ(starter->commands[0].environment, wanted);
}

}  // namespace
}  // namespace ridod::blocks::game
