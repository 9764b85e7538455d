// The binding to the Path of Exile localization engine, an outside library
// shipped as "resources/poe/Tollmere.dll" beside the program.
//
// What the unit promises:
// - Every call works on a private working copy: a folder of its own under
//   the engine root ("ridod-poe-chinese" of the program's temporary
//   folder), named by the current time in milliseconds (with "-N" added
//   when another call took that name), holding a copy of the engine. The
//   engine is loaded from that copy by its full path, for exactly one call,
//   and freed right after it, whatever happens.
// - The engine's three functions are called with NUL-terminated UTF-8
//   paths; a path holding a NUL is refused before any call. Result codes
//   become the player's texts by one table (`engine_result`), load
//   failures by another (`engine_load_failure_text`), both pure.
// - The package patch's messages go to the log ("[Tollmere] ...") and the
//   last of them is kept in one slot for the failure text of that call
//   only: the slot is cleared before and taken after each patch, and
//   patches run one at a time (the caller holds the game-file lock).
// - The sweep of the engine root after a call spares the working folders
//   of calls still running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::poe_engine {

enum class EngineOperation : std::uint8_t { apply_traditional_chinese, restore, patch_zip };

// Which failure texts a working copy gives: the install's plain ones, or
// the engine road's, which name the source file.
enum class CopyMessages : std::uint8_t { install, engine_road };

inline constexpr std::string_view engine_file_name = "Tollmere.dll";

// A successful code's meaning (0 for apply and restore, the count of
// replaced files for the patch), or the failure text of the code.
Result<std::int32_t, std::string> engine_result(EngineOperation operation, std::int32_t code,
                                                const std::optional<std::string>& last_message);

// The text of a load failure; `system_code` is what a loader with codes
// reports (none here).
std::string engine_load_failure_text(std::optional<std::uint32_t> system_code, std::string_view loader_text);

// A call's own folder with its copy of the engine; registered as running
// for its lifetime (the sweep spares it) and removed when it ends.
class EngineWorkingCopy {
public:
  EngineWorkingCopy(EngineWorkingCopy&& other) noexcept;
  EngineWorkingCopy& operator=(EngineWorkingCopy&&) = delete;
  EngineWorkingCopy(const EngineWorkingCopy&) = delete;
  EngineWorkingCopy& operator=(const EngineWorkingCopy&) = delete;
  ~EngineWorkingCopy();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  std::filesystem::path engine() const { return folder_ / engine_file_name; }

private:
  friend Result<EngineWorkingCopy, std::string> make_engine_working_copy(const std::filesystem::path&,
                                                                         const std::filesystem::path&,
                                                                         CopyMessages);
  explicit EngineWorkingCopy(std::filesystem::path folder);
  std::filesystem::path folder_;
};

// Makes the working copy under `engine_root` from `resources` (the folder
// holding "poe/Tollmere.dll").
Result<EngineWorkingCopy, std::string> make_engine_working_copy(const std::filesystem::path& engine_root,
                                                                const std::filesystem::path& resources,
                                                                CopyMessages messages);

struct EngineCall {
  EngineOperation operation = EngineOperation::patch_zip;
  std::filesystem::path engine;   // the working copy's engine
  std::filesystem::path target;   // "Content.ggpk" or "Bundles2/_.index.bin"
  std::filesystem::path package;  // the patch only
};

// Loads the engine, calls the operation's function and frees the engine.
// Blocking: run it on the blocking pool.
Result<std::int32_t, std::string> call_engine(const EngineCall& call);

// Removes every entry of the engine root but the working folders of calls
// still running; failures are ignored.
void sweep_engine_root(const std::filesystem::path& engine_root);

// Where the program keeps its resources: "resources" beside the program.
Result<std::filesystem::path, std::string> application_resources_folder();

}  // namespace ridod::poe_engine
