// What the local saves service's parts share: its small helpers (codes,
// outcomes, roots, locks of one install, the proved tool, the leftovers a
// stopped job may leave) and its job runner's context, for the service
// (local_saves.cpp) and the page's calls (save_calls.cpp). Nothing here
// is for another library: the service's own header is local_saves.hpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local/slot_rename.hpp"
#include "core/async/named_locks.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::blocks::saves_local::local_saves_detail {

namespace stdfs = std::filesystem;
using saves::RootTreeMap;
using saves::SaveError;
using E = saves::SaveErrorKind;
using Clock = std::chrono::system_clock;
constexpr std::string_view gta6_key = "gta6";
constexpr std::string_view pbz_key = "pbz";

// ---- Locks of one install, the proved tool, the small helpers ------------------------
struct InstallLocks {
  std::optional<async::NamedExclusiveGuard> scope;
  std::optional<async::NamedExclusiveGuard> files;
  std::optional<saves::PbzSaveRootGuards> save_root;
};
enum class InstallLockUse : std::uint8_t { other, restore };

// The proved tool and how it runs (a Windows program runs through Wine).
struct ProvedTool {
  saves::SaveToolHandle handle;
  saves::SaveToolHost host;
};

bool page_current(const SaveAdmission& admission);
TaskError lock_code(async::LockError error);
TaskError save_lock_code(saves::SaveLockError error);
bool is_plain_folder(const stdfs::path& path);
Result<std::string, TaskError> draw_id();
std::string io_code_word(const std::optional<IoError>& io);
std::string job_code_word(const SaveError& error, std::string_view changed);
TaskError admission_code(const SaveError& error);
payload::SaveTaskState save_outcome(std::string status, std::optional<json::Value> result,
                                    std::optional<std::string_view> code);
json::Value protection_result(const std::string& id);
payload::SaveTaskState restore_outcome(saves::SaveOutcome outcome, const std::string& id);
std::optional<stdfs::path> saves_member_of(const SaveRoot& root);
payload::SaveTaskState rename_outcome(RenameResult kind, const std::string& id);
std::optional<json::Value> rename_value(const saves::Rename& rename);
Result<SaveRoot, TaskError> resolve(const LocalSaveService& service, const payload::Scope& scope);
saves::SaveResult<void> check_save_game_stopped(const LocalSaveService& service, const payload::Scope& scope,
                                                const SaveRoot& root);
saves::SaveResult<void> revalidate(const LocalSaveService& service, const payload::Scope& scope,
                                   const SaveRoot& root);
std::optional<SignedInAccount> profile_job_sign_in(const LocalSaveService& service, const payload::Binding& binding);
saves::CurrencyCheck currency_check(const LocalSaveService& service, const SaveAdmission& admission,
                                    const SaveRoot& root);
Result<InstallLocks, TaskError> take_install_locks(const LocalSaveService& service, const SaveRoot& root,
                                                   InstallLockUse use = InstallLockUse::other);
saves::SaveResult<void> unpack_snapshot(const LocalSaveService& service, const saves::Receipt& receipt,
                                        const stdfs::path& snapshot_folder, const std::string& game_key,
                                        const stdfs::path& work, const saves::SaveToolHandle& tool,
                                        const saves::SaveToolHost& host);
saves::SaveResult<ProvedTool> open_proved_tool(const LocalSaveService& service);
void remove_work_folder(const stdfs::path& folder);
json::Value operation_answer(const std::string& id);
Result<json::Value, TaskError> answer_save_write(payload::SaveCallKind kind, const payload::SaveTaskSnapshot& row);
Result<payload::SaveTaskSnapshot, TaskError> wait_joined(const BlockCaller& caller,
                                                         JoinedInFlight<payload::SaveTaskState> joined);
json::Value blocked_answer(std::string_view reason);
bool has_receipt(const SaveRoot& root, const std::string& id);
bool receipt_certainly_absent(const stdfs::path& snapshot_folder);
void remove_receiptless_snapshot(const SaveRoot& root, const std::string& id);
// The stores of each GTA6 installation are named in the data folder's
// "local-saves/gta6-installation-stores/<install id>" by an empty file
// per store key, written (once) when a page or a save job works on the
// located saves, so a page whose installation can no longer be located
// finds its stores from that folder even after the task store trimmed
// every row of one. Ids that are no plain file name (only letters,
// digits, "-" and "_", at most 128) are not noted. Stores of older
// releases are named there from their next located read on; until then
// their rows alone name them.
void note_store_installation(const SaveRoot& root);
// The GTA6 stores the folder names for the installation.
std::vector<std::string> stores_naming_installation(const stdfs::path& data_folder, std::string_view install_id);
bool folder_certainly_empty(const stdfs::path& folder);
void remove_unjournaled_work_folder(const SaveRoot& root, const std::string& id);
void finish_settled_restore(const SaveRoot& root, const std::string& id, std::string_view status);
void remove_parked(const SaveRoot& root, const std::string& id);

inline Clock::time_point service_now(const LocalSaveService& service) { return service.now ? service.now() : Clock::now(); }
inline json::Value code_object(std::string_view word) { return json::Value(json::Object{{"code", json::Value(word)}}); }
inline payload::SaveTaskState writing_outcome() { return save_outcome("writing", std::nullopt, std::nullopt); }
inline payload::SaveTaskState interrupted_outcome() { return save_outcome("failed", std::nullopt, "interrupted"); }
inline std::vector<saves::SaveTarget> targets_of(const SaveRoot& root) { return root.set.targets; }

// ---- The job runner -------------------------------------------------------------------
struct JobContext {
  std::shared_ptr<LocalSaveService> service;
  SaveAdmission admission;
  SaveRoot root;
  payload::SaveTaskSnapshot accepted;
  std::optional<RestorePlan> plan;  // a restore
  std::shared_ptr<InstallLocks> locks;
};

void start_job(std::shared_ptr<LocalSaveService> service, JobContext job);
// The facts of a VevidovORO player's save folder now; none for other
// games and for a folder that does not exist.
saves::SaveResult<std::optional<PbzFolderFacts>> read_pbz_folder_facts(const SaveRoot& root);

}  // namespace ridod::blocks::saves_local::local_saves_detail
