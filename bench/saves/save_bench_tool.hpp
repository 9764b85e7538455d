// The save tool a save benchmark runs: the program file opened as the
// program opens its proved tool, and how it is run (a Windows build
// through Wine).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/fs.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace ridod::bench {

struct SaveBenchTool {
  saves::SaveToolHandle handle;
  saves::SaveToolHost host;
};

inline std::optional<SaveBenchTool> open_save_bench_tool(const std::filesystem::path& path) {
  auto file = platform::File::open(path, {});
  if (!file) return std::nullopt;
  SaveBenchTool tool{saves::SaveToolHandle{path, std::move(*file)}, {}};
  auto host = saves::save_tool_host_of(tool.handle);
  if (!host) return std::nullopt;
  tool.host = *host;
  return tool;
}

}  // namespace ridod::bench
