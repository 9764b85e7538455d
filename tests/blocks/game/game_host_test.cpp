// The game block host end to end below the command: admission of a page's
// calls against a preview-build block app, the built-in GTA6 host, every
// request routed, the published state and its revision, and a launch of
// the stub game from a real folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "blocks/game/builtin_description.hpp"
#include "commands/game_folder/folder_scan.hpp"
#include "commands/launch/launch_fixture.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/json/json.hpp"
#include "game_world.hpp"

namespace ridod::blocks::game {
namespace {

using testing_game::GameWorld;
using testing_game::request_of;
using testing_game::settings_with;

// Built during static initialization, before a test runs, and still in scope further down, because
// the unnamed namespaces reopened in this file are one namespace within the translation unit.
const json::Value state_request = request_of("game.state");

// Turns an answer into one comparable string, so a caller can use EXPECT_EQ without asserting
// failure first. Reading error() happens just on a failed answer; a success gives "(answered)",
// which matches none of the refusal texts and so shows up as a plain mismatch.
std::string error_text(const Result<json::Value, GameBlockError>& answer) {
  return answer ? std::string("(answered)") : answer.error().message;
}

TEST(GameHostAdmission, RefusalsInOrder) {
  // Each row breaks one condition in a fresh world through arrange. An unset generation or digest
  // means the call sends the world's own current value, so a row sets one of them just when the
  // call itself has to disagree with the mount.
  struct Case {
    const char* name;
    std::function<void(GameWorld&)> arrange;
    std::optional<std::uint32_t> generation;
    std::optional<std::string> digest;
    GameBlockError expected;
  };
  // An absent mount and an outdated generation give the same message. In the remount row the world
  // moves on to generation 8 while the call still carries 7, so the call is refused although a
  // mount exists. The permission row mounts under 7, the generation the call sends, so it gets
  // past that check and fails on the missing grant instead.
  const std::vector<Case> cases{
      {"no preview state", [](GameWorld& w) { w.app->preview.reset(); }, {}, {},
       block_error(ErrorCode::unavailable, "preview is unavailable")},
      {"no mount", [](GameWorld& w) { **w.app->preview->mount.lock() = std::nullopt; }, {}, {},
       block_error(ErrorCode::unavailable, "block mount is no longer current")},
      {"previous generation after a remount", [](GameWorld& w) { w.mount("gta6", 8); }, 7u, {},
       block_error(ErrorCode::unavailable, "block mount is no longer current")},
      {"permit expired",
       [](GameWorld& w) { ridod::testing::write_bytes(w.app->preview->permit_file, "expired"); }, {}, {},
       block_error(ErrorCode::unavailable, "block permit is no longer current")},
      {"digest in upper case", [](GameWorld&) {}, {}, std::string(64, 'E'),
       block_error(ErrorCode::unavailable, "block revision changed")},
      {"empty digest", [](GameWorld&) {}, {}, std::string(),
       block_error(ErrorCode::unavailable, "block revision changed")},
      {"page without the game grant", [](GameWorld& w) { w.mount("pbz", 7); }, {}, {},
       block_error(ErrorCode::not_permitted, "the game permission is required")},
      {"permit of another description",
       [](GameWorld& w) {
         // The description is swapped before the remount, so the mount is made with the swapped
         // one in place. Remounting under the unchanged generation 7 keeps the call current, and
         // the refusal therefore comes from the description and not from the generation check.
         w.app->bundled_gta6_game_description = [] { return std::string("{}"); };
         w.mount("gta6", 7);
       },
       {}, {}, block_error(ErrorCode::unavailable, "no accepted preview game description")},
      {"no installation coordinator", [](GameWorld& w) { w.services->coordinator.reset(); }, {}, {},
       block_error(ErrorCode::unavailable, "installation coordinator unavailable")},
  };
  // A new world for each row keeps one row's damage, such as the expired permit file or the
  // dropped coordinator, from deciding the result of the next.
  for (const auto& c : cases) {
    GameWorld w;
    c.arrange(w);
    // The generation and the digest are taken from the world after arrange has run, so a row that
    // remounts sends values matching the new mount unless it overrides them.
    auto answer = w.call_as(c.generation.value_or(w.generation), c.digest.value_or(w.page_digest()), state_request,
                            json::Object{});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
    // A refused call builds no host.
    if (c.expected.message != "installation coordinator unavailable") {
      // The row without a coordinator is exempt from this check: nothing is claimed about the
      // slot's host there, while the other refusals must leave the slot empty.
      EXPECT_EQ(w.slot.host, nullptr) << c.name;
    }
  }
}

TEST(GameHostAdmission, BuiltInPathReadsTheRequestBeforeTheSettings) {
  // Two bad inputs in one call show which is read first. With both wrong, the request's error is
  // the one reported; the settings error appears once the request is valid.
  GameWorld w;
  const json::Value bad_settings = json::Object{{"other", 1}};
  auto both_bad = w.call(request_of("game.nope"), bad_settings);
  EXPECT_EQ(error_text(both_bad), "invalid game action parameters");
  auto settings_bad = w.call(state_request, bad_settings);
  EXPECT_EQ(error_text(settings_bad), "invalid host selection");

  json::Object remembered;
  // The limit is tested on both sides: the loop inserts v0 to v31, which makes 32 entries and is
  // accepted, and v32 then makes the 33rd, which is refused. The keys have to differ, since
  // insert_or_assign would overwrite a repeated one and the count would stay put.
  for (int i = 0; i < 32; ++i) remembered.insert_or_assign("v" + std::to_string(i), "/x");
  EXPECT_TRUE(w.call(state_request, settings_with(std::nullopt, std::nullopt, remembered)).has_value());
  remembered.insert_or_assign("v32", "/x");
  auto too_many = w.call(state_request, settings_with(std::nullopt, std::nullopt, remembered));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), block_error(ErrorCode::invalid_params, "too many remembered game versions"));
}

