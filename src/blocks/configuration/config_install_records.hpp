// The installation facts of the configuration block, read from the records
// the managed engine leaves in the local data folder. Nothing here writes.
//
// A managed GTA6 installation is known by two records, both named from its
// install id (12 to 128 hexadecimal characters; any other id names no
// record, so a page's text never becomes a path):
//
// - the slot binding "managed-slot-bindings/<install id>.json": the compact
//   object {location, gameRoot, slotDirectory, previousOwner?} (at most
//   128 KiB; the older form, a bare location word, names no folder and so
//   no installation);
// - the install ledger "managed-installs/gta6/<sha256 of the install id>/
//   ledger.json": the checked envelope {payload, checksum} whose checksum is
//   the SHA-256 of the payload's canonical compact text (keys in declared
//   order, maps ascending, fixed omissions), read whole and strictly (at
//   most 16 MiB, unknown and repeated keys refused).
//
// From them: the game folder (the binding's game root, which must still be
// a real folder), the runtime root (the slot folder's "Vantle"), the
// installed runtime artifact (the ledger's full install on the track
// "gta6") and the digest the engine recorded when it wrote the runtime's
// "bin/vantle.exe". The ledger must describe this install id and game and
// be scoped by the binding's game folder, as the engine scopes every
// ledger it writes; its receipts name their files relative to the slot
// folder, where the engine runs a GTA6 installation's layout from, so the
// runtime's is "Vantle/bin/vantle.exe" wherever the slot lies (beside the
// game or in the fallback place). The configuration files live below the
// runtime root, so it is also the install path of the change journal.
//
// The installation's game version is the one whose installation identifier
// (game key, version, game folder) is the page's install id: the id was
// derived from exactly these, so a record planted for another folder or
// version never answers for it.
//
// Every doubt (a record absent, damaged, for another install or root, a
// game folder that is gone) answers that no managed installation exists
// (not_installed), as on a machine where the engine never ran.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/configuration/config_installation.hpp"

namespace ridod::blocks::config {

inline constexpr std::uint64_t slot_binding_cap = 131072;
inline constexpr std::uint64_t managed_ledger_cap = 16777216;
inline constexpr std::string_view runtime_track = "gta6";

// "managed-slot-bindings/<install id>.json" below the data folder; none for
// an install id outside the rule.
std::optional<std::filesystem::path> slot_binding_path(const std::filesystem::path& data_folder,
                                                       std::string_view install_id);
// "managed-installs/gta6/<sha256 of the install id>/ledger.json".
std::filesystem::path managed_ledger_path(const std::filesystem::path& data_folder, std::string_view install_id);

// The managed installation the records describe, or none.
std::optional<ManagedInstallFacts> read_recorded_managed_install(const std::filesystem::path& data_folder,
                                                                 std::string_view install_id);

// The version of the mounted description whose installation identifier for
// the recorded game folder is the install id; not_installed when there is
// none, unavailable without a mounted GTA6 package.
ConfigResult<std::string> recorded_install_version(const std::filesystem::path& data_folder, const BlockApp* app,
                                                   std::string_view install_id);

// The sources of the program: the records above. The data folder of a save
// profile is not part of this program, so the runtime root stands in.
ConfigInstallSources recorded_install_sources(std::filesystem::path data_folder, std::shared_ptr<const BlockApp> app);

}  // namespace ridod::blocks::config
