// Makes a game folder a managed GTA6 installation the way the program
// leaves one after it has installed the runtime: the installation claims
// its slot at the adjacent place through the program's own claim (the
// slot folder "<game folder>-RIDOD" with its marker, then the binding),
// the slot holds the stand-in's runtime build and the game's settings file, and
// the managed engine's ledger, written by the engine's own writer, holds
// the runtime installed in full on the track "gta6", scoped by the game
// folder and named below the slot folder. Used by `scripts/run
// --local-services` so the offline home has a configurable game whose
// registration the program reads as sound.
//
//   plant_managed_install <local data folder> <game folder> [runtime program]
//
// The runtime's "bin/vantle.exe" holds the stand-in's runtime bytes, or a
// given program's (which its owner may run), the build the stand-in then
// publishes around the same program.
//
// Prints the slot folder.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <system_error>

#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/managed_records.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "games/slots/gta6_slots.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/gta6_mod_library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace managed = ridod::managed;

// The runtime's folder below the slot and its executable, as the engine
// names them for a layout run from the slot folder.
constexpr std::string_view runtime_folder = "Vantle";
constexpr std::string_view runtime_exe = "Vantle/bin/vantle.exe";

managed::Snapshot runtime_ledger(const std::string& install_id, const fs::path& game_root,
                                 const std::string& runtime_bytes) {
  // The runtime planted is the build the stand-in's release distributes,
  // so the library's mods that need that runtime version find it installed.
  const std::string version(ridod::testing::gta6_runtime_version);
  const managed::Artifact artifact{std::string(ridod::testing::configured_runtime_artifact), version,
                                   std::string(64, 'a')};
  managed::Snapshot ledger;
  ledger.schema = 1;
  ledger.scope = managed::InstallScope{"gta6", install_id, game_root.string()};
  ledger.last_operation = "op-install";
  ledger.full_by_track.emplace("gta6", managed::FullReceipt{"vantle", artifact});
  ledger.selections.emplace("vantle", managed::Selection{"Vantle", version, true, {}});
  // Every file of the runtime build, as its install records them.
  for (const auto& [path, bytes] : ridod::testing::gta6_runtime_files(runtime_bytes)) {
    managed::FileReceipt file;
    file.path = std::string(runtime_folder) + "/" + path;
    file.owner = "vantle";
    file.version = version;
    file.artifact = artifact;
    file.track = "gta6";
    file.written = managed::FileStamp{bytes.size(), ridod::crypto::sha256_hex(bytes)};
    ledger.files.emplace(managed::path_key(file.path), std::move(file));
  }
  return ledger;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: plant_managed_install <local data folder> <game folder> [runtime program]\n";
    return 2;
  }
  std::string runtime_bytes(ridod::testing::configured_runtime_bytes);
  if (argc == 4) {
    std::ifstream program(argv[3], std::ios::binary);
    runtime_bytes.assign(std::istreambuf_iterator<char>(program), std::istreambuf_iterator<char>());
    if (!program.good() && !program.eof()) {
      std::cerr << "plant_managed_install: cannot read " << argv[3] << "\n";
      return 1;
    }
  }
  std::error_code error;
  const fs::path game_root = fs::canonical(argv[2], error);
  if (error || !fs::is_directory(game_root)) {
    std::cerr << "plant_managed_install: no game folder at " << argv[2] << "\n";
    return 1;
  }
  const fs::path data_folder = fs::absolute(argv[1]);
  fs::create_directories(data_folder, error);
  if (error) {
    std::cerr << "plant_managed_install: cannot make " << data_folder << ": " << error.message() << "\n";
    return 1;
  }
  const std::string install_id = ridod::games::installation_identifier("gta6", "pc", game_root.string());
  // The program's own folders: its local data folder and, above it, the
  // LocalAppData its fallback slots go below; the build kind is the one
  // the program names its slots by.
  const auto context =
      ridod::games::build_slot_context(data_folder, data_folder.parent_path(), game_root, install_id,
                                       ridod::games::slot_build_of(ridod::fs::app_identifier));
  if (!context) {
    std::cerr << "plant_managed_install: no slot for " << game_root << "\n";
    return 1;
  }
  if (auto claimed = ridod::games::claim_gta6_slot_folder(*context, context->adjacent); !claimed) {
    std::cerr << "plant_managed_install: the slot was not claimed: " << claimed.error().message() << "\n";
    return 1;
  }
  const fs::path slot = context->adjacent.slot_folder();
  for (const auto& [path, bytes] : ridod::testing::gta6_runtime_files(runtime_bytes)) {
    ridod::testing::write_bytes(slot / runtime_folder / path, bytes);
  }
  if (argc == 4) fs::permissions(slot / runtime_exe, fs::perms::owner_exec, fs::perm_options::add);
  ridod::testing::write_bytes(slot / runtime_folder / "data/7952987A/settings.ini",
                              "; written by the game\r\n[Graphics]\r\nfps = 60\r\n[Display]\r\nvsync = true\r\n");

  const managed::Layout layout{slot.string(),
                               managed::Gta6Adapter{"vantle", std::string(runtime_folder), "gta6", std::nullopt,
                                                    "7952987A"},
                               {}};
  const fs::path install_dir = managed::managed_install_folder(data_folder, layout, install_id);
  fs::create_directories(install_dir, error);
  if (error) {
    std::cerr << "plant_managed_install: cannot make " << install_dir << ": " << error.message() << "\n";
    return 1;
  }
  // The engine marks the folder before its first ledger, as a transaction does.
  ridod::testing::write_bytes(install_dir / "initialized", "1");
  if (auto written = managed::write_managed_snapshot(install_dir / "ledger.json", runtime_ledger(install_id, game_root, runtime_bytes));
      !written) {
    std::cerr << "plant_managed_install: the ledger was not written\n";
    return 1;
  }
  std::cout << slot.string() << "\n";
  return 0;
}
