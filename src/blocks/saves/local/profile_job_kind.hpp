// What a GTA6 profile job does, as its plan records it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "saves/store/save_tree.hpp"

namespace ridod::blocks::saves_local {

enum class ProfileJobKind : std::uint8_t { library, exit_experience, profile_create, profile_switch, trainer_sandbox };

// A curated save of the save library, unpacked and checked by the preview.
struct ProfileLibrarySave {
  std::string artifact_id;
  std::string title;                 // the new profile's label
  std::filesystem::path prepared;    // holds "data/7952987A"
  saves::RootTreeMap trees;          // of the unpacked set
};

struct ProfileJob {
  ProfileJobKind kind = ProfileJobKind::profile_switch;
  std::string target_scope;  // profile_switch
  std::string label;         // profile_create
  std::string operation_id;  // 32 lowercase hexadecimal characters
  std::optional<ProfileLibrarySave> library;  // library
};

}  // namespace ridod::blocks::saves_local