TEST(GameHostState, PublishedStateAndRevision) {
  // The revision counts changes of the published state, not calls. Traced through this test it
  // goes 1 for the first call, 1 for a repeat, 1 after a folder appears without a rescan, 2 after
  // the rescan, and 2 again under a new generation.
  GameWorld w;
  auto first = w.call(state_request);
  ASSERT_TRUE(first.has_value()) << error_text(first);
  const auto& state = first->as_object();
  EXPECT_EQ(state.find("revision")->as_unsigned(), 1U);
  const auto& versions = state.find("versions")->as_array();
  // The size is asserted, not merely expected, because the following lines index into the array
  // and must not run on a shorter one.
  ASSERT_EQ(versions.size(), 3U);
  EXPECT_EQ(versions[0], json::Value(json::Object{{"label", "电脑版"}, {"versionId", "pc"}}));
  EXPECT_EQ(versions[1].as_object().find("versionId")->as_string(), "fixture-a");
  EXPECT_EQ(*state.find("launchWithoutSavedOptions"), json::Value(true));
  // Absent and null mean different things to the page: folderScan and compatibility are left out
  // entirely, whereas lastOperation is present and holds null until an operation has taken place.
  EXPECT_FALSE(state.contains("folderScan"));
  EXPECT_FALSE(state.contains("compatibility"));
  EXPECT_EQ(*state.find("lastOperation"), json::Value(nullptr));
  EXPECT_EQ(*state.find("running"), json::Value(json::Array{}));
  // With nothing remembered the selection falls back to the pc version and reports it as missing.
  // The directory and the installation id are null together, and canLaunch is false.
  EXPECT_EQ(*state.find("selection"),
            json::Value(json::Object{{"canLaunch", false},
                                     {"directory", nullptr},
                                     {"installId", nullptr},
                                     {"installState", "missing"},
                                     {"versionId", "pc"}}));

  // Nothing changed: the same revision.
  auto again = w.call(state_request);
  ASSERT_TRUE(again.has_value());
  // The whole value is compared, revision included, so an unchanged state has to serialize
  // identically from one call to the next.
  EXPECT_EQ(*again, *first);

  // A folder found on rescan changes the selection: one revision more, and
  // the next call of the same generation shares the host.
  const auto folder = w.stand_in_folder("A", "a");
  // Adding to the found list alone is not enough to alter the page. The call after it still
  // answers from the registry built earlier, and the rescan request is what makes the new folder
  // visible.
  w.found->push_back({"fixture-a", folder.string(), {}});
  auto unchanged = w.call(state_request);
  EXPECT_EQ(unchanged->as_object().find("revision")->as_unsigned(), 1U);  // the registry is kept until a rescan
  auto rescanned = w.call(request_of("host.rescan"));
  ASSERT_TRUE(rescanned.has_value()) << error_text(rescanned);
  EXPECT_EQ(rescanned->as_object().find("revision")->as_unsigned(), 2U);
  const auto& selection = rescanned->as_object().find("selection")->as_object();
  // The page never chose this version: the selection moves from pc to fixture-a by itself, because
  // the settings name nothing and the rescan turned up a folder for it.
  EXPECT_EQ(selection.find("versionId")->as_string(), "fixture-a");
  EXPECT_EQ(selection.find("installState")->as_string(), "ready");
  EXPECT_EQ(selection.find("directory")->as_string(), folder.string());
  // The identifier is computed from the game key, the version and the folder path, so the test can
  // predict it without reading it out of an earlier answer.
  EXPECT_EQ(selection.find("installId")->as_string(), installation_identifier("gta6", "fixture-a", folder.string()));
  EXPECT_EQ(*selection.find("canLaunch"), json::Value(true));

  // The built-in host is kept across generations.
  w.mount("gta6", 9);
  // The mount and the generation that the world sends have to move together. Changing just the
  // mount would get the call refused as belonging to the previous generation.
  w.generation = 9;
  auto later = w.call(state_request);
  ASSERT_TRUE(later.has_value());
  // A newly built host starts at revision 1, as the first call showed, so a 2 here proves that the
  // same host and its state survived the move from generation 7 to 9.
  EXPECT_EQ(later->as_object().find("revision")->as_unsigned(), 2U);
}

TEST(GameHostRouting, AFoundFolderRenamedWhileItIsCheckedIsRefusedNotSelected) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a");
  // The running-game check sits between the folder's two readings: the
  // folder is renamed there, as a player could do at that moment.
  w.services->snapshot_processes = [a]() -> Result<std::vector<platform::RunningProcess>, IoError> {
    // The error_code overload does not throw. That matters if the process check runs more than
    // once, since the second rename finds no source folder and has to fail quietly.
    std::error_code ignored;
    std::filesystem::rename(a, a.parent_path() / "A-renamed", ignored);
    // An empty process list means that no game is running, so the rename is the one thing left
    // that can cause the refusal.
    return std::vector<platform::RunningProcess>{};
  };
  auto answer = w.call(request_of("host.select-found-directory", json::Array{a.string(), "fixture-a"}));
  ASSERT_FALSE(answer.has_value());
  // This is the same answer a folder of no known version gets: after the rename the old path no
  // longer confirms a version, although it did at the first reading.
  EXPECT_EQ(answer.error(), block_error(ErrorCode::failed, "directory requires a confirmed registered version"));
  auto state = w.call(state_request);
  ASSERT_TRUE(state.has_value());
  // The refused selection leaves no trace: the state still has a null directory, so the folder
  // that passed the first reading was not recorded.
  EXPECT_EQ(*state->as_object().find("selection")->as_object().find("directory"), json::Value(nullptr));
}

