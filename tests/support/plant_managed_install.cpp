// Makes a game folder a managed GTA6 installation, as the end-to-end runs
// do: the slot folder beside it holds the stand-in's runtime and the
// game's settings file, and the managed engine's records of the
// installation go below the program's local data folder. Used by
// `scripts/run --local-services` so the offline home has a configurable
// game.
//
//   plant_managed_install <local data folder> <game folder>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/crypto/sha256.hpp"
#include "games/slots/gta6_slots.hpp"
#include "support/maker_services/documents.hpp"
#include "support/managed_install_records.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: plant_managed_install <local data folder> <game folder>\n";
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path game_root = fs::canonical(argv[2], error);
  if (error || !fs::is_directory(game_root)) {
    std::cerr << "plant_managed_install: no game folder at " << argv[2] << "\n";
    return 1;
  }
  ridod::testing::PlantedManagedInstall planted;
  planted.game_root = game_root;
  planted.layout_root = game_root.parent_path();
  planted.slot_directory = planted.layout_root / "GTA6-RIDOD";
  planted.runtime_artifact_id = std::string(ridod::testing::configured_runtime_artifact);
  planted.runtime_sha256 = ridod::crypto::sha256_hex(ridod::testing::configured_runtime_bytes);
  planted.install_id = ridod::games::installation_identifier("gta6", "pc", game_root.string());
  ridod::testing::write_bytes(planted.slot_directory / "Vantle/bin/vantle.exe",
                              ridod::testing::configured_runtime_bytes);
  ridod::testing::write_bytes(planted.slot_directory / "Vantle/data/7952987A/settings.ini",
                              "; written by the game\r\n[Graphics]\r\nfps = 60\r\n[Display]\r\nvsync = true\r\n");
  ridod::testing::plant_managed_install(argv[1], planted);
  std::cout << planted.install_id << "\n";
  return 0;
}
