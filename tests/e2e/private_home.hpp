// The environment every start of the real program under test gets: the
// end-to-end runs and the benchmarks that start the program (its start,
// its start in a full home) start it the same way, so what one measures
// and the other checks is the same program in the same surroundings.
//
// Whoever includes it defines RIDOD_E2E_SHADER_CACHE, the folder of the
// build tree where the runs keep Mesa's compiled shaders.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace ridod::e2e {

// The environment of a program in a private home on a private X server,
// with no session bus. Only the compiled shaders of Mesa's software
// renderer are shared between runs (their cache holds nothing of a run's
// own: a shader's key is its source and the renderer's build); each start
// otherwise spent a tenth to a sixth of its processor time compiling them
// again.
inline std::map<std::string, std::string> private_home_environment(const std::filesystem::path& home,
                                                                   const std::string& display) {
  return {{"DISPLAY", display},
          {"MESA_SHADER_CACHE_DIR", RIDOD_E2E_SHADER_CACHE},
          {"HOME", home.string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
          {"NO_AT_BRIDGE", "1"}};
}

}  // namespace ridod::e2e
