#include "full_home/page_game_home.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "blocks/game/installations.hpp"
#include "core/crypto/sha256.hpp"
#include "full_home/full_home.hpp"
#include "support/maker_services/documents.hpp"
#include "support/managed_install_records.hpp"

namespace ridod::bench {

namespace stdfs = std::filesystem;

namespace {


std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Steam's list of libraries with one more entry: a list Steam wrote ends in
// the closing brace of its outer object, and its entries are numbered from
// 0 in the order they came.
std::string with_library(const std::string& folders, const stdfs::path& library) {
  std::size_t entries = 0;
  for (auto at = folders.find("\"path\""); at != std::string::npos; at = folders.find("\"path\"", at + 1)) ++entries;
  const std::string entry =
      "\t\"" + std::to_string(entries) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() + "\"\n\t}\n";
  const auto close = folders.rfind('}');
  if (close == std::string::npos) return "\"libraryfolders\"\n{\n" + entry + "}\n";
  return folders.substr(0, close) + entry + folders.substr(close);
}

}  // namespace

PageGame make_page_game(const stdfs::path& library, std::string_view executable) {
  PageGame game;
  game.library = library;
  const auto apps = library / "steamapps";
  const std::string app_id = testing::page_game_steam_app_id("gta6");
  const auto folder = apps / "common" / "Page Game";
  if (!write_fixture_text(apps / ("appmanifest_" + app_id + ".acf"),
                  "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"installdir\"\t\t\"Page Game\"\n}\n") ||
      !write_fixture_text(folder / std::string(executable), "game")) {
    return game;
  }
  const auto canonical = blocks::game::canonicalize_game_directory(folder.string());
  if (!canonical) return game;
  game.game_folder = *canonical;
  game.slot_folder = game.game_folder.parent_path() / "Page Game-RIDOD";
  const std::string install_id = blocks::game::installation_identifier("gta6", "pc", game.game_folder.string());
  const auto vantle = game.slot_folder / "Vantle";
  const auto data = vantle / "data" / "7952987A";
  if (!write_fixture_text(vantle / "bin" / "vantle.exe", testing::configured_runtime_bytes) ||
      !write_fixture_text(game.slot_folder / ".ridod-gta6-slot.json",
                  R"({"schema":1,"install_id":")" + install_id + R"(","test":false})") ||
      !write_fixture_text(data / "saves" / "slot.sav", "a player's save") ||
      !write_fixture_text(data / "storage" / "profile.bin", "a player's profile")) {
    return game;
  }
  game.install_id = install_id;
  return game;
}

std::string add_page_game(const PageGame& game, const stdfs::path& home, const stdfs::path& local_data) {
  const auto list = home / ".local" / "share" / "Steam" / "steamapps" / "libraryfolders.vdf";
  const std::string folders = stdfs::exists(list) ? read_text(list) : std::string();
  if (!write_fixture_text(list, with_library(folders, game.library))) return "the Steam library list";
  testing::PlantedManagedInstall planted;
  planted.install_id = game.install_id;
  planted.game_root = game.game_folder;
  planted.slot_directory = game.slot_folder;
  planted.runtime_artifact_id = std::string(testing::configured_runtime_artifact);
  planted.runtime_sha256 = crypto::sha256_hex(testing::configured_runtime_bytes);
  testing::plant_managed_install(local_data, planted);
  if (!stdfs::exists(testing::planted_ledger_path(local_data, planted))) return "the managed install's records";
  return {};
}

}  // namespace ridod::bench
