// What a game page's requests answer and refuse with, as the front end's
// game relay reads them: the page's state before and while the stub game
// runs, a folder picked and inspected, a found folder taken (and refused
// while the game runs), a launch and the stop of its session, and the
// refusals the relay passes on. Written here by the game host itself into
// tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "blocks/game/builtin_description.hpp"
#include "commands/launch/game_sessions.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "commands/launch/launch_fixture.hpp"
#include "core/json/json.hpp"
#include "game_world.hpp"
#include "games/folder_search_result.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::blocks::game {
namespace {

using testing_game::GameWorld;
using testing_game::request_of;
using testing_game::settings_with;

// An answer with what differs each run set to one fixed value of the same
// form: the temporary home becomes "/home/player", and the ids the host
// makes (and the installation's, which hashes its folder) become a run of
// one letter of their length.
json::Value steadied(const json::Value& value, const std::string& home) {
  if (value.is_string()) {
    const auto& text = value.as_string();
    return json::Value(text.starts_with(home) ? "/home/player" + text.substr(home.size()) : text);
  }
  if (value.is_array()) {
    json::Array items;
    for (const auto& item : value.as_array()) items.push_back(steadied(item, home));
    return json::Value(std::move(items));
  }
  if (!value.is_object()) return value;
  json::Object object;
  for (const auto& [key, member] : value.as_object()) {
    const bool made_id = key == "operationId" || key == "sessionId" || key == "installId";
    if (made_id && member.is_string()) {
      object.insert_or_assign(key, json::Value(std::string(member.as_string().size(), key[0])));
    } else {
      object.insert_or_assign(key, steadied(member, home));
    }
  }
  return json::Value(std::move(object));
}

TEST(GameHostWire, TheAnswersAndRefusalsTheRelayReadsAreRecorded) {
  GameWorld w;
  const auto a = w.stand_in_folder("A", "a").string();
  const auto id_a = installation_identifier("gta6", "fixture-a", a);
  const auto settings = settings_with(a, std::string("fixture-a"));
  const std::string home = w.dir.path().string();
  const auto answered = [&](const json::Value& request, const json::Value& with) {
    auto answer = w.call(request, with);
    EXPECT_TRUE(answer) << json::to_text(request) << ": " << (answer ? std::string() : answer.error().message);
    return answer ? *answer : json::Value();
  };
  const auto refused = [&](const json::Value& request) {
    auto answer = w.call(request, settings);
    EXPECT_FALSE(answer) << json::to_text(request);
    return answer ? json::Value() : write_game_block_error(answer.error());
  };

  const auto unset = answered(request_of("game.state"), json::Object{});
  const auto picked = answered(request_of("game.pickdirectory", json::Object{{"directory", a}, {"versionId", nullptr}}),
                               json::Object{});
  const auto selected = answered(request_of("game.selectversion", json::Object{{"versionId", "fixture-b"}}), settings);
  const auto inspected = answered(request_of("host.inspect-directory", json::Array{a, nullptr}), settings);
  const auto found_none =
      answered(request_of("host.find-directory", json::Object{{"scanId", "s"}, {"automatic", true}}), settings);
  const auto ready = answered(request_of("game.state"), settings);
  // A folder a page's own search found, taken while no game runs.
  const auto select_found =
      request_of("host.select-found-directory", json::Object{{"directory", a}, {"versionId", "fixture-a"}});
  const auto found_selected = answered(select_found, settings);
  const auto unknown_version = refused(request_of("game.selectversion", json::Object{{"versionId", "x"}}));
  const auto path_too_long =
      refused(request_of("host.inspect-directory", json::Array{"D:\\" + std::string(223, 'x'), nullptr}));
  const auto not_permitted = refused(
      request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}, {"withoutMods", true}}));
  const auto launch_request = request_of("game.launch", json::Object{{"versionId", "fixture-a"}, {"installId", id_a}});
  const auto launched = answered(launch_request, settings);
  const auto busy = refused(launch_request);

  // The stub game runs: its session is in the state, and its stop is asked.
  json::Value running;
  ASSERT_TRUE(launch::fixture::wait_until([&] {
    auto state = w.call(request_of("game.state"), settings);
    if (!state) return false;
    // The launch settled, its session published.
    const auto* sessions = state->as_object().find("running");
    const auto* last = state->as_object().find("lastOperation");
    if (sessions == nullptr || !sessions->is_array() || sessions->as_array().empty()) return false;
    if (last == nullptr || !last->is_object() || last->as_object().find("state")->as_string() != "succeeded") return false;
    running = *state;
    return true;
  }));
  const auto session = running.as_object().find("running")->as_array()[0].as_object().find("sessionId")->as_string();
  const auto target = answered(request_of("host.stop-target", json::Object{{"sessionId", session}}), settings);
  const auto game_running = refused(select_found);
  const auto stopped = answered(request_of("game.stop", json::Object{{"sessionId", session}}), settings);
  const auto* operation = stopped.is_object() ? stopped.as_object().find("operationId") : nullptr;
  const auto status = operation != nullptr && operation->is_string()
                          ? answered(request_of("host.close-status", json::Object{{"operationId", *operation}}), settings)
                          : json::Value();
  w.end_games();

  // A session the host knows can be closed, beside the started one, as
  // the state lists its sessions.
  launch::RunningSession closeable;
  closeable.session_id = std::string(32, 's');
  closeable.version_id = "fixture-a";
  closeable.origin = launch::Origin::observed;
  closeable.can_close = true;
  auto with_closeable = running;
  with_closeable.as_object().find("running")->as_array().push_back(launch::running_session_view(closeable));

  // What the finder writes when it found folders and set one aside.
  const auto found = json::to_value(games::FolderSearchOutcome{
      {games::FolderCandidate{"fixture-a", a, true}}, false, {games::RejectedFolder{"/games/Moved", true}}});
  ASSERT_TRUE(found);

  // A refusal that names its reason, as a managed installation whose change
  // is still to be finished answers.
  auto pending = block_error(ErrorCode::unavailable, "上次安装还没收尾");
  pending.reason = "install_recovery_pending";

  // A page whose accepted description lets its versions be searched for
  // on the disks: the state says so, and the relay searches on a page's
  // first open.
  auto scanned = content_rules::parse_and_validate_game_description(builtin_gta6_game_description());
  ASSERT_TRUE(scanned.has_value());
  for (auto& version : scanned->versions) version.findRules.rules.push_back(content_rules::FinderRule{.kind = "folderScan"});
  auto scan_host = new_game_host(std::make_shared<const GameDescription>(std::move(*scanned)), w.services);
  block_manifest::Release scan_permit;
  scan_permit.permission_groups = {"game"};
  GameCallContext scan_context;
  scan_context.permit = scan_permit;
  scan_context.game_key = "gta6";
  scan_context.reread_permit = [scan_permit] { return std::vector<block_manifest::Release>{scan_permit}; };
  auto scan_state = handle_game_request(*scan_host, Settings{}, Request{RequestKind::state, Empty{}}, scan_context);
  ASSERT_TRUE(scan_state.has_value()) << scan_state.error().message;
  ASSERT_NE(scan_state->as_object().find("folderScan"), nullptr) << json::to_text(*scan_state);

  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_game")
                  .answer("stateUnset", steadied(unset, home))
                  .answer("stateFolderScan", steadied(*scan_state, home))
                  .answer("stateReady", steadied(ready, home))
                  .answer("stateRunning", steadied(running, home))
                  .answer("stateCloseable", steadied(with_closeable, home))
                  .answer("picked", steadied(picked, home))
                  .answer("foundSelected", steadied(found_selected, home))
                  .answer("versionSelected", steadied(selected, home))
                  .answer("inspected", steadied(inspected, home))
                  .answer("foundNone", steadied(found_none, home))
                  .answer("found", steadied(*found, home))
                  .answer("launched", steadied(launched, home))
                  .answer("stopTarget", steadied(target, home))
                  .answer("stopped", steadied(stopped, home))
                  .answer("closeStatus", steadied(status, home))
                  .error("busy", busy)
                  .error("gameRunning", game_running)
                  .error("recoveryPending", write_game_block_error(pending))
                  .error("unknownVersion", unknown_version)
                  .error("pathTooLong", path_too_long)
                  .error("notPermitted", not_permitted)
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::blocks::game
