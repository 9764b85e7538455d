// Applies a prepared Path of Exile 1 plan (see localization_plan.hpp).
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <optional>

#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/poe2_plan.hpp"
#include "commands/poe_localization/poe2_status.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "core/base/ordered_steps.hpp"
#include "platform/system.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

void report_apply_progress(const ProgressSink& progress, LocalizationProgress value) {
  if (progress) progress(value);
}

LocalizationProgress phase_progress(LocalizationPhase phase, std::optional<std::uint64_t> total,
                                    std::uint64_t completed, std::optional<std::uint64_t> current = std::nullopt) {
  return {total, current, std::nullopt, std::nullopt, completed, phase};
}

struct ApplyMarks {
  bool started = false;
  bool written = false;
};

using StagedFiles = std::map<std::string, Bytes, std::less<>>;

LocResult<Bytes> read_index(const stdfs::path& root, K kind) {
  auto file = join_checked_under_root(root, poe_bundle::index_path);
  if (!file) return fail(kind_message_text(kind, file.error()));
  auto bytes = read_file_capped_no_reparse(*file, index_read_cap);
  if (!bytes) return fail(kind_message_text(kind, bytes.error()));
  return std::move(*bytes);
}

LocResult<void> persist(LocalizationLedger& ledger) { return ledger.persist_ledger(); }

// The read-back of a written file: its bytes as the file system now gives
// them, streamed through the digest (nothing of them is kept).
LocResult<void> read_back_and_check(const stdfs::path& file, const Payload& record) {
  platform::crash_point(apply_crash::bundle_read_back);
  const auto back = RIDOD_TRY(digest_file_capped_no_reparse(file, index_read_cap));
  return verify_read_back(back, record);
}

// Writes a new bundle (created new, flushed, its folder flushed) and reads
// it back. The read-back starts once every byte is written and runs while
// the flush waits for the disk; the ledger's fingerprint of the staged
// bytes is worked out beside both. The file is noted with the ledger and
// the ledger saved only after the flush, and the read-back's result counts
// only after that save, so the ledger knows the file whatever the check
// finds.
LocResult<void> write_and_read_back_bundle(const stdfs::path& root, const stdfs::path& destination, ByteView bytes,
                                           const Payload& record, LocalizationLedger& ledger) {
  auto print = start_beside([bytes] {
    return ledger::fingerprint_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
  std::future<LocResult<void>> read_back;
  auto wrote = write_file_no_reparse_synced(destination, bytes, [&] {
    read_back = start_beside([&destination, &record] { return read_back_and_check(destination, record); });
  });
  if (!wrote) return fail(kind_message_text(K::write_verification_failed, wrote.error()));
  auto checked = read_back.valid() ? read_back.get() : read_back_and_check(destination, record);
  // A file that read back with the staged bytes' digest holds those bytes,
  // so their fingerprint is the file's; any other file is hashed as it is.
  if (checked) {
    ledger.note_read_back_file(root, destination, print.get());
  } else {
    ledger.note_written_file(root, destination);
  }
  RIDOD_TRY(persist(ledger));
  platform::crash_point(apply_crash::bundle_written);
  return checked;
}

// Reads every replaced file back through the published index and checks
// it against its record, several at once; the failure reported is the one
// the list order meets first.
LocResult<void> verify_published_files(const BundleIndex& published, const std::vector<Payload>& files,
                                       const ProgressSink& progress) {
  std::vector<std::optional<LocResult<void>>> outcomes(files.size());
  run_ordered_steps(files.size(), [&](std::size_t i) {
    const auto& file = files[i];
    auto bytes = poe_bundle::read_virtual_file(published, file.path);
    if (!bytes) {
      outcomes[i] = fail(kind_message_error(K::write_verification_failed, bytes.error()));
    } else if (!*bytes) {
      outcomes[i] = fail(kind_message_text(K::write_verification_failed, file.path));
    } else {
      outcomes[i] = verify_file_record(**bytes, file);
    }
    return static_cast<bool>(*outcomes[i]);
  });
  std::uint64_t verified = 0;
  for (auto& outcome : outcomes) {
    if (!outcome) break;
    RIDOD_TRY(std::move(*outcome));
    report_apply_progress(progress, phase_progress(LocalizationPhase::verifying, files.size(), ++verified));
  }
  return ok;
}

// Reads the staged files of the plan and checks each against its record,
// each hashed as it is read and several read at once; the failure
// reported is the one the list order meets first.
LocResult<StagedFiles> read_staged_files(const LocalizationPlan& plan) {
  const auto& records = plan.receipt.physical;
  std::vector<std::optional<LocResult<Bytes>>> outcomes(records.size());
  run_ordered_steps(records.size(), [&](std::size_t i) {
    const auto& record = records[i];
    outcomes[i] = [&]() -> LocResult<Bytes> {
      const auto file = RIDOD_TRY(join_checked_under_root(plan.staging_dir, record.path));
      auto read = RIDOD_TRY(read_file_capped_digested_no_reparse(file, index_read_cap));
      RIDOD_TRY(verify_file_record(read.bytes, record, read.sha256));
      return std::move(read.bytes);
    }();
    return static_cast<bool>(*outcomes[i]);
  });
  StagedFiles staged;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!outcomes[i]) break;
    staged[records[i].path] = RIDOD_TRY(std::move(*outcomes[i]));
  }
  return staged;
}

