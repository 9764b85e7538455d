// A game page's world for the game block host: a preview-build block app
// with the page mounted under a synthetic permit, game folders made of
// real files in a temporary home (marker files and the stub game copied
// under the version's executable name), a discovery that reports exactly
// the folders a test lays out, and the real process list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "blocks/game/game_host.hpp"
#include "commands/launch/launch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::game::testing_game {

struct GameWorld {
  // `mode`: the preview permit file's word ("fresh", "expired", ...).
  explicit GameWorld(std::string game_key = "gta6", std::string mode = "fresh");
  ~GameWorld();

  ridod::testing::TempDir dir;
  std::shared_ptr<BlockApp> app = std::make_shared<BlockApp>();
  Instant now;
  std::uint32_t generation = 7;
  std::shared_ptr<std::vector<FoundInstall>> found = std::make_shared<std::vector<FoundInstall>>();
  std::shared_ptr<launch::fixture::FakeWindows> windows = std::make_shared<launch::fixture::FakeWindows>();
  std::shared_ptr<GameHostServices> services = std::make_shared<GameHostServices>();
  GameHostSlot slot;

  // Mounts the game's page under `generation` (replacing any mount).
  void mount(std::string game_key, std::uint32_t at_generation);
  std::string page_digest() const;

  // A folder of the built-in stand-in version ("a" or "b"): its marker and
  // the stub game under "ridod-dulmer-stub.exe", and the GTA6 game's own
  // program "game_scarlett_master.exe" a managed start hands over.
  std::filesystem::path stand_in_folder(const std::string& name, const std::string& id);

  Result<json::Value, GameBlockError> call(const json::Value& request, const json::Value& settings = json::Object{});
  Result<json::Value, GameBlockError> call_as(std::uint32_t at_generation, const std::string& digest,
                                              const json::Value& request, const json::Value& settings);

  // Ends every game process the world's hosts started.
  void end_games();
};

json::Value request_of(std::string name, json::Value args = json::Object{});
// The settings of a page: current {directory, versionId?} with that version
// selected, and remembered.
json::Value settings_with(std::optional<std::string> directory, std::optional<std::string> version_id = std::nullopt,
                          json::Object remembered = {});

// The environment of the running process started from `exe`, read from
// the process itself; empty when none runs.
std::map<std::string, std::string> environment_of_running(const std::filesystem::path& exe);

// The call context of a GTA6 page holding the "game" grant, mounted in the
// preview scope the game world's tests use.
GameCallContext gta6_page_context_with_game_grant();

}  // namespace ridod::blocks::game::testing_game

namespace ridod::launch {
inline void PrintTo(const GameBlockError& error, std::ostream* out) {
  *out << static_cast<int>(error.code) << " \"" << error.message << "\"";
}
}  // namespace ridod::launch