TEST(GameHostRouting, EveryRequestReachesItsHandler) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto plain = (w.dir.path() / "games" / "Plain").string();
  // The folder really exists but holds no marker. The row that picks it is therefore refused
  // because no version matches, and not because the path is absent.
  std::filesystem::create_directories(plain);
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  // The expectation is a function and not a value because rows differ in kind: some expect an
  // exact answer, some an exact error, and the session and operation rows at the end merely that
  // the call failed.
  struct Case {
    const char* name;
    json::Value request;
    std::function<void(const Result<json::Value, GameBlockError>&)> check;
  };
  // Both helpers return lambdas that outlive the call creating them, so the expected values are
  // captured by copy. A failed ASSERT inside such a lambda returns from that lambda alone, and the
  // loop below goes on to the next row.
  auto error_is = [](ErrorCode code, std::string message) {
    return [code, message](const Result<json::Value, GameBlockError>& answer) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), block_error(code, message));
    };
  };
  auto answers = [](json::Value expected) {
    return [expected](const Result<json::Value, GameBlockError>& answer) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(*answer, expected);
    };
  };
  // The expected selections are written with the product's own writer, so these rows check which
  // selection was made. The exact JSON fields are pinned literally in the state test.
  const json::Value selection_a = write_game_selection(Selection{"fixture-a", id_a, a, InstallState::ready, true});
  // A refusal can prove the routing as well as a success, because its text comes from the handler
  // that was reached. For the path limit, the drive prefix has 3 characters and the filler 223, so
  // the row sends 226 characters and gets the path error before any question of whether the folder
  // exists.
  const std::vector<Case> cases{
      {"select a version", request_of("game.selectversion", json::Object{{"versionId", "fixture-b"}}),
       answers(write_game_selection(Selection{"fixture-b", std::nullopt, std::nullopt, InstallState::missing, false}))},
      {"select an unknown version", request_of("game.selectversion", json::Object{{"versionId", "x"}}),
       error_is(ErrorCode::invalid_params, "version is not registered for this game")},
      {"pick a folder", request_of("game.pickdirectory", json::Object{{"directory", a}, {"versionId", nullptr}}),
       answers(selection_a)},
      {"pick a folder of no version", request_of("game.pickdirectory", json::Object{{"directory", plain}, {"versionId", nullptr}}),
       error_is(ErrorCode::failed, "directory requires a confirmed registered version")},
      {"select a found folder", request_of("host.select-found-directory", json::Array{a, "fixture-a"}),
       answers(selection_a)},
      {"inspect a folder", request_of("host.inspect-directory", json::Array{a, nullptr}),
       answers(json::Array{json::Object{{"versionId", "fixture-a"}}})},
      {"inspect a folder over the limit",
       request_of("host.inspect-directory", json::Array{"D:\\" + std::string(223, 'x'), nullptr}),
       error_is(ErrorCode::path_too_long, "the selected game directory path is too long")},
      {"find folders", request_of("host.find-directory", json::Object{{"scanId", "s"}, {"automatic", false}}),
       answers(json::Object{{"folders", json::Array{}}, {"timedOut", false}})},
      {"launch options", request_of("game.launchoptions", json::Array{"fixture-a", id_a}),
       error_is(ErrorCode::unavailable, "the verified launch context is unavailable")},
      {"set launch options",
       request_of("game.setlaunchoptions", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}, {"modsEnabled", true}}),
       error_is(ErrorCode::unavailable, "the verified launch context is unavailable")},
      {"compatibility",
       request_of("game.compatibility", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}, {"mode", "managed"}}),
       error_is(ErrorCode::unavailable, "the verified launch context is unavailable")},
      {"launch without mods", request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}, {"withoutMods", true}}),
       error_is(ErrorCode::not_permitted, "a managed GTA6 launch is required")},
      {"launch with a plan",
       request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}, {"compatibilityPlanId", "p"}}),
       error_is(ErrorCode::unavailable, "the launch plan is outside the verified mount")},
      {"launch an unknown version", request_of("game.launch", json::Object{{"versionId", "x"}, {"installId", id_a}}),
       error_is(ErrorCode::invalid_params, "version is not registered for this game")},
      {"launch another installation",
       request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", std::string(64, '0')}}),
       error_is(ErrorCode::invalid_params, "installation selection changed")},
      {"launch the pc version through its tool",
       request_of("game.launch", json::Object{{"versionId", "pc"}, {"installId", id_a}}),
       error_is(ErrorCode::invalid_params, "version selection changed")},
      {"stop an unknown session", request_of("game.stop", json::Object{{"sessionId", "nope"}}),
       [](const Result<json::Value, GameBlockError>& answer) { ASSERT_FALSE(answer.has_value()); }},
      {"stop target of an unknown session", request_of("host.stop-target", json::Object{{"sessionId", "nope"}}),
       [](const Result<json::Value, GameBlockError>& answer) { ASSERT_FALSE(answer.has_value()); }},
      {"close status of no operation", request_of("host.close-status", json::Object{{"operationId", "o"}}),
       [](const Result<json::Value, GameBlockError>& answer) { ASSERT_FALSE(answer.has_value()); }},
  };
  // The page remembered folder A for its version.
  const auto settings = settings_with(a, std::string("fixture-a"));
  // The rows share one world and thus one host, and each call carries the same settings with
  // folder A for fixture-a. That is why the launch rows can name folder A's installation although
  // the first row selected fixture-b.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(w.call(c.request, settings));
  }
}