LocResult<void> write_prepared_plan(const LocalizationPlan& plan, const poe_bundle::ReadLimits& limits,
                                    const StagedFiles& staged, const PreCheck& check, const stdfs::path& temp_index,
                                    ApplyMarks& marks, LocalizationLedger& ledger, const std::string& verified_at,
                                    const ProgressSink& progress) {
  const auto& root = plan.root;
  const auto& receipt = plan.receipt;
  const K prefix_kind = plan.tracked ? K::write_verification_failed : K::plan_expired;
  const auto current = RIDOD_TRY(read_index(root, prefix_kind));
  if (localization_sha256_hex(current) != receipt.source_index_sha256) {
    return fail(kind_message_text(prefix_kind, "restored baseline differs"));
  }
  if (plan.poe2 && plan.tracked) {
    // The client's own index is back: read it once more, so the payloads
    // are checked against the bytes that are still there, not a copy the
    // game or Steam changed since.
    platform::crash_point(apply_crash::index_read_again);
    auto restored = RIDOD_TRY(read_index(root, K::write_verification_failed));
    if (localization_sha256_hex(restored) != receipt.source_index_sha256) {
      return fail(kind_message_text(K::write_verification_failed, "restored index changed"));
    }
    const auto restored_index =
        RIDOD_TRY(load_index_from_bytes(root, std::move(restored), limits));
    RIDOD_TRY(revalidate_poe2_payloads(*plan.poe2, plan.targets, restored_index));
  }
  for (const auto& [path, bytes] : staged) {
    if (path == poe_bundle::index_path) continue;
    const auto destination = RIDOD_TRY(join_checked_under_root(root, path));
    if (path_entry_exists(destination)) return fail(kind_message_text(prefix_kind, "new bundle destination exists"));
  }
  if (auto checked = check(root); !checked) {
    if (plan.tracked) return fail(kind_message_text(K::write_verification_failed, checked.error()));
    return checked;
  }
  if (path_entry_exists(temp_index)) return fail(kind_message_text(prefix_kind, "temporary destination exists"));

  marks.started = true;
  ledger.put_poe_ledger_entry(root, receipt_from_plan(plan));
  RIDOD_TRY(persist(ledger));
  platform::crash_point(apply_crash::pending_receipt);

  // The second game's index goes first: its backup protocol then runs
  // before any new bundle is known.
  std::vector<const StagedFiles::value_type*> order;
  for (const auto& entry : staged) order.push_back(&entry);
  if (plan.poe2) {
    std::stable_partition(order.begin(), order.end(),
                          [](const StagedFiles::value_type* e) { return e->first == poe_bundle::index_path; });
  }
  std::size_t registrations = 0;
  for (const auto* entry : order) {
    const auto& [path, bytes] = *entry;
    const auto destination = RIDOD_TRY(join_checked_under_root(root, path));
    RIDOD_TRY(ledger.register_planned_write(root, destination, bytes));
    RIDOD_TRY(persist(ledger));
    platform::crash_point(apply_crash::registered);
    platform::crash_point(apply_crash::registration(++registrations));
  }
  const auto& new_index = staged.find(poe_bundle::index_path)->second;
  RIDOD_TRY(ledger.register_planned_write(root, temp_index, new_index));
  RIDOD_TRY(persist(ledger));
  platform::crash_point(apply_crash::registration(++registrations));

  std::vector<const std::pair<const std::string, Bytes>*> bundles;
  for (const auto& entry : staged) {
    if (entry.first != poe_bundle::index_path) bundles.push_back(&entry);
  }
  const std::uint64_t n = bundles.size();
  for (std::uint64_t k = 1; k <= n; ++k) {
    const auto& [path, bytes] = *bundles[k - 1];
    report_apply_progress(progress, phase_progress(LocalizationPhase::writing_bundle, n, k - 1, k));
    RIDOD_TRY(check(root));
    const auto destination = RIDOD_TRY(join_checked_under_root(root, path));
    const Payload* record = nullptr;
    for (const auto& p : receipt.physical) {
      if (p.path == path) record = &p;
    }
    if (!record) return fail(kind_message_text(K::write_verification_failed, path));
    marks.written = true;
    RIDOD_TRY(write_and_read_back_bundle(root, destination, bytes, *record, ledger));
    report_apply_progress(progress, phase_progress(LocalizationPhase::writing_bundle, n, k));
  }

  RIDOD_TRY(check(root));
  const auto before_commit = RIDOD_TRY(read_index(root, K::write_verification_failed));
  if (localization_sha256_hex(before_commit) != receipt.source_index_sha256) {
    return fail(kind_message_text(K::write_verification_failed, "baseline changed before index commit"));
  }
  report_apply_progress(progress, phase_progress(LocalizationPhase::writing_index, 1, 0));
  marks.written = true;
  if (auto wrote = write_file_no_reparse_synced(temp_index, new_index); !wrote) {
    return fail(kind_message_text(K::write_verification_failed, wrote.error()));
  }
  ledger.note_written_file(root, temp_index);
  RIDOD_TRY(persist(ledger));
  platform::crash_point(apply_crash::temporary_index);
  RIDOD_TRY(check(root));

  const auto index_file = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  RIDOD_TRY(ledger.move_recorded_file(temp_index, index_file));
  ledger.mark_moved_file(temp_index);
  ledger.refresh_recorded_file_digest(index_file);
  RIDOD_TRY(persist(ledger));
  platform::crash_point(apply_crash::index_moved);

  report_apply_progress(progress, phase_progress(LocalizationPhase::writing_index, 1, 1));
  report_apply_progress(progress, phase_progress(LocalizationPhase::verifying, receipt.files.size(), 0));
  auto published = RIDOD_TRY(read_index(root, K::write_verification_failed));
  if (localization_sha256_hex(published) != receipt.applied_index_sha256) {
    return fail(kind_message_text(K::write_verification_failed, "published index"));
  }
  // The published index is read back under its own game's limits: the
  // second game's index may be larger than the first's could be.
  const auto loaded = RIDOD_TRY(load_index_from_bytes(root, std::move(published), limits));
  RIDOD_TRY(verify_published_files(loaded, receipt.files, progress));

  platform::crash_point(apply_crash::before_commit);
  auto committed = receipt_from_plan(plan);
  committed.committed = true;
  committed.verified_at = verified_at;
  ledger.put_poe_ledger_entry(root, std::move(committed));
  return persist(ledger);
}

