// A managed GTA6 slot as a launch test plants it: the files the runtime's
// package installs beside its program, and the channel record the engine
// writes for a runtime it installed.
#pragma once

#include <filesystem>

#include "commands/launch/launch_options.hpp"
#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::game::testing_game {

// The slot's runtime with the files its package installs beside the
// program: the D3D12 core and the DLSS libraries.
inline void add_runtime_components(const std::filesystem::path& slot) {
  ridod::testing::write_bytes(slot / "Vantle" / "bin" / "D3D12" / "D3D12Core.dll", "core");
  ridod::testing::write_bytes(slot / "Vantle" / "bin" / "DLSS" / "nvngx_dlss.dll", "dlss");
  ridod::testing::write_bytes(slot / "Vantle" / "bin" / "DLSS" / "nvngx_dlssg.dll", "dlssg");
}

// The runtime channel the engine records for a runtime it installed: its
// track, the package and the digest its program was written with.
inline launch::ChannelRecord recorded_channel_of(const std::filesystem::path& runtime_program) {
  return launch::ChannelRecord{"gta6", false, "1.4.0", "vantle-runtime-1.4.0", crypto::sha256_hex("package"),
                               crypto::sha256_hex(ridod::testing::read_bytes(runtime_program))};
}

}  // namespace ridod::blocks::game::testing_game