TEST(GameHostLaunch, StartsTheStubGameAndPublishesItsSession) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  // Collecting the announcements in a list, instead of setting a flag, also reveals a second
  // announcement for the same launch.
  std::vector<std::string> used;
  w.services->announce_game_used = [&used](std::string_view game) { used.emplace_back(game); };

  auto launched = w.call(launch_request, settings);
  ASSERT_TRUE(launched.has_value()) << error_text(launched);
  const auto& operation_id = launched->as_object().find("operationId")->as_string();
  // The identifier must be 32 characters of lower-case hexadecimal, which is 128 bits. The search
  // for a character outside that alphabet has to come back with npos.
  EXPECT_EQ(operation_id.size(), 32U);
  EXPECT_EQ(operation_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The launch request answers with an operation and not with a finished result, so the test waits
  // for the record the stub leaves beside its executable. Its content shows that the game was
  // started with its own folder as the working directory.
  const auto record = launch::fixture::wait_for_start_record(std::filesystem::path(a) / "ridod-dulmer-stub.exe");
  EXPECT_EQ(record, "cwd=" + a + "\n");

  // While the launch is pending another launch waits its turn.
  auto meanwhile = w.call(launch_request, settings);
  // The stub has already started at this point, yet the launch still counts as pending, because an
  // operation settles when its worker has seen the game and not when the process is created. After
  // that the same request is refused with a different text, as the end of this test shows.
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error(), block_error(ErrorCode::busy, "another action is pending for this game"));

  // The operation's worker sees the game run and settles it.
  Result<json::Value, GameBlockError> state = fail(block_error(ErrorCode::failed, "no state"));
  // The predicate relies on left-to-right evaluation: first that the call succeeded, then that
  // lastOperation is an object and no longer null, and just then its state field. The last answer
  // is kept outside the lambda, so a timeout can print it.
  ASSERT_TRUE(launch::fixture::wait_until([&] {
    state = w.call(state_request, settings);
    return state && state->as_object().find("lastOperation")->is_object() &&
           state->as_object().find("lastOperation")->as_object().find("state")->as_string() == "succeeded";
  })) << (state ? json::to_text(*state) : state.error().message);
  // Exactly one entry is expected: the launch refused as pending must not announce the game a
  // second time.
  EXPECT_EQ(used, std::vector<std::string>{"gta6"});
  EXPECT_EQ(state->as_object().find("observation")->as_string(), "known");
  const auto& running = state->as_object().find("running")->as_array();
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running[0].as_object().find("installId")->as_string(), id_a);
  EXPECT_EQ(running[0].as_object().find("origin")->as_string(), "platform");
  // The folder is as ready as before, but a running installation cannot be launched again, so
  // canLaunch turns false while the game is up.
  EXPECT_EQ(*state->as_object().find("selection")->as_object().find("canLaunch"), json::Value(false));
  const auto& last = state->as_object().find("lastOperation")->as_object();
  EXPECT_EQ(last.find("operationId")->as_string(), operation_id);
  EXPECT_EQ(last.find("kind")->as_string(), "launch");
  // The error key is present and null after a success, so a reader can look it up without testing
  // for it first.
  EXPECT_EQ(*last.find("error"), json::Value(nullptr));

  // The same installation again: it runs already.
  auto second = w.call(launch_request, settings);
  // Busy has two meanings here, told apart by the text: earlier an action was pending, now that
  // action has settled and the running game itself stands in the way.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), block_error(ErrorCode::busy, "this installation is already running"));
}

// The automatic backup hook: a refusal stops the launch before the game
// starts; an accepted backup is handed the started game's process.
TEST(GameHostLaunch, TheBackupHookRunsBeforeTheStartAndIsHandedTheGamesProcess) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  const GameBlockError refusal = block_error(ErrorCode::failed, "no record");
  // The hook's error has to reach the page unchanged, which is why the same refusal object serves
  // both as the returned error and as the expected one.
  w.services->prepare_launch_backup = [&](std::string_view, const VerifiedInstallation&, const LaunchBackupFacts&)
      -> Result<std::optional<LaunchBackup>, GameBlockError> { return fail(refusal); };
  auto refused = w.call(launch_request, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refusal);
  // The stub leaves this record when it runs, so its absence shows that the hook was asked before
  // the process was created and that its refusal ended the launch there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(a) / "ridod-dulmer-stub.exe.started"));

  std::vector<std::string> asked;
  std::optional<std::uint32_t> handed;
  int started = 0;
  int failed = 0;
  // The hook is replaced on the services the host already uses, and the next launch picks up the
  // new one. The callbacks inside refer to the test's own counters and not to the local backup, so
  // they stay valid after the backup has been moved out.
  w.services->prepare_launch_backup = [&](std::string_view game, const VerifiedInstallation& installation,
                                     const LaunchBackupFacts&)
      -> Result<std::optional<LaunchBackup>, GameBlockError> {
    asked.push_back(std::string(game) + " " + installation.install_id);
    LaunchBackup backup;
    backup.started = [&](std::optional<std::uint32_t> pid) {
      ++started;
      handed = pid;
    };
    backup.failed = [&] { ++failed; };
    return std::optional<LaunchBackup>{std::move(backup)};
  };
  // This launch runs in the same world as the refused one. Its success shows that a refusal by the
  // hook leaves no pending action behind, which would otherwise answer busy.
  auto launched = w.call(launch_request, settings);
  ASSERT_TRUE(launched.has_value()) << error_text(launched);
  EXPECT_EQ(asked, std::vector<std::string>{"gta6 " + id_a});
  // One of the two callbacks is called, and just once: started for a launch that worked, failed
  // not at all. The counter is read right after the call returns, so the callback has to run
  // before the page gets its answer.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(failed, 0);
  // The callback takes an optional, so the presence of a process id is asserted before it is
  // dereferenced.
  ASSERT_TRUE(handed.has_value());
  EXPECT_GT(*handed, 0u);
}

