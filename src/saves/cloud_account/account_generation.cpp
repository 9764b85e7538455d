#include "saves/cloud_account/account_generation.hpp"

#include <algorithm>

#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/pending_backup.hpp"

namespace ridod::cloud_account {
namespace {

namespace stdfs = std::filesystem;

bool is_absent_kind(IoErrorKind kind) { return kind == IoErrorKind::not_found || kind == IoErrorKind::not_a_directory; }

bool is_hex_32(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class Presence : std::uint8_t { absent, present, unreadable };

// The bytes of a small record, or why there are none.
Presence read_small_record(const stdfs::path& path, std::uint64_t cap, std::string& bytes) {
  auto status = platform::metadata_no_follow(path);
  if (!status) return is_absent_kind(status.error().kind()) ? Presence::absent : Presence::unreadable;
  if (!status->is_regular()) return Presence::unreadable;
  if (!fs::refuse_link_or_reparse_path(path)) return Presence::unreadable;
  auto read = fs::read_regular_file_capped(path, cap);
  if (!read) return Presence::unreadable;
  bytes = std::move(*read);
  return Presence::present;
}

void remove_file_if_present(const stdfs::path& path) {
  if (!fs::refuse_link_or_reparse_path(path)) return;
  (void)platform::remove_file(path);
}

// A fresh revocation id written as a JSON string.
std::optional<std::string> write_cloud_revocation_id(const stdfs::path& path) {
  auto id = crypto::random_hex_id();
  if (!id) return std::nullopt;
  if (!fs::write_file_atomically(path, "\"" + *id + "\"")) return std::nullopt;
  return *id;
}

bool is_live_pending_record_name(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  const auto stem = name.substr(0, name.size() - suffix.size());
  if (stem.rfind("pbz-", 0) == 0) return stem.size() > 4;
  return stem.size() == 64 &&
         std::all_of(stem.begin(), stem.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> account_folder_number(std::string_view name) {
  if (name.empty() || name.size() > 20 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : name) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

constexpr std::uint64_t pending_record_cap = 256 * 1024;

}  // namespace

const json::RecordForm<Account>& json_record(json::Tag<Account>) {
  static const auto declared = json::RecordForm<Account>("Account", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("id", &Account::id)
                                   .field("generation", &Account::generation)
                                   .field("accepts_legacy", &Account::accepts_legacy)
                                   .field("revocation", &Account::revocation);
  return declared;
}

std::string write_account_record(const Account& account) {
  std::string out;
  out.reserve(128);
  auto text = json::to_json_text(account);
  if (text) out += *text;
  return out;
}

PendingState read_cloud_save_pending_state(const stdfs::path& data_folder, std::uint64_t account) {
  bool unreadable = false;
  const auto cloud = data_folder / "cloud-saves";
  if (auto accounts = platform::list_directory(cloud)) {
    for (const auto& entry : *accounts) {
      const auto number = account_folder_number(entry.name);
      if (!number || *number == 0 || *number == account || entry.type != platform::FileType::directory) continue;
      auto games = platform::list_directory(cloud / entry.name);
      if (!games) {
        unreadable = true;
        continue;
      }
      for (const auto& game : *games) {
        if (game.type != platform::FileType::directory) continue;
        std::string bytes;
        const auto presence = read_small_record(cloud / entry.name / game.name / "pending.json", pending_record_cap, bytes);
        if (presence == Presence::absent) continue;
        if (presence == Presence::unreadable) {
          unreadable = true;
          continue;
        }
        auto queue = payload::read_pending_queue(bytes);
        if (!queue) unreadable = true;
        else if (!queue->empty()) return PendingState::other_account;
      }
    }
  } else if (!is_absent_kind(accounts.error().kind())) {
    unreadable = true;
  }
  const auto backups = data_folder / "local-saves" / "pending-backups";
  if (auto records = platform::list_directory(backups)) {
    for (const auto& entry : *records) {
      if (!is_live_pending_record_name(entry.name)) continue;
      std::string bytes;
      const auto presence = read_small_record(backups / entry.name, pending_record_cap, bytes);
      if (presence == Presence::absent) continue;
      if (presence == Presence::unreadable) {
        unreadable = true;
        continue;
      }
      auto record = saves::read_pending_backup_record(bytes);
      if (!record) unreadable = true;
      else if (record->cloud_account && *record->cloud_account != 0 && *record->cloud_account != account) {
        return PendingState::other_account;
      }
    }
  } else if (!is_absent_kind(records.error().kind())) {
    unreadable = true;
  }
  return unreadable ? PendingState::unreadable : PendingState::none;
}

CloudAccountTracker::CloudAccountTracker(std::optional<stdfs::path> data_folder, PendingStateReader pending)
    : data_folder_(std::move(data_folder)), pending_(std::move(pending)) {}

std::optional<Account> CloudAccountTracker::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool CloudAccountTracker::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

void CloudAccountTracker::revoke_locked(const stdfs::path& record, const stdfs::path& marker) {
  revoked_ = true;
  current_.reset();
  remove_file_if_present(record);
  platform::crash_point("cloud_account_revoke_record_removed");
  (void)fs::write_file_atomically(marker, "true");
  platform::crash_point("cloud_account_marker_written");
}

void CloudAccountTracker::start_generation_locked(std::uint64_t account_id, const std::string& revocation,
                                                  bool accepts_legacy, const stdfs::path& record) {
  current_.reset();
  auto generation = crypto::random_hex_id();
  if (!generation) return;
  Account account{account_id, std::move(*generation), accepts_legacy, revocation};
  if (!fs::write_file_atomically(record, write_account_record(account))) return;
  platform::crash_point("cloud_account_generation_written");
  current_ = std::move(account);
}

void CloudAccountTracker::recover_locked(std::uint64_t account_id, const stdfs::path& record,
                                         const stdfs::path& revocation, const stdfs::path& marker) {
  remove_file_if_present(record);
  platform::crash_point("cloud_account_record_removed");
  auto fresh = write_cloud_revocation_id(revocation);
  if (!fresh) return revoke_locked(record, marker);
  platform::crash_point("cloud_account_revocation_written");
  bool gone = false;
  auto present = platform::metadata_no_follow(marker);
  if (!present) {
    gone = is_absent_kind(present.error().kind());
  } else if (fs::remove_file_checked(marker)) {
    gone = true;
  } else {
    auto again = platform::metadata_no_follow(marker);
    gone = !again && is_absent_kind(again.error().kind());
  }
  if (!gone) {
    revoked_ = true;
    current_.reset();
    return;
  }
  platform::crash_point("cloud_account_marker_removed");
  revoked_ = false;
  start_generation_locked(account_id, *fresh, false, record);
}

void CloudAccountTracker::advance(std::uint64_t account_id) {
  std::lock_guard lock(mutex_);
  if (current_ && current_->id == account_id) return;
  const bool had_account = current_.has_value();
  current_.reset();
  if (!data_folder_) return;
  const auto cloud = *data_folder_ / "cloud-saves";
  const auto record = cloud / generation_file_name;
  const auto revocation = cloud / revocation_file_name;
  const auto marker = *data_folder_ / revoked_marker_name;

  if (!fs::refuse_link_or_reparse_path(marker)) return revoke_locked(record, marker);
  auto marker_status = platform::metadata_no_follow(marker);
  if (marker_status) return recover_locked(account_id, record, revocation, marker);
  if (!is_absent_kind(marker_status.error().kind())) return revoke_locked(record, marker);
  if (had_account || revoked_) return recover_locked(account_id, record, revocation, marker);

  std::string bytes;
  std::optional<Account> kept;
  switch (read_small_record(record, account_record_cap, bytes)) {
    case Presence::unreadable: return revoke_locked(record, marker);
    case Presence::absent: break;
    case Presence::present: {
      auto parsed = json::from_text<Account>(bytes);
      if (!parsed) return revoke_locked(record, marker);
      kept = std::move(*parsed);
      break;
    }
  }
  std::optional<std::string> revocation_id;
  switch (read_small_record(revocation, account_record_cap, bytes)) {
    case Presence::unreadable: return revoke_locked(record, marker);
    case Presence::absent: break;
    case Presence::present: {
      auto parsed = json::from_text<std::string>(bytes);
      if (!parsed || !is_hex_32(*parsed)) return revoke_locked(record, marker);
      revocation_id = std::move(*parsed);
      break;
    }
  }

  if (!kept) {
    if (revocation_id) return start_generation_locked(account_id, *revocation_id, false, record);
    switch (pending_(*data_folder_, account_id)) {
      case PendingState::none: {
        auto fresh = write_cloud_revocation_id(revocation);
        if (!fresh) return revoke_locked(record, marker);
        return start_generation_locked(account_id, *fresh, true, record);
      }
      case PendingState::other_account: return recover_locked(account_id, record, revocation, marker);
      case PendingState::unreadable: return revoke_locked(record, marker);
    }
    return revoke_locked(record, marker);
  }
  if (!is_hex_32(kept->generation)) return revoke_locked(record, marker);
  if (!kept->revocation) {
    if (!revocation_id) return recover_locked(account_id, record, revocation, marker);
    return start_generation_locked(account_id, *revocation_id, false, record);
  }
  if (!revocation_id || *kept->revocation != *revocation_id) {
    if (!revocation_id) {
      revocation_id = write_cloud_revocation_id(revocation);
      if (!revocation_id) return revoke_locked(record, marker);
    }
    return start_generation_locked(account_id, *revocation_id, false, record);
  }
  if (kept->id != account_id) return recover_locked(account_id, record, revocation, marker);
  current_ = std::move(kept);
}

}  // namespace ridod::cloud_account
