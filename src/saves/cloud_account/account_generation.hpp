// The cloud account generation: what ties the machine's cloud-save state
// (queued uploads, pending backups, cloud folders) to one signed-in
// account, so that it never passes to another.
//
// Each valid sign-in calls `advance` with its account id, under the sign-in
// state's lock. It confirms the recorded generation for that account or
// starts a new one (16 random bytes as 32 lowercase hexadecimal digits), and
// whenever a record is inconsistent or unreadable it revokes cloud recovery
// and leaves no generation current: it fails closed.
//
// Files (all in the local data folder):
//   cloud-saves/account-generation.json   {"id","generation","accepts_legacy","revocation"}
//   cloud-saves/account-revocation.json   one JSON string, 32 lowercase hex digits
//   cloud-recovery-revoked.json           `true`; only its existence counts
// Both records are read with a cap of 4096 bytes after refusing links; a
// record with a key too many, a key twice or a bad id does not parse.
//
// What it promises:
// - The same account again in one run changes nothing.
// - Another account in the same run, a marker on disk or a revoked flag
//   always recovers: the generation record is removed, a fresh revocation
//   id is written and a new generation starts (never accepting legacy
//   state), provided the marker can be removed.
// - A kept record is left byte for byte; new records are written atomically.
// - Nothing is reported or logged; every failure is one of the outcomes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace ridod::cloud_account {

struct Account {
  std::uint64_t id = 0;
  std::string generation;
  bool accepts_legacy = false;
  std::optional<std::string> revocation;
  friend bool operator==(const Account&, const Account&) = default;
};
const json::RecordForm<Account>& json_record(json::Tag<Account>);

inline constexpr std::string_view generation_file_name = "account-generation.json";
inline constexpr std::string_view revocation_file_name = "account-revocation.json";
inline constexpr std::string_view revoked_marker_name = "cloud-recovery-revoked.json";
inline constexpr std::uint64_t account_record_cap = 4096;

// The compact record bytes.
std::string write_account_record(const Account& account);

// Whether another account's cloud-save state lies on this machine.
enum class PendingState : std::uint8_t { none = 0, other_account = 1, unreadable = 2 };
using PendingStateReader = std::function<PendingState(const std::filesystem::path& data_folder, std::uint64_t account)>;

// The machine's reader: a non-empty upload queue "cloud-saves/<account>/<game>/pending.json"
// of another non-zero account, or a live record in "local-saves/pending-backups"
// naming one, gives other_account; a folder or record that cannot be read
// or parsed (records capped at 256 KiB) gives unreadable.
PendingState read_cloud_save_pending_state(const std::filesystem::path& data_folder, std::uint64_t account);

class CloudAccountTracker {
public:
  // Without a data folder every sign-in leaves no generation.
  explicit CloudAccountTracker(std::optional<std::filesystem::path> data_folder,
                               PendingStateReader pending = read_cloud_save_pending_state);

  // For every valid session set, with its account id.
  void advance(std::uint64_t account_id);

  std::optional<Account> current() const;
  bool revoked() const;

private:
  void revoke_locked(const std::filesystem::path& record, const std::filesystem::path& marker);
  void recover_locked(std::uint64_t account_id, const std::filesystem::path& record,
                      const std::filesystem::path& revocation, const std::filesystem::path& marker);
  void start_generation_locked(std::uint64_t account_id, const std::string& revocation, bool accepts_legacy,
                               const std::filesystem::path& record);

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> data_folder_;
  PendingStateReader pending_;
  std::optional<Account> current_;
  bool revoked_ = false;
};

}  // namespace ridod::cloud_account
