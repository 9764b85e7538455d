#include "commands/ledger/ledger_store.hpp"

#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/record_file.hpp"
#include "platform/fs.hpp"

namespace ridod::ledger {

Result<std::filesystem::path, std::string> install_ledger_path() {
  const std::string prefix(fs::app_data_dir_failed_prefix);
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return fail(prefix + roaming.error().display());
  auto checked = fs::check_app_data_dir(*roaming);
  if (!checked) return fail(prefix + checked.error().display());
  auto made = platform::make_directories(*checked);
  if (!made) return fail(std::string(create_data_dir_failed_prefix) + made.error().display());
  return *checked / std::string(ledger_file_name);
}

namespace {

// The file's bytes, none when it does not exist.
Result<std::optional<std::string>, std::string> read_ledger_bytes(const std::filesystem::path& path) {
  auto bytes = json::read_record_bytes(path, std::nullopt);
  if (!bytes) return fail(json::record_failure_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

Result<Ledger, std::string> load_install_ledger(const std::filesystem::path& path, DamagedLedger damaged) {
  auto bytes = read_ledger_bytes(path);
  if (!bytes) return fail(std::move(bytes).error());
  if (!*bytes) return Ledger{};
  auto ledger = parse_ledger_text(**bytes);
  if (ledger) return std::move(*ledger);
  if (damaged == DamagedLedger::leave) return Ledger{};
  auto moved = fs::quarantine_broken_record(path, ledger.error());
  if (!moved) return fail(std::move(moved).error());
  return Ledger{};
}

Result<Ledger, std::string> load_ledger_file(const std::filesystem::path& path) {
  // Only a ledger that is not there is empty. One that could not be looked
  // at holds the records of every other root and game: taking it for
  // empty would have the next save wipe them.
  if (auto status = platform::metadata_follow(path); !status) {
    if (status.error().is_not_found()) return Ledger{};
    return fail(std::string(ledger_read_failed_prefix) + status.error().display());
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(std::string(ledger_read_failed_prefix) + bytes.error().display());
  auto ledger = parse_ledger_text(*bytes);
  if (!ledger) return fail(std::string(ledger_parse_failed_prefix) + ledger.error());
  return std::move(*ledger);
}

Result<void, std::string> save_install_ledger(const std::filesystem::path& path, const Ledger& ledger) {
  // Always durable: the ledger must never be older than the game files it
  // describes, and a plain rename without a flush can leave it empty.
  return fs::write_json_record_text(write_ledger_text(ledger), path, fs::RecordDurability::durable);
}

}  // namespace ridod::ledger