std::string finish_apply_error(std::string error, const LocalizationPlan& plan, const ApplyMarks& marks) {
  if (has_kind_prefix(error, K::write_verification_failed)) return error;
  if (plan.tracked || marks.started || marks.written) return kind_message_text(K::write_verification_failed, error);
  return error;
}

}  // namespace

Receipt receipt_from_plan(const LocalizationPlan& plan) {
  auto receipt = plan.receipt;
  receipt.committed = false;
  receipt.verified_at.reset();
  return receipt;
}

LocResult<void> apply_prepared_plan(const LocalizationPlan& plan, LocalizationLedger& ledger, const PreCheck& check,
                                    const std::string& verified_at, const ProgressSink& progress) {
  const auto& root = plan.root;
  report_apply_progress(progress, phase_progress(LocalizationPhase::preparing, std::nullopt, 0));
  RIDOD_TRY(check(root));
  auto current = RIDOD_TRY(read_index(root, K::plan_expired));
  if (localization_sha256_hex(current) != plan.source_index_digest) {
    return fail(kind_message_text(K::plan_expired, "source index changed"));
  }
  const auto limits = plan.poe2 ? poe_bundle::poe2_read_limits : poe_bundle::poe1_read_limits;
  const auto index = RIDOD_TRY(load_index_from_bytes(root, std::move(current), limits));
  if (plan.poe2) {
    // The second game's table may be unreadable; the plan then left its
    // slot alone and recorded the empty digest.
    auto languages = read_languages_bytes(index, poe2_languages_path);
    const std::string digest = languages ? localization_sha256_hex(*languages) : std::string();
    if (digest != plan.source_languages_digest) {
      return fail(kind_message_text(K::plan_expired, "source Languages changed"));
    }
    RIDOD_TRY(revalidate_poe2_plan(*plan.poe2, plan, ledger, index));
  } else {
    const auto languages = RIDOD_TRY(read_languages_bytes(index, languages_path));
    if (localization_sha256_hex(languages) != plan.source_languages_digest) {
      return fail(kind_message_text(K::plan_expired, "source Languages changed"));
    }
  }
  auto staged = RIDOD_TRY(read_staged_files(plan));
  if (!staged.contains(poe_bundle::index_path)) {
    return fail(kind_message_text(K::write_verification_failed, poe_bundle::index_path));
  }
  RIDOD_TRY(check(root));
  if (plan.tracked) {
    report_apply_progress(progress, phase_progress(LocalizationPhase::restoring, std::nullopt, 0));
    if (auto restored = ledger.restore_install_from_ledger(root); !restored) {
      return fail(kind_message_text(K::write_verification_failed, restored.error()));
    }
    if (auto saved = ledger.persist_ledger(); !saved) {
      return fail(kind_message_text(K::write_verification_failed, saved.error()));
    }
  }
  const std::string temp_name = std::string(poe_bundle::index_path) + ".ridod-" + plan.plan_id + ".tmp";
  auto temp_index = join_checked_under_root(root, temp_name);
  if (!temp_index) return fail(kind_message_text(K::write_verification_failed, temp_index.error()));

  ApplyMarks marks;
  // A refused allocation once game files are written takes the failure
  // road below like any other failure of the write (the recorded digests,
  // the ledger's save, the write failure's prefix), not the command's
  // catch, which would tell it as a refusal made before anything changed.
  auto written = [&]() -> LocResult<void> {
    try {
      return write_prepared_plan(plan, limits, staged, check, *temp_index, marks, ledger, verified_at, progress);
    } catch (const std::bad_alloc& error) {
      return fail(kind_message_text(K::insufficient_memory, error.what()));
    }
  }();
  if (written) return ok;

  for (const auto& [path, bytes] : staged) {
    // A Path of Exile 2 index nothing was written over is the client's own:
    // its recorded digest stays the one the registration took.
    if (plan.poe2 && !marks.written && path == poe_bundle::index_path) continue;
    auto file = join_checked_under_root(root, path);
    if (!file) return fail(kind_message_text(K::write_verification_failed, file.error()));
    if (path_entry_exists(*file)) ledger.refresh_recorded_file_digest(*file);
  }
  if (path_entry_exists(*temp_index)) ledger.refresh_recorded_file_digest(*temp_index);

  // The record of a clean client is Path of Exile 1's: a Path of Exile 2
  // install keeps its own index copy as the way back.
  if (!plan.poe2 && plan.tracked && !marks.written) {
    std::vector<std::string> paths;
    std::vector<std::string> absolute;
    for (const auto& [path, bytes] : staged) paths.push_back(path);
    paths.push_back(temp_name);
    bool clean = true;
    for (const auto& path : paths) {
      auto file = join_checked_under_root(root, path);
      if (!file) {
        clean = false;
        break;
      }
      absolute.push_back(ledger::path_text(*file));
      if (path != poe_bundle::index_path && path_entry_exists(*file)) clean = false;
    }
    if (clean && !ledger.ledger_records_other_files(root, absolute)) {
      auto on_disk = read_index(root, K::write_verification_failed);
      if (on_disk && localization_sha256_hex(*on_disk) == plan.receipt.source_index_sha256) {
        auto receipt = receipt_from_plan(plan);
        receipt.language.reset();
        receipt.version.reset();
        receipt.applied_index_sha256 = receipt.source_index_sha256;
        receipt.files.clear();
        receipt.physical.clear();
        receipt.skipped_files.clear();
        receipt.compatibility_confirmation.reset();
        receipt.committed = true;
        receipt.verified_at = verified_at;
        receipt.clean_restore = paths;
        ledger.put_poe_ledger_entry(root, std::move(receipt));
      }
    }
  }
  if (auto saved = ledger.persist_ledger(); !saved) {
    return fail(kind_message_text(K::write_verification_failed, saved.error()));
  }
  return fail(finish_apply_error(std::move(written).error(), plan, marks));
}

}  // namespace ridod::poe_localization