// A hook that already holds the installation's lock hands it to the
// launch: the launch does not try to take it again (which would find it
// busy), and the lock goes once the launch's operation no longer holds it.
TEST(GameHostLaunch, TheLockTheBackupHookTookStaysWithTheLaunch) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  // A weak pointer lets the test watch the lock's lifetime without extending it. A shared pointer
  // kept here would hold the lock for the whole test, and the wait further down could not end.
  std::weak_ptr<void> handed;
  w.services->prepare_launch_backup = [&](std::string_view game, const VerifiedInstallation& installation,
                                          const LaunchBackupFacts&) -> Result<std::optional<LaunchBackup>, GameBlockError> {
    // The hook takes the lock under the same game and installation names as the launch uses. If
    // the launch had taken it before asking the hook, this attempt would fail with the test's own
    // text and so be recognizable.
    auto taken = async::try_lock_named_exclusive(*w.services->coordinator, game, installation.install_id);
    if (!taken) return fail(block_error(ErrorCode::busy, "the test's hook found the lock busy"));
    LaunchBackup backup;
    // The guard is moved into shared ownership, so the lock is released when the last holder lets
    // go. The hook's local copy ends with the return, which leaves the launch as the one that
    // decides how long the lock is held.
    backup.install_lock = std::make_shared<async::NamedExclusiveGuard>(std::move(*taken));
    handed = backup.install_lock;
    return std::optional<LaunchBackup>{std::move(backup)};
  };
  auto launched = w.call(launch_request, settings);
  // Success here is the first half of the proof: a launch that tried to take the lock again would
  // have found it held by the hook's guard and been refused.
  ASSERT_TRUE(launched.has_value()) << error_text(launched);
  // The operation settles once its worker sees the game; then nothing
  // holds the lock any more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both waits below use up one 30 second deadline between them: if the game takes 10 seconds to
  // start, 20 remain for the lock to be released. Waiting for the start first makes sure that the
  // lock is watched for a launch that really started its game.
  const auto started = std::filesystem::path(a) / "ridod-dulmer-stub.exe.started";
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(started)) << "the launch started no game";
  while (!handed.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(handed.expired()) << "the launch kept the lock after its operation";
  // The expired pointer shows that the guard is gone; taking the lock anew shows that its name is
  // free in the coordinator as well. The guard taken here is a temporary and is released at the
  // end of the statement.
  EXPECT_TRUE(async::try_lock_named_exclusive(*w.services->coordinator, "gta6", id_a));
}

// A page with an accepted description: its handler checks the mount again,
// answers the disk search itself and keeps other games from the managed
// launch's arguments.
TEST(GameHostAcceptedPath, MountRecheckSearchAndLaunchArguments) {
  auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(description.has_value());
  // Changing the key after validation yields a host for another game that still has the built-in
  // versions, so fixture-a exists and differences in the answers come from the game key alone.
  description->gameKey = "pbz";
  auto services = std::make_shared<GameHostServices>();
  services->coordinator = std::make_shared<async::NamedLockTable>();
  auto host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), services);

  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  GameCallContext context;
  context.permit = permit;
  context.game_key = "pbz";
  // The callback reads this list by reference, so editing it later in the test changes what the
  // next recheck finds, just as if the permit had been replaced while the page was open.
  std::vector<block_manifest::Release> fresh{permit};
  context.reread_permit = [&fresh] { return fresh; };

  Settings remembered;
  remembered.remembered["fixture-a"] = "/somewhere";
  // An automatic search is answered with an empty result as soon as the settings remember a
  // folder. With empty settings the same request goes on to the real search, and since these
  // services have none, it comes back as unavailable.
  const Request automatic{RequestKind::find_directory, ScanArgs{"s", true, std::nullopt, SearchDepth::quick, {}}};
  auto empty = handle_game_request(*host, remembered, automatic, context);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, json::Value(json::Object{{"folders", json::Array{}}, {"timedOut", false}}));
  auto search = handle_game_request(*host, Settings{}, automatic, context);
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error(), block_error(ErrorCode::unavailable, "the directory search is unavailable"));
  // The version is checked before the search is attempted: these services still have no search,
  // yet the answer is about the unknown version and not about the unavailable search.
  const Request unknown_version{RequestKind::find_directory, ScanArgs{"s", false, "x", SearchDepth::quick, {}}};
  EXPECT_EQ(handle_game_request(*host, Settings{}, unknown_version, context).error(),
            block_error(ErrorCode::invalid_params, "version is not registered for this game"));

  // The version and installation are of no consequence here: the scope argument belongs to the
  // managed launch, and for a game other than GTA6 its mere presence is refused.
  const Request scoped{RequestKind::launch, LaunchArgs{"fixture-a", "i", std::nullopt, "scope", std::nullopt, false, false}};
  EXPECT_EQ(handle_game_request(*host, Settings{}, scoped, context).error(),
            block_error(ErrorCode::not_permitted, "a managed GTA6 launch is required"));

  auto state = handle_game_request(*host, Settings{}, Request{RequestKind::state, Empty{}}, context);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  // The built-in GTA6 host publishes this field as true. For the other game it is left out and not
  // set to false.
  EXPECT_FALSE(state->as_object().contains("launchWithoutSavedOptions"));

  // The permit changed under the page.
  fresh.front().permission_groups = {"game", "ui"};
  // The new permit still grants the game, so the refusal comes from the difference alone: the page
  // was admitted with one group and the reread now returns two. A wider permit invalidates the
  // mount just as a narrower one would.
  EXPECT_EQ(handle_game_request(*host, Settings{}, Request{RequestKind::state, Empty{}}, context).error(),
            block_error(ErrorCode::unavailable, "the game mount is no longer current"));
  // The page's permit now lacks the game and also differs from the reread list. The permission
  // error is the one reported, so the grant is checked before the mount.
  context.permit.permission_groups = {"ui"};
  EXPECT_EQ(handle_game_request(*host, Settings{}, Request{RequestKind::state, Empty{}}, context).error(),
            block_error(ErrorCode::not_permitted, "the game permission is required"));
}

