#include "commands/community_mods/failure_records.hpp"

#include <algorithm>

#include "content_rules/identifier_rules.hpp"
#include "core/base/utc_time.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "platform/fs.hpp"

namespace ridod::community_mods {
namespace {

bool is_game_key(std::string_view game) {
  return !game.empty() && std::all_of(game.begin(), game.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool ids_valid(const std::vector<std::string>& ids) {
  return ids.size() <= max_failure_mod_ids &&
         std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return content_rules::is_valid_mod_id(id); });
}

std::optional<LastFailure> set_aside(const std::filesystem::path& path, std::string_view why) {
  log::write_log_line("[mods] failure record ignored at " + path.string() + ": " + std::string(why));
  auto moved = fs::move_file_replace_checked(path, fs::with_extension(path, "bad"));
  if (!moved) {
    log::write_log_line("[mods] failure record quarantine failed at " + path.string() + ": " + moved.error().display());
  }
  return std::nullopt;
}

}  // namespace

std::mutex& mods_failure_lock() {
  static std::mutex lock;
  return lock;
}

std::string mod_root_id(const std::filesystem::path& root) { return text::hash_normalized_root_path(root.string()); }

Result<std::filesystem::path, RuntimeStatus> mods_failure_record_path(const std::filesystem::path& data_folder,
                                                                      std::string_view game,
                                                                      const std::filesystem::path& root) {
  if (!is_game_key(game)) return fail(classify_failure_text(failure_game_invalid_text));
  // The name is ASCII letters and digits, "-" and hexadecimal digits: it
  // cannot leave the folder. Links on the way are the reader's to set aside.
  return data_folder / "mods" / "failures" / (std::string(game) + "-" + mod_root_id(root) + ".json");
}

bool is_valid_failure_record(const Stored& stored, std::string_view game, std::string_view root_id) {
  if (stored.schema != 1 || stored.game != game || stored.install_id != root_id) return false;
  const LastFailure& f = stored.failure;
  if (f.op_id.empty() || f.op_id.size() > 160 || f.mod_ids.size() > max_failure_mod_ids) return false;
  if (f.reason && (f.reason->empty() || f.reason->size() > 128)) return false;
  if (!ids_valid(f.related_mod_ids) || !ids_valid(f.mod_ids)) return false;
  return parse_rfc3339(f.at).has_value();
}

Result<void, RuntimeStatus> write_mods_failure_record(const std::filesystem::path& data_folder, std::string_view game,
                                                      const std::filesystem::path& root, const LastFailure& failure) {
  const auto path = RIDOD_TRY(mods_failure_record_path(data_folder, game, root));
  RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(path));
  const std::string text = write_stored_text(Stored{1, std::string(game), mod_root_id(root), failure});
  if (text.empty()) return fail(classify_failure_text("Mod 失败记录无法写出"));
  return fs::write_file_atomically(path, text);
}

Result<std::optional<LastFailure>, RuntimeStatus> read_mods_failure_record(const std::filesystem::path& data_folder,
                                                                           std::string_view game,
                                                                           const std::filesystem::path& root) {
  const auto path = RIDOD_TRY(mods_failure_record_path(data_folder, game, root));
  auto status = platform::metadata_no_follow(path);
  if (!status) return std::optional<LastFailure>();
  if (!status->is_regular()) return set_aside(path, "not a regular file");
  if (auto chain = fs::refuse_link_or_reparse_path(path); !chain) return set_aside(path, chain.error().display());
  auto bytes = fs::read_regular_file_capped(path, max_failure_record_bytes);
  if (!bytes) return set_aside(path, bytes.error().display());
  auto stored = read_stored(*bytes);
  if (!stored) return set_aside(path, stored.error());
  if (!is_valid_failure_record(*stored, game, mod_root_id(root))) return set_aside(path, failure_record_invalid_text);
  return std::optional<LastFailure>(std::move(stored->failure));
}

Result<std::optional<LastFailure>, RuntimeStatus> read_mods_failure_record_locked(
    const std::filesystem::path& data_folder, std::string_view game, const std::filesystem::path& root) {
  std::lock_guard lock(mods_failure_lock());
  return read_mods_failure_record(data_folder, game, root);
}

}  // namespace ridod::community_mods
