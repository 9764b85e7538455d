// What a GTA6 profile job does, as its plan records it.
#pragma once

#include <cstdint>
#include <string>

namespace ridod::blocks::saves_local {

enum class ProfileJobKind : std::uint8_t { library, exit_experience, profile_create, profile_switch, trainer_sandbox };

struct ProfileJob {
  ProfileJobKind kind = ProfileJobKind::profile_switch;
  std::string target_scope;  // profile_switch
  std::string label;         // profile_create
  std::string operation_id;  // 32 lowercase hexadecimal characters
};

}  // namespace ridod::blocks::saves_local