// The compatibility request of a page with an accepted description, over a
// real stand-in folder: the checks every game shares, the managed launch of
// GTA6 only, and the blocked answers of a plain launch and of a folder
// that lost its marker.
TEST(GameHostAcceptedPath, CompatibilityChecks) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  // The handler takes parsed settings, whereas the world's call takes JSON, so the same settings
  // are converted once here and reused for each row.
  const auto settings = read_game_folder_settings(settings_with(a, std::string("fixture-a")));
  ASSERT_TRUE(settings.has_value());
  // Each host gets services of its own with just a coordinator. That is enough for the shared
  // checks, and a managed GTA6 launch that passes them stops at the unavailable launch context.
  auto host_for = [](std::string key) {
    auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
    description->gameKey = std::move(key);
    auto services = std::make_shared<GameHostServices>();
    services->coordinator = std::make_shared<async::NamedLockTable>();
    return new_game_host(std::make_shared<const GameDescription>(std::move(*description)), services);
  };
  auto context_for = [](std::string key) {
    block_manifest::Release permit;
    permit.permission_groups = {"game"};
    GameCallContext context;
    context.permit = permit;
    context.game_key = std::move(key);
    // The permit is captured by value and equals the one in the context, so the mount recheck
    // passes and the rows reach the checks they are about.
    context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
    context.epoch = "3";
    return context;
  };
  // The game key is part of the identifier, so the same folder has to be named by an id made for
  // the host's own game. An id made for another key would be refused as a changed installation.
  const auto id_of = [&a](std::string_view key) { return installation_identifier(key, "fixture-a", a); };
  auto compatibility = [](std::string id, CompatibilityMode mode, std::optional<payload::LaunchOptionMap> options,
                          bool skip) {
    return Request{RequestKind::compatibility, CompatibilityArgs{"fixture-a", std::move(id), mode, std::move(options), skip}};
  };
  // Being blocked is a successful answer and not an error: the page gets a state and the reason,
  // with no plan and hence no expiry time.
  const json::Value vanilla_blocked = json::Object{
      {"state", "blocked"},
      {"warnings", json::Array{}},
      {"blockers", json::Array{json::Object{{"kind", "vanilla_not_ready"}, {"itemIds", json::Array{}}}}},
      {"plan", nullptr},
      {"expiresAt", nullptr}};
  const auto outside = block_error(ErrorCode::invalid_params,
                                   "launch options are outside the current signed catalog or available values");
  // The variant states which kind of outcome a row expects, so an error and a blocked answer
  // cannot be mistaken for one another.
  struct Case {
    const char* name;
    std::string key;
    Request request;
    std::variant<json::Value, GameBlockError> expected;
  };
  // For a plain launch, absent options and an empty map count as the same and give the blocked
  // answer. A single option, or the wish to skip saved ones, is refused as invalid, because a
  // plain launch takes neither.
  const std::vector<Case> cases{
      {"another game has no managed launch", "pbz",
       compatibility(id_of("pbz"), CompatibilityMode::managed, std::nullopt, false),
       block_error(ErrorCode::unavailable, "the managed launch is unavailable for this game")},
      {"a plain launch is not ready", "gta6", compatibility(id_of("gta6"), CompatibilityMode::vanilla, std::nullopt, false),
       vanilla_blocked},
      {"a plain launch with empty options", "gta6",
       compatibility(id_of("gta6"), CompatibilityMode::vanilla, payload::LaunchOptionMap{}, false), vanilla_blocked},
      {"a plain launch with options", "gta6",
       compatibility(id_of("gta6"), CompatibilityMode::vanilla, payload::LaunchOptionMap{{"x", json::Value(1)}}, false),
       outside},
      {"a plain launch skipping saved options", "gta6",
       compatibility(id_of("gta6"), CompatibilityMode::vanilla, std::nullopt, true), outside},
      {"another installation", "gta6",
       compatibility(std::string(64, '0'), CompatibilityMode::managed, std::nullopt, false),
       block_error(ErrorCode::invalid_params, "installation selection changed")},
      {"the managed launch without vantle slots", "gta6",
       compatibility(id_of("gta6"), CompatibilityMode::managed, std::nullopt, false),
       block_error(ErrorCode::unavailable, "the verified launch context is unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = host_for(c.key);
    auto answer = handle_game_request(*host, *settings, c.request, context_for(c.key));
    if (const auto* error = std::get_if<GameBlockError>(&c.expected)) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(*answer, std::get<json::Value>(c.expected));
    }
  }

  // The folder lost its marker after the page chose it.
  std::filesystem::remove(std::filesystem::path(a) / "ridod-dulmer-a.marker");
  // The marker is removed after the loop because the rows above need it. The managed request that
  // was refused there for want of a launch context now gets a blocked answer instead, so the
  // folder is checked before the launch context.
  auto host = host_for("gta6");
  auto answer = handle_game_request(*host, *settings, compatibility(id_of("gta6"), CompatibilityMode::managed, std::nullopt, false),
                                    context_for("gta6"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const auto& blockers = answer->as_object().find("blockers")->as_array();
  ASSERT_EQ(blockers.size(), 1U);
  EXPECT_EQ(blockers[0], json::Value(json::Object{{"kind", "unknown_install"}, {"itemIds", json::Array{}}, {"reason", "missing_marker"}}));
}

}  // namespace
}  // namespace ridod::blocks::game

namespace ridod::blocks::game {
namespace {

// The search's failure texts as the page's errors, and a search that runs
// only while the page still holds its mount.
TEST(GameHostFolderSearch, FailuresAndTheMountCheck) {
  // Several failure texts fold into the same page error. Note the near pair: "scan unavailable"
  // becomes a failed search, while "unsupported game" becomes an unavailable one.
  const std::vector<std::pair<std::string, GameBlockError>> failures{
      {"busy", block_error(ErrorCode::busy, "a directory search is already running")},
      {"cancelled", block_error(ErrorCode::cancelled, "the directory search was cancelled")},
      {"scan unavailable", block_error(ErrorCode::failed, "the directory search failed")},
      {"unsupported game", block_error(ErrorCode::unavailable, "the directory search is unavailable")},
      {"", block_error(ErrorCode::unavailable, "the directory search is unavailable")},
  };
  for (const auto& [text, expected] : failures) EXPECT_EQ(folder_search_error(text), expected) << text;

  auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(description.has_value());
  auto services = std::make_shared<GameHostServices>();
  services->coordinator = std::make_shared<async::NamedLockTable>();
  std::vector<bool> mount_seen;
  std::optional<ScanArgs> asked;
  services->folder_search = [&](const GameDescription&, const ScanArgs& args, const std::function<bool()>& current)
      -> Result<json::Value, std::string> {
    asked = args;
    // One entry is recorded for each search that runs, holding what the mount check said at its
    // start. The list thus tells later both how often the search ran and whether the page was
    // still mounted.
    mount_seen.push_back(current());
    if (!current()) return fail(std::string("cancelled"));
    // The search reports a timeout because the host's own empty answer says false there. Finding
    // true in the page's answer proves that it came from this search.
    return json::Value(json::Object{{"folders", json::Array{}}, {"timedOut", true}});
  };
  auto host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), services);
  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  std::vector<block_manifest::Release> fresh{permit};
  GameCallContext context;
  context.permit = permit;
  context.reread_permit = [&fresh] { return fresh; };

