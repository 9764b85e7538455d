#include "blocks/logs/run_writer.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/text/path_text.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::logs {
namespace {

bool run_writer_is_operation_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

payload::UtcTime run_writer_now() {
  return utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

std::string hash_slot_root(const std::filesystem::path& runtime_root) {
  // Separators and a verbatim prefix folded, letter case kept: two slot
  // folders that differ only in case are two folders here.
  auto text = text::strip_verbatim_prefix(runtime_root.string());
  while (text.size() > 1 && text.back() == '\\') text.pop_back();
  return crypto::sha256_hex(text);
}

std::optional<ManagedRun> ManagedRun::open(const ManagedRunFacts& facts) {
  if (!run_writer_is_operation_id(facts.operation)) return std::nullopt;
  auto folder = run_evidence_dir(facts.data_folder, facts.account, "gta6", facts.install_id);
  if (!fs::refuse_link_or_reparse_path(folder)) return std::nullopt;
  const auto slot_key = hash_slot_root(facts.runtime_root);
  supersede_slot_runs(slot_key);
  auto hold = register_run(folder, slot_key, facts.operation);
  RunRecord record;
  record.operation = facts.operation;
  record.game_sha256 = facts.game_sha256;
  record.slot_key = slot_key;
  record.started_at = run_writer_now();
  record.observed_at = record.started_at;
  return ManagedRun(std::move(folder), std::move(record), std::move(hold));
}

Result<void, std::string> ManagedRun::write_record() const {
  if (!fs::refuse_link_or_reparse_path(folder_)) return fail(std::string("the evidence folder is reached through a link"));
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail("could not create the evidence folder: " + ec.message());
  auto text = json::to_json_text(record_, json::Style::compact);
  if (!text) return fail(std::string("the run record could not be written as JSON"));
  auto written = fs::write_file_atomically(folder_ / (record_.operation + ".json"), *text);
  if (!written) return fail(std::string("the run record could not be written"));
  return ok;
}

Result<void, std::string> ManagedRun::record_started(std::uint32_t process_id) {
  record_.process_id = process_id;
  RIDOD_TRY_VOID(write_record());
  auto pointer = json::to_text(json::Value(record_.operation));
  if (!fs::write_file_atomically(folder_ / "latest.json", pointer)) {
    return fail(std::string("the latest run could not be recorded"));
  }
  return ok;
}

Result<void, std::string> ManagedRun::record_ended(std::optional<std::int32_t> exit_code) {
  record_.exit_code = exit_code;
  record_.observed_at = run_writer_now();
  auto written = write_record();
  hold_.reset();
  return written;
}

bool watch_managed_run_exit(platform::ProcessHandle process, ManagedRun run) {
  try {
    std::thread([process = std::move(process), run = std::move(run)]() mutable {
      platform::name_current_thread("vantle-exit-log");
      for (;;) {
        auto ended = process.wait_for_exit(std::chrono::seconds(1));
        if (!ended || *ended) break;
      }
      // Known for a runtime this program started and opened before its
      // reaper took it; none for any other process.
      (void)run.record_ended(process.exit_code());
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace ridod::blocks::logs
