// What the VevidovORO local saves tests start from: a fixture Steam in a
// Wine prefix, the game's folder with its program, and a page save service
// whose root is the one resolved for installation "inst1" there, with the
// folder dialog and the confirmations steered by the test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/path_helpers.hpp"
#include "local_saves_fixture.hpp"
#include "platform/registry.hpp"
#include "saves/steam/steam_players.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {

// The hooks set in the constructor capture this object's address, so it has to stay where it was
// built; helpers take it by reference.
struct PbzHost {
  ridod::testing::TempDir dir;
  std::filesystem::path local = dir / "local";
  std::filesystem::path game = dir / "games" / "VevidovORO";
  std::filesystem::path steam = dir / "prefix" / "drive_c" / "Steam";
  // Shared with the service through steam_machine, so registry text a test adds later is seen by
  // the next call.
  std::shared_ptr<discovery::DiscoveryMachine> machine = std::make_shared<discovery::DiscoveryMachine>();
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;
  // No value stands for a dialog the player cancelled; a path, even an empty one, is an answer
  // that gets checked.
  std::optional<std::filesystem::path> picked;
  std::vector<FolderPickRequest> pick_requests;
  bool confirm = true;

  PbzHost() {
    std::filesystem::create_directories(local);
    std::filesystem::create_directories(steam / "config");
    ridod::testing::write_bytes(game / "PBZ.exe", "MZ");
    machine->wine_prefix = dir / "prefix";
    // Names no active Steam user. With player folders 5 and 6 the owner is then unknown, with
    // folder 5 alone it is player 5; a test that needs a certain owner adds "ActiveUser" itself.
    machine->registry.add_hive_text(platform::RegistryRoot::current_user,
                                    "[Software\\\\Valve\\\\Steam] 1\n\"SteamPath\"=\"c:\\\\steam\"\n");
    service = open_page_save_service(local, "pbz", permit);
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<SaveRoot, TaskError> {
      if (scope.install != std::optional<std::string>("inst1")) return fail(TaskError::not_installed);
      // Resolved again on each call, so a change of Steam's user or of the player folders takes
      // effect without a new service.
      return resolve_pbz_save_root(*machine, local, "inst1", game);
    };
    service->neighbours.steam_machine = [this] { return machine; };
    service->neighbours.tool_time_limit = std::chrono::seconds(60);
    service->neighbours.confirm = [this](const ConfirmRequest&) { return confirm; };
    service->neighbours.pick_folder = [this](const FolderPickRequest& request) {
      // Recorded before answering, so a cancelled dialog leaves its request to look at too.
      pick_requests.push_back(request);
      return picked;
    };
  }
  std::filesystem::path player(std::uint32_t account) const { return saves::pbz_player_folder(game, account); }

  // Puts installId into every request, so tests build save.restore themselves, as it names only
  // its plan. Empty args add no comma: save.read becomes
  // {"name":"save.read","args":{"installId":"inst1"}}.
  Result<json::Value, TaskError> call(const std::string& name, const std::string& args) {
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
    auto request = json::from_text<json::Value>(R"({"name":")" + name + R"(","args":{"installId":"inst1")" +
                                                (args.empty() ? "" : "," + args) + "}}");
    EXPECT_TRUE(request) << args;
    return handle_local_save_call(service, page, *request);
  }
  // A refusal is noted as a failure but does not stop the test; the caller then gets a null value,
  // not an object.
  json::Value ok(const std::string& name, const std::string& args = "") {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : payload::task_error_word(answer.error()));
    return answer ? std::move(*answer) : json::Value();
  }
  // An unexpected success returns failed, so a comparison with any other code fails as well.
  TaskError refused(const std::string& name, const std::string& args = "") {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " " << args;
    return answer ? TaskError::failed : answer.error();
  }
};

}  // namespace ridod::blocks::saves_local
