// One community-mod operation on one game root, from the request to the
// status reply: the operation slot, planning with its gates, the package
// step, the transaction, the failure history and the event that the game's
// files may have changed; and the status of a root.
//
// What this unit promises:
// - One operation runs in the process at a time; waiters are served in
//   arrival order. While it runs, "@game-runtime" is registered as an
//   installation in progress with the external tools, so tool installs and
//   the program's exit are refused meanwhile.
// - Planning changes nothing; refusals are plain reason words, Chinese
//   texts or blocker texts {"reason","relatedModIds"}. Dependencies come
//   before the mods that need them; only "required" ones are followed.
// - Packages are fetched, verified and staged before the transaction; a
//   failure there leaves the store, receipts and state untouched.
// - A removal or switch-off done while the game does not run takes the mod
//   out of the game with the same commit, also where the root's runtime may
//   take no mods in any more; where that cannot be done it fails.
// - An operation that reached its body always updates the root's failure
//   record (written on failure, removed on success) and sends
//   "game-files-changed" {game, root}.
// - Operation ids are "mods-<pid>-<ns since epoch>-<counter>", decimal.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/community_mods/operation/mod_rows.hpp"
#include "commands/community_mods/operation_records.hpp"
#include "commands/community_mods/transaction/mod_transaction.hpp"
#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/base/utc_time.hpp"
#include "core/json/value.hpp"

