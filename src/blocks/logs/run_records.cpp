/*
 * Reads back what a game launch left on disk and opens its logs in one checked way. The record
 * forms fix the JSON keys shared by reading and writing. find_launch_run_record turns a scope into
 * a folder through run_evidence_dir, settles which operation id is meant and reads that id's JSON
 * file. open_run_log_checked yields an open file with its identity and size, from which log ranges
 * are built and against which they are compared. A failed lookup comes back as none, without a
 * reason.
 */
#include "blocks/logs/run_records.hpp"

#include "blocks/foundation/game_diagnostics.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::blocks::logs {

// Built on the first call and then shared, so the returned reference stays valid. The keys are
// stored on disk: after renaming one, identities already written are refused.
const json::RecordForm<LogFileIdentity>& json_record(json::Tag<LogFileIdentity>) {
  static const auto declared =
      json::RecordForm<LogFileIdentity>("Identity", json::Casing::snake, json::UnknownKeys::refuse)
          .field("volume", &LogFileIdentity::volume)
          .field("file", &LogFileIdentity::file)
          .field("created", &LogFileIdentity::created);
  return declared;
}

std::string write_identity_record(const LogFileIdentity& identity) {
  return json::to_json_text(identity, json::Style::compact).value_or("");
}

json::JsonResult<LogFileIdentity> read_identity_record(std::string_view text) {
  return json::from_text<LogFileIdentity>(text);
}

const json::RecordForm<LogRange>& json_record(json::Tag<LogRange>) {
  static const auto declared = json::RecordForm<LogRange>("Range", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("identity", &LogRange::identity)
                                   .field("start", &LogRange::start)
                                   .field("end", &LogRange::end);
  return declared;
}

// Unknown keys are refused, so a key added here makes a reader that lacks it reject the whole
// record, not just the new field.
const json::RecordForm<RunRecord>& json_record(json::Tag<RunRecord>) {
  static const auto declared =
      json::RecordForm<RunRecord>("Receipt", json::Casing::snake, json::UnknownKeys::refuse)
          .field("operation", &RunRecord::operation)
          .field("game_sha256", &RunRecord::game_sha256)
          .field("slot_key", &RunRecord::slot_key)
          .field("profile", &RunRecord::profile, {.skip_if_none = true})
          .field("started_at", &RunRecord::started_at)
          .field("observed_at", &RunRecord::observed_at)
          .field("process_id", &RunRecord::process_id)
          .field("exit_code", &RunRecord::exit_code)
          .field("host_log", &RunRecord::host_log)
          .field("host_range", &RunRecord::host_range)
          .field("append", &RunRecord::append)
          .field("performance_samples", &RunRecord::performance_samples, {.defaulted = true, .skip_if_none = true})
          .field("host_performance_samples", &RunRecord::host_performance_samples,
                 {.defaulted = true, .skip_if_none = true});
  return declared;
}

// The slashes keep the parts apart before hashing: account 1 with game "23" starts "1/23/" and
// account 12 with game "3" starts "12/3/", where plain joining would start both with "123".
// Changing this text moves scopes to other folders, where their earlier records are not found.
std::filesystem::path run_evidence_dir(const std::filesystem::path& data_folder, std::uint64_t account,
                                       std::string_view game_key, std::string_view install_id) {
  std::string scope_text = std::to_string(account);
  scope_text += '/';
  scope_text += game_key;
  scope_text += '/';
  scope_text += install_id;
  return data_folder / "launch-evidence" / crypto::sha256_hex(scope_text);
}

// The length is tested first, 12 + 20 + 1 + 32 + 4 = 69, so the fixed offsets stay inside the
// name: digits at 12 to 31, the dash at 32, the id at 33 to 64, the suffix from 65.
bool is_run_log_file_name(std::string_view name) {
  constexpr std::string_view prefix = "gta6-launch-";
  constexpr std::string_view suffix = ".log";
  if (name.size() != 69 || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), 20);
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (name[prefix.size() + 20] != '-') return false;
  return is_launch_operation_id(name.substr(prefix.size() + 21, 32));
}

std::optional<std::filesystem::path> run_log_path(const std::filesystem::path& runtime_root, std::string_view name) {
  if (!is_run_log_file_name(name)) return std::nullopt;
  auto joined = fs::join_checked_relative_path(runtime_root, std::string("data/logs/") + std::string(name));
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

Result<OpenRunLog, IoError> open_run_log_checked(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) {
    return fail(fs::status_as_io_error(refused.error(), IoErrorKind::invalid_input));
  }
  // The last path component could become a link after the check above, so the open itself also
  // refuses to follow one. Identity and size are then read from the open file, not from the path.
  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) return fail(std::move(file).error());
  auto status = file->metadata();
  if (!status || status->is_directory() || status->is_link_or_reparse() || !status->is_regular() ||
      status->link_count != 1) {
    return fail(IoError::custom(IoErrorKind::invalid_data, std::string(invalid_log_file_text)));
  }
  // The creation time as a Windows file time (100 ns steps since 1601),
  // 0 when the volume keeps none.
  std::uint64_t created = 0;
  if (auto born = platform::created_time_ns(*file)) created = *born / 100 + 116444736000000000ull;
  // Only 32 bits of the device number are kept: device 0x100000002 is recorded as volume 2.
  LogFileIdentity identity{static_cast<std::uint32_t>(status->identity.device & 0xFFFFFFFFu), status->identity.inode,
                           created};
  return OpenRunLog{std::move(*file), identity, status->size};
}

// Looser than the type's own ==, which also compares the creation time and which the run writer
// uses within a single run.
bool same_log_identity(const LogFileIdentity& recorded, const LogFileIdentity& now) {
  return recorded.volume == now.volume && recorded.file == now.file;
}

namespace {

// The bytes of a small plain file, or none; links on the chain refused.
std::optional<std::string> read_small_record(const std::filesystem::path& path, std::uint64_t cap) {
  if (!fs::refuse_link_or_reparse_path(path)) return std::nullopt;
  auto bytes = fs::read_regular_file_capped(path, cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<RunRecord> find_launch_run_record(const std::optional<std::filesystem::path>& runtime_root,
                                                const std::filesystem::path& data_folder, const Scope& scope,
                                                const std::optional<std::string>& launch_operation_id) {
  if (!runtime_root || !scope.install) return std::nullopt;
  const auto folder = run_evidence_dir(data_folder, scope.account, scope.game, *scope.install);
  if (!fs::refuse_link_or_reparse_path(folder)) return std::nullopt;

  std::string operation;
  if (launch_operation_id) {
    // An empty id is refused; it does not fall back to the latest launch.
    if (launch_operation_id->empty()) return std::nullopt;
    operation = *launch_operation_id;
  } else {
    auto pointer = read_small_record(folder / "latest.json", latest_run_pointer_cap);
    if (!pointer) return std::nullopt;
    auto named = json::from_text<std::string>(*pointer);
    if (!named) return std::nullopt;
    operation = std::move(*named);
  }
  if (!is_launch_operation_id(operation)) return std::nullopt;

  auto bytes = read_small_record(folder / (operation + ".json"), run_record_cap);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<RunRecord>(*bytes);
  // Compared byte for byte, so an id asked for in another letter case than the record's finds
  // nothing.
  if (!record || record->operation != operation) return std::nullopt;
  return std::move(*record);
}

}  // namespace ridod::blocks::logs
