// The frame around prepare and apply: the process-wide registry of
// prepared plans, the rule that one installation is worked on by one
// operation at a time, the lifetime of a plan, and the apply entry the
// language-package commands call.
//
// What this unit promises:
// - A second operation on the same installation fails at once ("汉化操作
//   进行中: installation"); it never waits. Installations are keyed by their
//   canonical folder: "/" as "\", no trailing "\", fully lowercased.
// - At most 8 plans live at once, each for 600 seconds from its prepare;
//   a plan is found only by its identifier, for the installation and the
//   game edition it was prepared for, and is consumed by the take that
//   reaches its lifetime or confirmation check, whatever follows.
// - Locks are taken in one order: the game-file lock, the busy set (held
//   for one insert or remove), the plan map (held for a whole prepare).
// - Staging folders never pile up: a failed prepare removes the folder it
//   staged, a plan that leaves the registry (expired, consumed, applied)
//   takes its folder with it, and the first prepare of a run empties the
//   plans folder of what an earlier run left there.
// - Nothing of the game folder changes before apply.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/localization_status.hpp"

namespace ridod::poe_localization {

inline constexpr std::size_t plan_registry_capacity = 8;

std::string installation_key(const std::filesystem::path& path);

struct ActiveInstallations {
  std::mutex mutex;
  std::set<std::string> keys;
};

// Holds one installation; releases it when it ends by any path.
class OperationGuard {
public:
  OperationGuard(std::string key, std::shared_ptr<ActiveInstallations> active)
      : key_(std::move(key)), active_(std::move(active)) {}
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

private:
  std::string key_;
  std::shared_ptr<ActiveInstallations> active_;
};

struct LocalizationPlanView {
  std::string plan_id;
  Language language = Language::zh_tw;
  std::string version;
  std::uint64_t expires_at = 0;
  std::string source_index_sha256;
  std::vector<Payload> targets;
  std::vector<Payload> physical_files;
  bool restores_current = false;
  bool requires_irreversible_confirmation = false;
  std::vector<LocalizationWarning> confirmation_reasons;
  std::vector<SkippedFile> skipped_files;
  std::optional<Poe2PlanSummary> poe2_summary;
};

using PlanNonce = std::array<std::uint8_t, 32>;

struct PrepareCall {
  std::filesystem::path root;
  Language language = Language::zh_tw;
  std::optional<std::string> previous_version;
  PlanNonce nonce{};
  std::uint64_t now = 0;
  std::filesystem::path plans_dir;
};

struct ApplyCall {
  std::filesystem::path root;
  std::string plan_id;
  bool confirmed = false;
  std::uint64_t now = 0;
  std::string verified_at;
};

enum class PlanEdition { poe1, poe2 };

class LocalizationRegistry {
public:
  LocalizationRegistry() : active_(std::make_shared<ActiveInstallations>()) {}

  // The one registry of the process, created empty on first use.
  static LocalizationRegistry& process_wide();

  LocResult<OperationGuard> begin_localization_operation(const std::filesystem::path& root);

  LocResult<LocalizationPlanView> prepare_and_register_plan(const PrepareCall& call, const LocalizationLedger& ledger,
                                                            const std::vector<CachedPackage>& packages,
                                                            const PreCheck& check, const poe_bundle::ChunkCodec& codec,
                                                            const ProgressSink& progress);

  // The second game's prepare under the same rules; `prepare` builds the
  // plan for the identifier it is given.
  using Poe2Prepare = std::function<LocResult<LocalizationPlan>(const std::string& plan_id)>;
  LocResult<LocalizationPlanView> register_poe2_plan(const PrepareCall& call, const PreCheck& check,
                                                     const Poe2Prepare& prepare, const ProgressSink& progress);

  LocResult<LocalizationPlan> take_prepared_localization_plan(const std::filesystem::path& canonical_root,
                                                              const std::string& plan_id, bool confirmed,
                                                              std::uint64_t now, PlanEdition edition);

  LocResult<LocalizationStatusView> apply_prepared_localization_plan(const ApplyCall& call, LocalizationLedger& ledger,
                                                                     const std::vector<PackageMetadata>& packages,
                                                                     const PreCheck& check,
                                                                     const ProgressSink& progress);

  std::size_t plan_count();

private:
  using PrepareBody = std::function<LocResult<LocalizationPlan>(const std::string& plan_id)>;
  LocResult<LocalizationPlanView> register_prepared_plan(const PrepareCall& call, const PreCheck& check,
                                                         const PrepareBody& prepare, const ProgressSink& progress);
  void empty_plans_folder_once(const std::filesystem::path& plans_dir);

  std::shared_ptr<ActiveInstallations> active_;
  std::mutex plans_mutex_;
  std::map<std::string, LocalizationPlan> plans_;
  bool plans_folder_emptied_ = false;
};

// What the apply entry needs of the program around it: where the ledger
// lives, the cached Path of Exile 1 packages, the running-game check and
// the progress event of the calling command.
struct ApplyEnvironment {
  std::filesystem::path ledger_path;
  std::function<LocResult<std::vector<PackageMetadata>>()> list_packages;
  PreCheck check;
  ProgressSink progress;
};

// The blocking body of the apply and rollback commands.
LocResult<LocalizationStatusView> run_poe_localization_apply(LocalizationRegistry& registry,
                                                             const ApplyEnvironment& environment,
                                                             const std::filesystem::path& root,
                                                             const std::string& plan_id, bool confirmed);

std::string plan_id_of(const PlanNonce& nonce);

}  // namespace ridod::poe_localization
