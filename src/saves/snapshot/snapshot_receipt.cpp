/*
 * Turns snapshot receipts and frozen source records into JSON files and back, refusing content
 * that contradicts itself. A receipt passes through ReceiptText, the plain form of the file, and
 * check_invariants runs both before a write and after a parse, so the two directions accept the
 * same receipts. Writing goes to a pending name first and then moves into place, which makes the
 * receipt's final name the sign of a finished snapshot for read_snapshot_record. The source record
 * follows a similar path, but its write is handed to the payload layer.
 */
#include "saves/snapshot/snapshot_receipt.hpp"

#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/payload/block_call_args.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;

// The receipt as it stands in the file.
struct ReceiptText {
  std::string reason;
  std::string created_at;
  std::optional<std::string> backup_id;
  std::optional<std::string> archive_sha256;
  std::string content_sha256;
  // Optional so that a missing key can be told from a written false, which parse_receipt_text
  // refuses.
  std::optional<bool> live_automatic;
  std::optional<std::map<std::string, std::uint64_t>> steam_times;
  RootTreeMap tree;
};

const json::RecordForm<ReceiptText>& json_record(json::Tag<ReceiptText>) {
  // Built once, on the first call. The defaulted fields may be missing from a file, and they are
  // left out on writing when they hold nothing.
  static const auto d =
      json::RecordForm<ReceiptText>("Receipt", json::Casing::camel, json::UnknownKeys::refuse)
          .field("reason", &ReceiptText::reason)
          .field("created_at", &ReceiptText::created_at)
          .field("backup_id", &ReceiptText::backup_id)
          .field("archive_sha256", &ReceiptText::archive_sha256, json::FieldOptions{.key = "archiveSha256"})
          .field("content_sha256", &ReceiptText::content_sha256, json::FieldOptions{.key = "contentSha256"})
          .field("live_automatic", &ReceiptText::live_automatic,
                 json::FieldOptions{.defaulted = true, .skip_if_none = true})
          .field("steam_times", &ReceiptText::steam_times, json::FieldOptions{.defaulted = true, .skip_if_none = true})
          .field("tree", &ReceiptText::tree);
  return d;
}

SaveError receipt_integrity(std::string detail) { return SaveError::of(SaveErrorKind::integrity, std::move(detail)); }

bool is_lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  // Uppercase digits are refused because digests are compared as text, where the same digest in
  // another case would count as different.
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

SaveResult<void> check_invariants(const Receipt& receipt) {
  // Computed anew from the tree, so a tree that was altered or cut short after the digest was
  // taken is noticed.
  const std::string digest = RIDOD_TRY(content_digest_of(receipt.tree));
  if (receipt.content_sha256 != digest) return fail(receipt_integrity("content digest differs from the tree"));
  // Files, backup id and archive digest come together or not at all: a tree of three files needs
  // both values, a tree of none must have neither.
  if (receipt.backup_id.has_value() != (file_count_of(receipt.tree) > 0))
    return fail(receipt_integrity("backup id present exactly when files are"));
  if (receipt.archive_sha256.has_value() != receipt.backup_id.has_value())
    return fail(receipt_integrity("archive digest present exactly with the backup id"));
  if (receipt.archive_sha256 && !is_lower_hex_64(*receipt.archive_sha256))
    return fail(receipt_integrity("archive digest malformed"));
  if (!parse_rfc3339(receipt.created_at)) return fail(receipt_integrity("creation time malformed"));
  return ok;
}

}  // namespace

// These words are stored in receipts, so changing one makes existing receipts with it unreadable
// unless parse_reason_word still accepts the old word.
std::string_view reason_word(Reason reason) {
  switch (reason) {
    case Reason::manual: return "manual";
    case Reason::pre_restore: return "pre-restore";
    case Reason::post_exit: return "post-exit";
    case Reason::post_exit_after_crash: return "post-exit-after-crash";
    case Reason::automatic: return "automatic";
    case Reason::cloud: return "cloud";
  }
  return "manual";
}

std::optional<Reason> parse_reason_word(std::string_view word) {
  // Matching through reason_word keeps both directions on one spelling. A new reason must be added
  // to this list too, or its receipts could be written but not read back.
  for (const Reason r : {Reason::manual, Reason::pre_restore, Reason::post_exit, Reason::post_exit_after_crash,
                         Reason::automatic, Reason::cloud}) {
    if (reason_word(r) == word) return r;
  }
  // An older writer's word for the automatic snapshot.
  if (word == "post-exit-local-only") return Reason::automatic;
  return std::nullopt;
}

// Decides which snapshots find_latest_automatic_snapshot considers; manual, pre_restore and cloud
// ones are passed over there.
bool is_automatic_reason(Reason reason) {
  return reason == Reason::post_exit || reason == Reason::post_exit_after_crash || reason == Reason::automatic;
}

// The digest is the SHA-256 of the tree's compact JSON text, so it depends on the exact form of
// that text. A change in how the tree is written would make stored receipts fail check_invariants.
SaveResult<std::string> content_digest_of(const RootTreeMap& tree) {
  auto text = json::to_json_text(tree, json::Style::compact);
  if (!text) return fail(receipt_integrity("tree cannot be written"));
  return crypto::sha256_hex(*text);
}

std::size_t file_count_of(const RootTreeMap& tree) {
  std::size_t count = 0;
  // A root can be listed without a member; it counts as no files.
  for (const auto& [key, member] : tree) count += member ? member->files.size() : 0;
  return count;
}

