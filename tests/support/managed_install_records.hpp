// The records a managed GTA6 installation leaves in the local data folder,
// written by hand in their canonical form for tests that need one on disk:
// the slot binding and the install ledger in its checked envelope. The
// texts are spelt out here, independently of the program's reader, so a
// reader that drifted from the form would fail on them.
//
// Consumers link ridod_crypto and ridod_json.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>

#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing {

struct PlantedManagedInstall {
  std::string install_id;                // 12 to 128 hexadecimal characters
  std::filesystem::path game_root;       // the game folder, the ledger's scope
  std::filesystem::path slot_directory;  // the slot folder, holding "Vantle"
  std::string runtime_artifact_id = "vantle-nvidia";
  std::string runtime_sha256;            // what the engine wrote as "Vantle/bin/vantle.exe"
  std::string location = "adjacent";
};

inline std::string quoted_json(const std::string& text) { return json::to_text(json::Value(text)); }

inline std::string managed_binding_text(const PlantedManagedInstall& p) {
  return R"({"location":)" + quoted_json(p.location) + R"(,"gameRoot":)" + quoted_json(p.game_root.string()) +
         R"(,"slotDirectory":)" + quoted_json(p.slot_directory.string()) + "}";
}

// The ledger's payload, as the engine writes it for an installation it
// runs from its bound slot: scoped by the game folder, the runtime
// installed in full on the track "gta6", and its executable among the
// files placed, named relative to the slot folder.
inline std::string managed_ledger_payload_text(const PlantedManagedInstall& p) {
  const std::string exe = "Vantle/bin/vantle.exe";
  std::string key = exe;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string artifact = R"({"artifactId":)" + quoted_json(p.runtime_artifact_id) +
                               R"(,"version":"1.0.0","sha256":")" + std::string(64, 'a') + R"("})";
  return R"({"schema":1,"scope":{"game":"gta6","installId":)" + quoted_json(p.install_id) + R"(,"root":)" +
         quoted_json(p.game_root.string()) + R"(},"lastOperation":"op-install",)" +
         R"("fullByTrack":{"gta6":{"itemId":"vantle","artifact":)" + artifact + "}}," +
         R"("selections":{"vantle":{"displayName":"Vantle","version":"1.0.0","explicit":true,"references":[]}},)" +
         R"("files":{)" + quoted_json(key) + R"(:{"path":)" + quoted_json(exe) +
         R"(,"owner":"vantle","version":"1.0.0","artifact":)" + artifact +
         R"(,"track":"gta6","original":null,"written":{"size":22,"sha256":")" + p.runtime_sha256 + R"("}}}})";
}

inline std::string checked_envelope_text(const std::string& payload) {
  return R"({"payload":)" + payload + R"(,"checksum":")" + crypto::sha256_hex(payload) + R"("})";
}

inline std::filesystem::path planted_binding_path(const std::filesystem::path& data_folder,
                                                  const PlantedManagedInstall& p) {
  return data_folder / "managed-slot-bindings" / (p.install_id + ".json");
}
inline std::filesystem::path planted_ledger_path(const std::filesystem::path& data_folder,
                                                 const PlantedManagedInstall& p) {
  return data_folder / "managed-installs" / "gta6" / crypto::sha256_hex(p.install_id) / "ledger.json";
}

// Both records below the data folder.
inline void plant_managed_install(const std::filesystem::path& data_folder, const PlantedManagedInstall& p) {
  write_bytes(planted_binding_path(data_folder, p), managed_binding_text(p));
  write_bytes(planted_ledger_path(data_folder, p), checked_envelope_text(managed_ledger_payload_text(p)));
}

}  // namespace ridod::testing