namespace ridod::mod_operations {

inline constexpr std::string_view operation_busy_text = "Mod 操作尚未完成";
// What an operation fails with when its body throws, before the thrown text.
inline constexpr std::string_view unexpected_failure_text = "执行线程异常: ";
inline constexpr std::string_view empty_install_list_text = "Mod 安装列表为空";
inline constexpr std::string_view other_game_mod_text = "Mod 不属于这个游戏";
inline constexpr std::string_view moved_folder_text = "Mod 同版本的安装落点已改变";
inline constexpr std::string_view catalog_game_mismatch_text = "Mod 目录游戏不符";
inline constexpr std::string_view mod_ids_invalid_text = "Mod 标识无效";
inline constexpr std::string_view game_root_invalid_text = "Mod 游戏或目录无效";
inline constexpr std::string_view game_root_missing_text = "Mod 游戏目录不存在";
inline constexpr std::string_view failure_history_update_log = "[mods] failure history update unavailable: ";
inline constexpr std::string_view failure_history_refresh_log = "[mods] failure history refresh unavailable: ";
inline constexpr std::string_view refresh_deferred_log = "[mods] committed; refresh deferred: ";
inline constexpr std::string_view mods_scope = "mods.community";

enum class RequestKind : std::uint8_t {
  confirmed = 0,
  install = 1,
  update = 2,
  set_enabled = 3,
  remove = 4,
  remove_all = 5,
  disable_all = 6,
  override_unverified = 7,
  runtime = 8,
};

struct ModOperationRequest {
  RequestKind kind = RequestKind::install;
  std::vector<std::string> mod_ids;  // install
  std::string mod_id;
  bool enabled = false;
  std::optional<bool> cascade;
  std::vector<std::string> replace;  // confirmed
  std::shared_ptr<const ModOperationRequest> inner;
};

ModOperationRequest confirmed_request(ModOperationRequest inner, std::vector<std::string> replace);
// The ids the request names, followed down through confirmed wrappers.
std::vector<std::string> request_targets(const ModOperationRequest& request);

struct ModOperationPlan {
  std::vector<Entry> next;
  std::vector<ModEntry> installs;
  std::vector<std::string> changed;
  std::vector<std::string> touched;
  std::vector<std::string> replace;
};

// The conflicts the planned state (`planned`: its mods and the root's
// planned entries) makes for the mods the plan turns on, together with the
// enabled mods that need a conflicting one, must be exactly the plan's
// confirmed replace list; they are then switched off in `plan.next` and
// join `plan.changed`. A replace list of more than 1000 ids, or with an id
// that is not a mod id or names a tool mod, is refused with the blocker
// "conflictChanged" over the whole list; an unconfirmed or different list
// with the blocker "conflictChanged" over the set to confirm (sorted); a
// conflict with a tool mod with "conflict" while nothing was confirmed.
Result<void, RuntimeStatus> check_mod_plan_conflicts(ModOperationPlan& plan, const RowInputs& planned,
                                                     const std::string& game, std::string_view root_id);

struct PlanInputs {
  std::string game;
  std::filesystem::path root;
  std::vector<Entry> state;
  std::vector<ModEntry> catalogue;
  // The catalogue entries the root's receipts record, by mod id.
  std::vector<ModEntry> installed;
  const ModOperationRequest* request = nullptr;
  ModOperationContext context;
  Runtimes runtimes;
};

// The catalogue with the installed entries laid over it.
std::vector<ModEntry> merge_mod_entries(const std::vector<ModEntry>& catalogue, const std::vector<ModEntry>& installed);
// `data_folder` is only read, to check stored copies.
Result<ModOperationPlan, RuntimeStatus> plan_mod_operation(const PlanInputs& in, const std::filesystem::path& data_folder);
// The state the commit writes: removals and switch-offs completed unless
// the game runs; wanted mods stay pending for the runtime's own step.
std::vector<Entry> applied_state(std::vector<Entry> next, std::string_view game, std::string_view root_id,
                                 bool game_running);

RuntimeStatus blocker_failure(std::string_view reason, const std::vector<std::string>& related);

// Whether the planned state `next` takes out of the game a mod the game
// has: a root entry applied in `current` that `next` drops, marks for
// removal or switches off. Only the game's runtime can take a mod out, so
// without its profile such an operation is refused with "notIntegrated"
// instead of recording a removal the game never saw.
bool takes_applied_mod_out(const std::vector<Entry>& current, const std::vector<Entry>& next, std::string_view game,
                           std::string_view root_id);

// The community mods the runtime's placement marker lists (`listed`, in
// its order) that leave the game with the planned state `next`: each one no
// root entry wants (switched on and not marked for removal), also one the
// state no longer holds at all. A tool's mod ("<tool id>-mod") is never
// among them; it comes and goes with its tool.
std::vector<std::string> list_mods_leaving_the_game(const std::vector<Entry>& next, std::string_view game,
                                                    std::string_view root_id, const std::vector<std::string>& listed);

// The installed game build as the runtime's build detection reports it.
struct GameBuild {
  bool verified = false;
  std::optional<std::string> build_id;
};
// One external tool's game mod.
struct ToolModOffer {
  std::string tool_id;
  std::string runtime;
  std::string folder_name;
  std::filesystem::path folder;
  std::vector<std::string> builds;
};

// What the operations need of the program.
struct ModServices {
  std::function<Result<std::filesystem::path, std::string>()> data_folder;
  // The catalogue of a game as the program holds it; none when there is
  // none. The flag tells a catalogue from the version-2 area.
  std::function<Result<std::optional<std::pair<std::vector<ModEntry>, bool>>, std::string>(std::string_view game)>
      catalogue;
  std::function<Result<std::vector<content_rules::RuntimeProfile>, std::string>()> runtime_profiles;
  std::function<Result<void, RuntimeStatus>(std::string_view game, const std::filesystem::path& root)> running;
  // Whether any process of the game runs, wherever it was started from.
  std::function<Result<void, RuntimeStatus>(std::string_view game)> running_anywhere;
  // Registers "@game-runtime"; the guard holds it until dropped.
  std::function<Result<std::shared_ptr<void>, std::string>()> register_game_runtime;
  // Sends one event to every window; the failure is the shell's refusal.
  std::function<Result<void, std::string>(std::string_view event, json::Value payload)> emit;
  // The resumable downloader: fetches `url` into `folder` under
  // `file_name`, checking size and SHA-256; the path or its failure text.
  std::function<Result<std::filesystem::path, std::string>(
      const std::filesystem::path& folder, const std::string& file_name, const std::string& url,
      const std::string& sha256, std::uint64_t size,
      std::function<void(std::uint64_t received, std::uint64_t total)> progress)>
      download;
  // Files an error report of a failed operation: its name ("mods.install",
  // ...), the reason word, the message, the game and the root.
  std::function<void(std::string op, std::string code, std::string message, std::string game, std::string root)>
      report;
  // Adds a game folder to the names the log and the reports hide; every
  // changing mods command calls it with its root before anything else.
  std::function<void(std::string_view root)> remember_root;
  // The runtime's install ledger; "<data folder>/install_ledger.json" when
  // not given.
  std::function<Result<std::filesystem::path, std::string>()> ledger_path;

