// Making a game root's managed runtime current, and the repairs that run
// it on their own.
//
// `run_runtime_ensure_operation` decides whether the root needs the
// runtime at all (an installed tool of the game that declares a game mod,
// or community mods recorded there), refuses while it may not touch the
// root (no allow-list, no consent, game running, build not supported),
// downloads the runtime package and its allow-list file into the cache,
// places the runtime and the tools' mods, and publishes each state it
// passes through: at most {waiting, preparing}, {repairing} and the final
// one. A second ensure while one runs answers {waiting, preparing} at
// once, publishing and reporting nothing.
//
// `ensure_runtime_and_report` files an error report for a failure text
// (unless a tool is installing or the program exits) and for a blocked or
// failed result. The report source is "runtime.repair" for the reasons
// "observer", "repair" and "poll" exactly, else "runtime.ensure".
//
// `decide_runtime_repair` is the read-only check before a repair;
// `repair_runtime_before_launch` and `run_runtime_repair_check` act on
// it. A launch goes on whatever they answer. A repair whose community-mod
// operation found the mods' slot taken (`is_mod_operation_busy_answer`:
// the operation's failure status as its debug text, the form the mods'
// operation answers with) did nothing: it publishes no failed state,
// files no report, and the background check is still owed.
//
// The runtime operation permit is one process-wide permit that ensures,
// restores, removals and the deferred cleanup only try to take.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"

namespace ridod::runtime_api {

inline constexpr std::string_view no_runtime_profile_text = "缺少可用的运行库档案";
inline constexpr std::string_view no_gate_profile_text = "缺少运行库白名单档案";
inline constexpr std::string_view runtime_busy_text = "运行库操作尚未完成";
inline constexpr std::string_view runtime_failed_text = "运行库操作失败";
inline constexpr std::string_view repair_check_failed_prefix = "[runtime] repair check failed: ";
inline constexpr std::string_view runtime_package_name = "runtime.zip";

// The one permit; released when dropped.
class RuntimePermit {
public:
  RuntimePermit(RuntimePermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RuntimePermit& operator=(RuntimePermit&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  RuntimePermit(const RuntimePermit&) = delete;
  ~RuntimePermit();
  static std::optional<RuntimePermit> try_take();

private:
  RuntimePermit() : held_(true) {}
  void release() noexcept;
  bool held_;
};

std::string_view report_source_for_reason(std::string_view reason);

Result<content_rules::RuntimeProfile, std::string> find_runtime_package_for_game(const RuntimeServices& services,
                                                                               std::string_view game_key);
// The cached "runtime.zip" (both files complete in the cache folder).
Result<std::filesystem::path, std::string> install_game_runtime_from_manifest(
    const RuntimeServices& services, const content_rules::RuntimeProfile& profile);

// True when community mods live at the root (recorded in the mods state, or
// an unfinished transaction of the root).
Result<bool, std::string> community_mods_present_at_root(const std::filesystem::path& data_folder,
                                                         std::string_view game_key, std::string_view root);

Result<RuntimeStatus, std::string> run_runtime_ensure_operation(const RuntimeServices& services,
                                                                std::string_view game_key, std::string_view root);
Result<RuntimeStatus, std::string> ensure_runtime_and_report(const RuntimeServices& services,
                                                             std::string_view game_key, std::string_view root,
                                                             std::string_view reason);

struct RepairNotNeeded {};
struct RepairProceed {};
struct RepairStatus {
  RuntimeStatus status;
};
struct RepairError {
  std::string text;
};
using RuntimeRepairDecision = std::variant<RepairNotNeeded, RepairProceed, RepairStatus, RepairError>;

RuntimeRepairDecision decide_runtime_repair(const RuntimeServices& services, std::string_view game_key,
                                            std::string_view root);

// True for the failure a root's community-mod operation answers when the
// mods' operation slot is taken.
bool is_mod_operation_busy_answer(std::string_view failure);

Result<void, std::string> repair_runtime_before_launch(const RuntimeServices& services, std::string_view game_key,
                                                       std::string_view root, std::string_view reason);
// What became of a background check.
enum class RepairCheckOutcome : std::uint8_t {
  ran,
  // Another operation held the root, or a community-mod operation held the
  // mods' slot: nothing was checked or changed, the check is still owed.
  met_another_operation,
};
// The background check's body: a failure is published and logged.
RepairCheckOutcome run_runtime_repair_check(const RuntimeServices& services, std::string_view game_key,
                                            std::string_view root, std::string_view reason);

}  // namespace ridod::runtime_api
