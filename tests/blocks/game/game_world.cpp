/*
 * Builds a preview app, its game services and a mounted page around a temporary folder, and sends
 * game requests through run_game_block_call as that page would. The constructor fills in the app
 * and the services first and mounts the page last. Each call then shares the same app, slot,
 * services and fixed time, so state left in the slot by one request is there for the next. Games
 * started on the way are terminated by end_games, at the latest in the destructor.
 */
#include "game_world.hpp"

#include <chrono>
#include <fstream>

#include "blocks/game/builtin_description.hpp"
#include "blocks/permit/permit.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::game::testing_game {

GameWorld::GameWorld(std::string game_key, std::string mode)
    : now(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {
  app->preview = make_preview(preview_app_identifier, dir.path(), now, false);
  app->preview_template_sha256 = [] { return std::string(64, 'e'); };
  app->bundled_gta6_game_description = builtin_gta6_game_description;
  app->sessions = std::make_shared<SignInState>();
  // The mode is written as the whole content of the permit file, ahead of the mount below, which
  // reads the page's permit.
  ridod::testing::write_bytes(app->preview->permit_file, mode);
  services->find_installs = [found = found](const GameDescription&) { return *found; };
  // The real process list, narrowed to programs under this world's home so
  // that tests running side by side never see each other's games.
  services->snapshot_processes = [home = dir.path().string()]() {
    auto all = platform::snapshot_running_processes();
    if (!all) return all;
    // A process without a known image path is dropped too, since it cannot be shown to belong to
    // this world.
    std::erase_if(*all, [&](const platform::RunningProcess& process) {
      return !process.image || !process.image->string().starts_with(home);
    });
    return all;
  };
  services->windows = windows;
  services->ports = launch::desktop_launch_ports();
  services->coordinator = std::make_shared<async::NamedLockTable>();
  slot.preview_identity = "preview-test";
  mount(std::move(game_key), generation);
}

// The body runs before the members are destroyed, so the games are told to end while the temporary
// folder still exists.
GameWorld::~GameWorld() { end_games(); }

void GameWorld::end_games() {
  // Without a host there are no sessions to end.
  if (!slot.host) return;
  slot.host->with_working([](GameWorking& working) {
    for (auto& [key, session] : working.game.sessions.managed) (void)session.process.terminate();
    return 0;
  });
}

// Replaces the mounted page but leaves the generation member alone, so after mounting at another
// generation call() still sends the old one.
void GameWorld::mount(std::string game_key, std::uint32_t at_generation) {
  BlockMount page;
  page.game_key = std::move(game_key);
  page.generation = at_generation;
  const auto result = read_preview_block_permit(*app, page.game_key, false, now);
  // Without a permit the page is still mounted, with release_id left at its default.
  if (const auto* permit = std::get_if<BlockPermit>(&result)) {
    page.release_id = block_release_id(*permit, {}, permit_interface_version(result, &page));
  }
  auto locked = app->preview->mount.lock();
  **locked = std::move(page);
}

// The same 64 letters as preview_template_sha256 returns in the constructor; change both together.
std::string GameWorld::page_digest() const { return std::string(64, 'e'); }

std::filesystem::path GameWorld::stand_in_folder(const std::string& name, const std::string& id) {
  const auto folder = dir.path() / "games" / name;
  ridod::testing::write_bytes(folder / ("ridod-dulmer-" + id + ".marker"), "marker");
  launch::fixture::install_stub(folder, "ridod-dulmer-stub.exe");
  // A GTA6 installation's own game program, which a managed start hands
  // to the runtime.
  ridod::testing::write_bytes(folder / "game_scarlett_master.exe", "game");
  // canonical needs an existing path, so it comes after the writes. It resolves links, as the
  // /proc exe links compared in environment_of_running are resolved.
  return std::filesystem::canonical(folder);
}

Result<json::Value, GameBlockError> GameWorld::call(const json::Value& request, const json::Value& settings) {
  return call_as(generation, page_digest(), request, settings);
}

Result<json::Value, GameBlockError> GameWorld::call_as(std::uint32_t at_generation, const std::string& digest,
                                                       const json::Value& request, const json::Value& settings) {
  return run_game_block_call(*app, slot, services, at_generation, digest, settings, request, now);
}

json::Value request_of(std::string name, json::Value args) {
  return json::Object{{"name", std::move(name)}, {"args", std::move(args)}};
}

// A version without a directory gives selectedVersionId but no current; a directory without a
// version gives current with a null versionId.
json::Value settings_with(std::optional<std::string> directory, std::optional<std::string> version_id,
                          json::Object remembered) {
  json::Object settings;
  if (directory) {
    settings.insert_or_assign("current",
                              json::Object{{"directory", *directory},
                                           {"versionId", version_id ? json::Value(*version_id) : json::Value()}});
  }
  if (version_id) settings.insert_or_assign("selectedVersionId", *version_id);
  settings.insert_or_assign("remembered", std::move(remembered));
  return settings;
}

std::map<std::string, std::string> environment_of_running(const std::filesystem::path& exe) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries that are not processes, or whose link cannot be read, set ec and are skipped.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string item;
    // Entries in environ end in a zero byte. Splitting at the first equals sign keeps later ones
    // in the value: A=b=c gives A and b=c.
    while (std::getline(in, item, '\0')) {
      const auto eq = item.find('=');
      if (eq != std::string::npos) found.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
    }
    return found;
  }
  return found;
}

GameCallContext gta6_page_context_with_game_grant() {
  block_manifest::Release permit;
  permit.permission_groups = {"game"};
  GameCallContext context;
  context.permit = permit;
  context.game_key = "gta6";
  context.scope = "preview-test:7:1:release";
  context.epoch = "0";
  context.reread_permit = [permit] { return std::vector<block_manifest::Release>{permit}; };
  return context;
}

}  // namespace ridod::blocks::game::testing_game