  const ScanArgs args{"scan-1", false, "fixture-a", SearchDepth::deep, {"/a"}};
  auto found = handle_game_request(*host, Settings{}, Request{RequestKind::find_directory, args}, context);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found->as_object().find("timedOut"), json::Value(true));
  // The arguments arrive exactly as sent, since the empty settings hold no folder to put ahead of
  // the page's list.
  EXPECT_EQ(asked, args);
  // The mount lost while the search runs: the search is cancelled.
  context.reread_permit = [] { return std::vector<block_manifest::Release>{}; };
  // The context is copied after its reread callback was replaced, so the copy carries the empty
  // permit list and fails the handler's recheck.
  auto lost_context = context;
  services->folder_search = [&](const GameDescription&, const ScanArgs&, const std::function<bool()>& current)
      -> Result<json::Value, std::string> {
    mount_seen.push_back(current());
    return fail(std::string("cancelled"));
  };
  // The handler's own check comes first and refuses before any search.
  auto refused = handle_game_request(*host, Settings{}, Request{RequestKind::find_directory, args}, lost_context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), block_error(ErrorCode::unavailable, "the game mount is no longer current"));
  // One entry means that one search ran in the whole test. Had the refused request reached the
  // second search, it would have added another.
  EXPECT_EQ(mount_seen, std::vector<bool>{true});
}

// The host's own folder for the searched version is rechecked before the
// page's remembered folders; a search without a version hands on only
// the page's list.
TEST(GameHostFolderSearch, TheHeldFolderGoesFirst) {
  auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(description.has_value());
  auto services = std::make_shared<GameHostServices>();
  services->coordinator = std::make_shared<async::NamedLockTable>();
  std::optional<ScanArgs> asked;
  // The search records what it was handed and answers at once; these cases are about the folder
  // list alone, so the paths in them need not exist.
  services->folder_search = [&](const GameDescription&, const ScanArgs& args, const std::function<bool()>&)
      -> Result<json::Value, std::string> {
    asked = args;
    return json::Value(json::Object{{"folders", json::Array{}}, {"timedOut", false}});
  };
  auto host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), services);
  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  GameCallContext context;
  context.permit = permit;
  context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  struct Case {
    const char* name;
    Settings settings;
    std::optional<std::string> version_id;
    std::vector<std::string> expected;
  };
  // A search for fixture-a with "/held" remembered and "/a" from the page hands on "/held", then
  // "/a"; the "/pc" entry belongs to another version and is dropped. The current folder counts in
  // the same way, provided it is of the searched version.
  const std::vector<Case> cases{
      {"remembered for the version", Settings{std::nullopt, std::nullopt, {{"fixture-a", "/held"}, {"pc", "/pc"}}},
       "fixture-a", {"/held", "/a"}},
      {"current folder of the version", Settings{std::nullopt, CurrentDirectory{"/current", "fixture-a"}, {}},
       "fixture-a", {"/current", "/a"}},
      {"current folder of another version", Settings{std::nullopt, CurrentDirectory{"/current", "pc"}, {}},
       "fixture-a", {"/a"}},
      {"no version searched", Settings{std::nullopt, CurrentDirectory{"/current", "pc"}, {{"pc", "/pc"}}},
       std::nullopt, {"/a"}},
  };
  for (const auto& c : cases) {
    // Cleared before each row, so a row whose search is not reached fails its assertion instead of
    // passing on the arguments of the row before.
    asked.reset();
    const ScanArgs args{"scan-2", false, c.version_id, SearchDepth::quick, {"/a"}};
    auto found = handle_game_request(*host, c.settings, Request{RequestKind::find_directory, args}, context);
    ASSERT_TRUE(found.has_value()) << c.name;
    ASSERT_TRUE(asked.has_value()) << c.name;
    EXPECT_EQ(asked->remembered_directories, c.expected) << c.name;
  }
}

// A search without a version runs the plain scan: a cancel is "cancelled",
// not a result, and a description without searchable versions answers an
// empty result at once.
TEST(GameHostFolderSearch, WithoutAVersionThePlainScanRuns) {
  // The description is built by hand, so the test decides whether a version can be searched: one
  // version with a folder scan rule to begin with, and later none.
  content_rules::GameDescription description;
  description.gameKey = "pbz";
  content_rules::GameVersion version;
  version.versionId = "global";
  version.folder.anyOf.push_back({content_rules::Marker{"PbzGame.exe", content_rules::MarkerKind::file, {}}});
  version.findRules.rules.push_back(content_rules::FinderRule{.kind = "folderScan"});
  description.versions.push_back(version);
  const auto emit = [](std::string_view, json::Value) {};
  const auto mounted = [] { return true; };

  // The cancel comes before the search begins. It is remembered under the scan id, so the search
  // that later starts with that id ends as cancelled instead of running.
  game_folder::cancel_folder_scan("cancelled-early");
  ScanArgs args{"cancelled-early", false, std::nullopt, SearchDepth::deep, {"/a"}};
  auto cancelled = run_block_folder_search(description, args, mounted, emit);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "cancelled");

  // Removing the rules leaves the version in place but makes it unsearchable. The fresh scan id
  // sets this run apart from the one cancelled before.
  description.versions[0].findRules.rules.clear();
  args.scan_id = "nothing-searchable";
  auto empty = run_block_folder_search(description, args, mounted, emit);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, json::Value(json::Object{{"folders", json::Array{}}, {"timedOut", false}}));
}

}  // namespace
}  // namespace ridod::blocks::game