  // The game runtime around the operations. Without `game_build` nothing
  // of the runtime is looked at and wanted mods stay pending; with it the
  // root's runtime is inspected and, when the program's runtime may be
  // placed there, each commit places the effective mods into the game.
  std::function<GameBuild(std::string_view game, const std::filesystem::path& root,
                          const content_rules::RuntimeProfile& profile)>
      game_build;
  // The game mods the installed external tools of the game bring.
  std::function<std::vector<ToolModOffer>(std::string_view game)> tool_mods;
  // Whether an installed external tool has the game key as its id.
  std::function<bool(std::string_view game)> game_tool_installed;
  // The cached runtime package ("runtime.zip", its allow-list file beside
  // it), fetched when it is not there yet.
  std::function<Result<std::filesystem::path, std::string>(const content_rules::RuntimeProfile& profile)>
      runtime_package;
  // Which download addresses a usable allow-list may name.
  content_rules::ManifestPolicy policy;
  // Reads the root's runtime state again and sends "game-runtime-state";
  // called after a successful commit, once the game-file lock is free.
  std::function<void(std::string_view game, const std::filesystem::path& root)> runtime_state_after_commit;
};

// The process-wide operation slot: one holder, waiters in arrival order.
class ModOperationSlot {
public:
  class Guard {
  public:
    Guard() = default;
    explicit Guard(ModOperationSlot* slot) : slot_(slot) {}
    Guard(Guard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

  private:
    ModOperationSlot* slot_ = nullptr;
  };
  Guard wait();
  std::optional<Guard> try_take();
  // How many callers have asked for the slot so far (holders and waiters).
  std::uint64_t arrivals();

private:
  void release();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
};
ModOperationSlot& mod_operation_slot();

std::string make_mod_operation_id();

inline constexpr std::string_view package_batch_invalid_text = "Mod 下载地址或批次无效";
inline constexpr std::string_view package_path_mismatch_text = "Mod 下载缓存路径不符";
// Checks the whole batch first (declarations, addresses, repeated ids),
// then downloads, verifies and stages each package in turn; on a failure
// the releases made so far are dropped with their staging folders.
Result<std::vector<mod_transaction::ModRelease>, RuntimeStatus> download_mod_packages(
    const ModServices& services, const std::filesystem::path& data_folder, const std::vector<ModEntry>& installs,
    bool v2, community_mods::ModProgress& progress);

using OperationResult = Result<community_mods::ModsStatusReply, community_mods::ModOperationError>;

inline constexpr std::string_view failure_record_too_large_text = "Mod 失败记录超过上限";
// The `at` stamp of a failure record: UTC with exactly three digits of
// milliseconds, "2026-01-31T08:09:10.123Z". Records written with longer
// fractions before still read: their reader takes any fraction.
std::string stamp_mod_failure_time(NanosecondInstant now);
// The record a failed operation leaves for its root, stamped `at`: the
// affected ids sorted without repeats, the related ids of its blocker kept
// only where they are mod ids, each once in its first place, and its reason
// word, or "failed" where that word is empty or over 128 bytes. An empty or
// over-long op id, or more ids than a record holds, is refused with
// `failure_record_too_large_text` (then nothing is written).
Result<community_mods::LastFailure, RuntimeStatus> build_mod_failure_record(
    const std::string& op_id, std::vector<std::string> affected, const community_mods::ModOperationError& error,
    std::string at);

// The driver: slot, registration, body, failure history, event.
OperationResult execute_community_mod_operation(const ModServices& services, const std::string& game,
                                                const std::filesystem::path& root, const std::string& op_id,
                                                const ModOperationRequest& request);
// Settles an unfinished transaction of a root for the runtime's repair
// check, which must not wait behind another operation: `busy` when the
// operation slot is taken, else the recovery's failure, or `settled` (the
// check goes on).
enum class RootSettle : std::uint8_t { settled, busy };
Result<RootSettle, RuntimeStatus> settle_root_mod_transaction(const ModServices& services, const std::string& game,
                                                              const std::filesystem::path& root);
// Settles the pending transaction of every root of a game (the game key
// matched exactly), the game asked about as `reach` says, under the
// game-file lock: `busy` without waiting when the operation slot is taken,
// else the first root's failure (later roots stay pending), or `settled`.
Result<RootSettle, RuntimeStatus> settle_game_mod_transactions(const ModServices& services, const std::string& game,
                                                               mod_transaction::RunningReach reach);
// The status reply of a root (the caller holds the slot).
OperationResult compute_mods_status(const ModServices& services, const std::string& game,
                                    const std::filesystem::path& root, const std::string& op_id);

bool consent_scope_granted(const std::filesystem::path& data_folder, std::string_view scope);
std::uint64_t count_legacy_pbz_mods_or_zero(const std::filesystem::path& data_folder, bool& failed);

}  // namespace ridod::mod_operations
