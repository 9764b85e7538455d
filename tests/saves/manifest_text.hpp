// A slot folder's manifest as the game writes it: each entry its length as
// four little-endian bytes, then its bytes; and a whole GTA6 slot laid out
// the way the program's own generation writer leaves one, for tests that
// need slots the slot reader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "saves/store/save_names.hpp"

namespace ridod::saves {

inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string entry(const std::string& text) { return le32(static_cast<std::uint32_t>(text.size())) + text; }

// The files of one slot, relative to the folder that holds it: the folder
// named after `key`, generation "v<generation>" with the blobs "0", "1",
// ..., the count "blobs" (4 bytes, little-endian) and the manifest (key,
// label, one name per blob).
inline std::vector<std::pair<std::string, std::string>> gta6_slot_files(const std::string& key,
                                                                        const std::string& label,
                                                                        const std::vector<std::string>& blobs,
                                                                        std::uint64_t generation = 1) {
  const std::string version = encode_slot_folder_name(key) + "/v" + std::to_string(generation) + "/";
  std::vector<std::pair<std::string, std::string>> files;
  std::string manifest = entry(key) + entry(label);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    files.emplace_back(version + std::to_string(i), blobs[i]);
    manifest += entry("b" + std::to_string(i));
  }
  files.emplace_back(version + "blobs", le32(static_cast<std::uint32_t>(blobs.size())));
  files.emplace_back(version + "manifest", std::move(manifest));
  return files;
}

// Writes that slot below `parent`; answers the slot folder.
inline std::filesystem::path write_gta6_slot(const std::filesystem::path& parent, const std::string& key,
                                             const std::string& label = "slot",
                                             const std::vector<std::string>& blobs = {"save data"},
                                             std::uint64_t generation = 1) {
  for (const auto& [name, bytes] : gta6_slot_files(key, label, blobs, generation)) {
    const std::filesystem::path path = parent / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  return parent / encode_slot_folder_name(key);
}

}  // namespace ridod::saves