namespace ridod::blocks::game {
namespace {

// Launch options of an accepted page on a real folder, saved under a real
// options folder.
TEST(GameHostLaunchOptions, AnswerAndSave) {
  testing_game::GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  auto description = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(description.has_value());
  // The store sits under the world's own temporary folder, so the saved options stay within this
  // test. It is put into the services before the host is built on them.
  w.services->saved_options = std::make_shared<launch::SavedOptionsStore>(w.dir.path() / "game-launch-options");
  auto host = new_game_host(std::make_shared<const GameDescription>(std::move(*description)), w.services);
  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  GameCallContext context;
  context.permit = permit;
  context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  Settings settings;
  // The handler compares the request's installation with the one these settings select, so the
  // version and the folder both have to be set for a save to be accepted.
  settings.selected_version_id = "fixture-a";
  settings.current = CurrentDirectory{a, "fixture-a"};

  auto set = [&](SetLaunchOptions args) {
    return handle_game_request(*host, settings, Request{RequestKind::set_launch_options, std::move(args)}, context);
  };
  struct Refusal {
    const char* name;
    SetLaunchOptions args;
    GameBlockError expected;
  };
  // The last three fields are the option map, the gentle Alt+F4 switch and the mods switch. An
  // unset one means "not given", which differs from false, and a request with all three unset is
  // refused.
  const std::vector<Refusal> refusals{
      {"nothing given", {"fixture-a", id_a, std::nullopt, std::nullopt, std::nullopt},
       block_error(ErrorCode::invalid_params, "no launch options were supplied")},
      {"undeclared option", {"fixture-a", id_a, payload::LaunchOptionMap{{"fps", json::Value(60)}}, std::nullopt, std::nullopt},
       block_error(ErrorCode::invalid_params, "launch options are outside the current signed catalog or available values")},
      {"other installation", {"fixture-a", std::string(64, '0'), std::nullopt, true, std::nullopt},
       block_error(ErrorCode::invalid_params, "installation selection changed")},
  };
  for (const auto& r : refusals) {
    auto answer = set(r.args);
    ASSERT_FALSE(answer.has_value()) << r.name;
    EXPECT_EQ(answer.error(), r.expected) << r.name;
  }
  // The two switches get opposite values, so mixing them up anywhere on the way to the answer
  // would show.
  auto saved = set({"fixture-a", id_a, std::nullopt, true, false});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved->as_object().find("gentleAltF4"), json::Value(true));
  EXPECT_EQ(*saved->as_object().find("modsEnabled"), json::Value(false));

  // A separate request reads the options back, which shows that the values were kept beyond the
  // answer to the save.
  auto options = handle_game_request(*host, settings, Request{RequestKind::launch_options, Target{"fixture-a", id_a}}, context);
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(*options->as_object().find("gentleAltF4"), json::Value(true));
  EXPECT_EQ(*options->as_object().find("modsEnabled"), json::Value(false));
  ASSERT_TRUE(options->as_object().contains("markers"));

  // Another game: the GTA6 switches are refused.
  auto other = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  // The second host differs in its game key and shares the services, the options store included,
  // so the refusal of the switch depends on the game alone.
  other->gameKey = "pbz";
  auto pbz = new_game_host(std::make_shared<const GameDescription>(std::move(*other)), w.services);
  // The id is made for the other game's key. With the GTA6 id the request could fail the
  // installation check before it came to the switch.
  const auto pbz_id = installation_identifier("pbz", "fixture-a", a);
  auto mods = handle_game_request(*pbz, settings,
                                  Request{RequestKind::set_launch_options, SetLaunchOptions{"fixture-a", pbz_id, std::nullopt, std::nullopt, true}},
                                  context);
  ASSERT_FALSE(mods.has_value());
  EXPECT_EQ(mods.error(), block_error(ErrorCode::not_permitted, "the MOD switch is only available for GTA6"));
}

}  // namespace
}  // namespace ridod::blocks::game

namespace ridod::blocks::game {
namespace {

// Another block host acts on an installation only while the game page
// shows it: the call's installation is checked against the page's current
// selection and its folder as found now.
TEST(GameHostSelectedInstallation, ACallNamesOnlyTheInstallationThePageShowsNow) {
  using payload::TaskError;
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  // Both folders satisfy the rule of the same version, so their installations differ by path
  // alone.
  const auto other = w.stand_in_folder("A2", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto id_other = installation_identifier("gta6", "fixture-a", other);
  // Reduces the check to its error, with no value meaning that it passed, so each refusal below
  // fits on one line.
  const auto checked = [&w](std::string_view game, std::string_view install) -> std::optional<TaskError> {
    auto answer = check_selected_installation(w.slot, game, w.generation, install);
    if (answer) return std::nullopt;
    return answer.error();
  };
  // The check reads the slot's page and does not build one itself, so it has nothing to compare
  // with until a first call has been made.
  EXPECT_EQ(checked("gta6", id_a), TaskError::unavailable) << "no page has been built yet";

  // This call builds the host and gives it the settings that show folder A; the checks that follow
  // are measured against that selection.
  ASSERT_TRUE(w.call(state_request, settings_with(a, std::string("fixture-a"))).has_value());
  auto shown = check_selected_installation(w.slot, "gta6", w.generation, id_a);
  ASSERT_TRUE(shown) << static_cast<int>(shown.error());
  EXPECT_EQ(*shown, (VerifiedInstallation{"fixture-a", id_a, a}));
  EXPECT_EQ(checked("gta6", id_other), TaskError::not_permitted) << "found, but not the one shown";
  EXPECT_EQ(checked("pbz", id_a), TaskError::unavailable) << "a page of another game";

  // The folder shown no longer passes its version's rule.
  std::filesystem::remove(std::filesystem::path(a) / "ridod-dulmer-a.marker");
  // No page call lies between the removal and this check, so the folder is read anew at the check
  // and not taken from the state published before.
  EXPECT_EQ(checked("gta6", id_a), TaskError::not_installed);

  // A page that shows no folder.
  ASSERT_TRUE(w.call(state_request, settings_with(std::nullopt)).has_value());
  EXPECT_EQ(checked("gta6", id_a), TaskError::not_installed);
}

}  // namespace
}  // namespace ridod::blocks::game