SaveResult<std::string> write_receipt_text(const Receipt& receipt) {
  ReceiptText text{std::string(reason_word(receipt.reason)), receipt.created_at, receipt.backup_id,
                   receipt.archive_sha256, receipt.content_sha256,
                   receipt.live_automatic ? std::optional<bool>(true) : std::nullopt, receipt.steam_times,
                   receipt.tree};
  auto written = json::to_json_text(text, json::Style::compact);
  if (!written) return fail(receipt_integrity("receipt cannot be written"));
  // The same cap as in parse_receipt_text, so no receipt is stored that could not be read again.
  if (written->size() > receipt_cap) return fail(receipt_integrity("receipt over 8 MiB"));
  return std::move(*written);
}

SaveResult<Receipt> parse_receipt_text(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parsing work.
  if (text.size() > receipt_cap) return fail(receipt_integrity("receipt over 8 MiB"));
  auto parsed = json::from_text<ReceiptText>(text);
  if (!parsed) return fail(receipt_integrity("receipt unreadable"));
  auto reason = parse_reason_word(parsed->reason);
  if (!reason) return fail(receipt_integrity("unknown reason"));
  if (parsed->live_automatic && !*parsed->live_automatic) return fail(receipt_integrity("liveAutomatic written false"));
  Receipt receipt{*reason, std::move(parsed->created_at), std::move(parsed->backup_id),
                  std::move(parsed->archive_sha256), std::move(parsed->content_sha256),
                  parsed->live_automatic.value_or(false), std::move(parsed->steam_times), std::move(parsed->tree)};
  // Comes last because the checks need the complete receipt; text that is well-formed JSON can
  // still fail here.
  RIDOD_TRY_VOID(check_invariants(receipt));
  return receipt;
}

SaveResult<void> write_local_save_snapshot_record(const stdfs::path& snapshot_folder, const Receipt& receipt) {
  // Checked before the folder is touched, so a receipt that breaks a rule leaves no file behind.
  RIDOD_TRY_VOID(check_invariants(receipt));
  const std::string text = RIDOD_TRY(write_receipt_text(receipt));
  const stdfs::path pending = snapshot_folder / pending_receipt_name;
  // A failed write keeps the system's code: a full disk is told as one.
  const auto failed = [](const RuntimeStatus& status, std::string what) {
    const std::string message = status.detail.message.value_or(status.display());
    if (status.detail.os_code) return SaveError::of_io(IoError::from_os(*status.detail.os_code, message), std::move(what));
    return SaveError::of_text(status.display());
  };
  if (auto written = fs::write_file_atomically(pending, text); !written)
    return fail(failed(written.error(), "write the receipt"));
  // A stop at this point leaves only the pending file. read_snapshot_record opens the final name
  // alone, so such a snapshot does not show up in listings.
  platform::crash_point(crash_receipt_pending);
  if (auto moved = fs::move_file_replace_checked(pending, snapshot_folder / receipt_name); !moved)
    return fail(failed(moved.error(), "put the receipt in place"));
  return ok;
}

// A missing, oversized, malformed or contradictory receipt all give none, without a cause. Callers
// that walk a store skip that snapshot and go on with the others.
std::optional<Receipt> read_snapshot_record(const stdfs::path& snapshot_folder) {
  auto text = fs::read_regular_file_capped(snapshot_folder / receipt_name, receipt_cap);
  if (!text) return std::nullopt;
  auto receipt = parse_receipt_text(*text);
  if (!receipt) return std::nullopt;
  return std::move(*receipt);
}

// Only live_automatic may be missing from the text, and it then takes its default; an unknown key
// fails the whole record.
const json::RecordForm<FrozenSource>& json_record(json::Tag<FrozenSource>) {
  static const auto d = json::RecordForm<FrozenSource>("FrozenSource", json::Casing::camel, json::UnknownKeys::refuse)
                            .field("tree", &FrozenSource::tree)
                            .field("steam_times", &FrozenSource::steam_times)
                            .field("live_automatic", &FrozenSource::live_automatic, json::FieldOptions{.defaulted = true});
  return d;
}

json::JsonResult<FrozenSource> read_frozen_source(std::string_view text) { return json::from_text<FrozenSource>(text); }

SaveResult<void> write_backup_source_file(const stdfs::path& frozen_folder, const FrozenSource& source) {
  // One writer of the file: the record's text goes through a flushed
  // temporary and a move that never replaces, so a crash leaves no file
  // or the whole one.
  auto tree = json::to_value(source.tree);
  if (!tree) return fail(receipt_integrity("source record: " + tree.error().display()));
  // Stays as default-constructed when the source has no steam times, and is passed on that way.
  json::Value times;
  if (source.steam_times) {
    auto value = json::to_value(*source.steam_times);
    if (!value) return fail(receipt_integrity("source record: " + value.error().display()));
    times = std::move(*value);
  }
  auto written = payload::write_backup_source_file(
      frozen_folder, payload::FrozenSource{std::move(*tree), std::move(times), source.live_automatic});
  if (written) return ok;
  // An I/O error keeps its own detail; the other kind of failure is reported as a record over the
  // size cap.
  if (const auto* io = std::get_if<IoError>(&written.error())) return fail(SaveError::of_io(*io, "write source.json"));
  return fail(receipt_integrity("source record over 8 MiB"));
}

// Unlike read_snapshot_record, a failure here is returned as an integrity error that names the
// cause, so the caller can tell a file it could not read from one it could not parse.
SaveResult<FrozenSource> read_backup_source_file(const stdfs::path& frozen_folder) {
  auto text = fs::read_regular_file_capped(frozen_folder / frozen_source_name, receipt_cap);
  if (!text) return fail(receipt_integrity("source.json unreadable"));
  auto source = read_frozen_source(*text);
  if (!source) return fail(receipt_integrity("source.json: " + source.error().display()));
  return std::move(*source);
}

}  // namespace ridod::saves
