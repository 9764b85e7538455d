// The store of accepted signed documents: per source, layout and channel
// one head naming one signed copy. The copy is always written before the
// head, so a head never names a copy that was not completely written.
#include <mutex>

#include "commands/signed_sources/records.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/record_file.hpp"
#include "core/log/log.hpp"
#include "platform/errno_map.hpp"

namespace ridod::signed_sources {
namespace {

namespace stdfs = std::filesystem;

// One lock for every source, channel and layout.
std::mutex& signed_source_lock() {
  // Built on first use, which C++ makes thread-safe. The mutex is not recursive, so a function
  // that holds it may call only helpers that do not lock: accept_checked, load_checked,
  // has_accepted_signed_copy and the head readers.
  static std::mutex lock;
  return lock;
}

// Takes both cases, so an upper-case hash passes the form checks here and in is_cached_copy_name;
// only the later comparison with the computed hash is strict about case.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hash must be 64 hex digits, the length of a SHA-256 in hex. cached_copy_path puts it into a
// file name, so this check also keeps separators and dots out of that path.
bool head_fields_valid(const Head& head) {
  if (head.schema != 1 || head.hash.size() != 64) return false;
  return std::all_of(head.hash.begin(), head.hash.end(), is_hex_digit);
}

IoError io_error_of(const std::error_code& ec) { return platform::io_error_from_errno(ec.value()); }

// The file's own metadata, without following a link: none when missing.
Result<std::optional<stdfs::file_status>, IoError> own_status(const stdfs::path& path) {
  // The error_code overload keeps the call from throwing. A missing file can show up as an error
  // or as the type not_found, so both forms lead to the same empty result.
  std::error_code ec;
  const auto status = stdfs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<stdfs::file_status>();
    return fail(io_error_of(ec));
  }
  if (status.type() == stdfs::file_type::not_found) return std::optional<stdfs::file_status>();
  return std::optional<stdfs::file_status>(status);
}

// The status has to come from symlink_status, as own_status gives it; a status that follows links
// would describe the target and never report the link itself.
bool is_folder_or_link(const stdfs::file_status& status) {
  return stdfs::is_directory(status) || stdfs::is_symlink(status);
}

// Sets a damaged record aside and notes it in the log.
SignedResult<void> reset_corrupt_head(const SignedSource& source, const stdfs::path& path,
                                      std::string_view reason) {
  // Serves heads and migration records alike. When the file cannot be moved the caller gets
  // cache_write and must stop, because the damaged file is still in place.
  auto moved = fs::quarantine_broken_record(path, reason);
  if (!moved) return fail(SignedSourceErrorKind::cache_write);
  log::write_log_line("[signed] head reset after corruption: " + std::string(channel_word(source.channel)));
  return ok;
}

std::string lower_hex_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// Removes superseded copies on a best-effort basis: no failure is reported, since the new head and
// copy are already stored and a leftover file is met again by the next prune.
void prune_cache_folder(const SignedSource& source, CacheLayout layout, const stdfs::path& kept) {
  std::error_code ec;
  stdfs::directory_iterator it(cache_folder_path(source, layout), ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    // Only names of the form cached_copy_path builds are candidates, so a foreign file such as
    // "notes.txt" stays. The kept copy is compared by file name alone, which is enough inside one
    // folder.
    if (!is_cached_copy_name(name) || entry.path().filename() == kept.filename()) continue;
    std::error_code type_ec;
    // Looks at the entry itself and not at a link's target, so links and folders that carry a
    // matching name are left alone.
    const auto status = entry.symlink_status(type_ec);
    if (type_ec || !stdfs::is_regular_file(status)) continue;
    std::error_code remove_ec;
    stdfs::remove(entry.path(), remove_ec);
  }
}

// Steps shared by the normal accept (after its v2 check) and the legacy one.
SignedResult<SignedLoad> accept_checked(const SignedSource& source, CacheLayout layout, const Signed& fetched,
                                        const SignedVerifier& verifier) {
  // Sizes are checked before the verifier runs, so no time goes into hashing or parsing an
  // oversized pair. Here that is a schema error of the fetched document; load_checked reports the
  // same finding as cache_corrupt.
  if (fetched.raw.size() > source.document_cap || fetched.signature.size() > source.signature_cap) {
    return fail(SignedSourceErrorKind::schema);
  }
  // Verification comes before the store is touched: a refused document neither resets a head nor
  // writes a file. The layout is handed on because the verifier may choose its keys by it.
  auto verified = verifier(fetched.raw, fetched.signature, layout);
  if (!verified) return fail(verified.error());

  auto current = read_accepted_head_resetting(source, layout);
  if (!current) return fail(current.error());
  // Only a lower sequence is refused. With the head at 7, a document with 6 fails and one with 7
  // is accepted again, so fetching the current document twice is no error. Without a head there is
  // nothing to compare with.
  if (*current && verified->seq < (*current)->seq) return fail(SignedSourceErrorKind::sequence);

  // The hash covers the document alone, not its signature. Together with the sequence it names the
  // copy's file, and load_checked compares it with the stored document.
  const Head head{1, verified->seq, lower_hex_sha256(fetched.raw)};
  // The record is built in memory first, so a failure here leaves the store as it was.
  auto copy_bytes = write_signed_record(fetched);
  if (!copy_bytes) return fail(SignedSourceErrorKind::cache_write);
  const std::string head_bytes = serialize_head(head);

  const auto copy_path = cached_copy_path(source, layout, head);
  if (!fs::write_file_atomically(copy_path, *copy_bytes)) return fail(SignedSourceErrorKind::cache_write);
  // Until this write succeeds the old head is in force, and its copy is still there because
  // pruning has not run. A failure at this point therefore leaves the previous document loadable.
  if (!fs::write_file_atomically(accepted_head_path(source, layout), head_bytes)) {
    return fail(SignedSourceErrorKind::cache_write);
  }
  // Must stay after the head write: pruning earlier would delete the copy that the old head names.
  prune_cache_folder(source, layout, copy_path);
  // The last field is true for a document that was just accepted; load_checked sets it to false
  // for one read back from the store.
  return SignedLoad{std::move(*verified), layout, true};
}

// Steps 2 to 10 of the cached load.
SignedResult<std::optional<SignedLoad>> load_checked(const SignedSource& source, CacheLayout layout,
                                                     const SignedVerifier& verifier) {
  // Once v2 is in use, a v1 copy is refused even if it is intact, so a caller cannot drop back to
  // the older series.
  if (layout == CacheLayout::v1) {
    auto in_use = has_accepted_signed_copy(source);
    if (!in_use) return fail(in_use.error());
    if (*in_use) return fail(SignedSourceErrorKind::v2_required);
  }
  // This reader does not reset anything, so a damaged head is reported as cache_corrupt and stays
  // where it is. A caller that wants it set aside has to do so beforehand.
  auto head = read_accepted_head(source, layout);
  if (!head) return fail(SignedSourceErrorKind::cache_corrupt);
  // No head means nothing was accepted yet. That is an empty success and not an error.
  if (!*head) return std::optional<SignedLoad>();

  // Bounds the file as stored, which may need more room than the texts it carries. With caps of
  // 1000 and 100 bytes the file may have 1100 * 6 + 256 = 6856 bytes; the real caps are applied
  // after decoding.
  const std::uint64_t read_cap = (source.document_cap + source.signature_cap) * 6 + 256;
  auto bytes = fs::read_regular_file_capped(cached_copy_path(source, layout, **head), read_cap);
  // The head promised this copy, so every failure to read it, including a file above the cap, is
  // reported as cache_missing.
  if (!bytes) return fail(SignedSourceErrorKind::cache_missing);
  auto copy = read_signed_record(*bytes);
  if (!copy) return fail(SignedSourceErrorKind::cache_corrupt);
  // Needed in addition to the file cap, which is several times larger and would let through a
  // decoded document above its own limit.
  if (copy->raw.size() > source.document_cap || copy->signature.size() > source.signature_cap) {
    return fail(SignedSourceErrorKind::cache_corrupt);
  }
  // Compared byte for byte: a head written in upper case never matches.
  if (lower_hex_sha256(copy->raw) != (*head)->hash) return fail(SignedSourceErrorKind::cache_corrupt);
  // The signature is checked again on every load, so a copy that no longer passes the verifier is
  // not returned even though it was accepted earlier.
  auto verified = verifier(copy->raw, copy->signature, layout);
  if (!verified) return fail(verified.error());
  // The hash ties the head to the bytes, but the head's sequence is a separate field. This check
  // ties it to the signed content, so the number that accept_checked compares against is the
  // document's own.
  if (verified->seq != (*head)->seq) return fail(SignedSourceErrorKind::cache_corrupt);
  return std::optional<SignedLoad>(SignedLoad{std::move(*verified), layout, false});
}

}  // namespace

// The kind does not become part of any store path, so two sources stay apart only through their
// roots. The game key is set for a catalog alone, and load_cached_signed_document compares the
// kind name as text.
SignedSource SignedSource::make(std::filesystem::path root, ReleaseChannel channel, const SignedSourceKind& kind,
                                std::uint64_t document_cap, std::uint64_t signature_cap) {
  SignedSource source;
  source.root = std::move(root);
  source.channel = channel;
  source.document_cap = document_cap;
  source.signature_cap = signature_cap;
  switch (kind.tag) {
    case SignedSourceKindTag::tools: source.kind_name = "tools"; break;
    case SignedSourceKindTag::catalog:
      source.kind_name = "catalog";
      source.game_key = kind.game_key;
      break;
    case SignedSourceKindTag::voice: source.kind_name = "voice"; break;
    case SignedSourceKindTag::finder: source.kind_name = "finder"; break;
  }
  return source;
}

std::string serialize_head(const Head& head) {
  auto text = json::to_json_text(head, json::Style::compact);
  return text ? std::move(*text) : std::string();
}

// Gives an empty string when serialisation fails; migrate_legacy_signed_document tests for that
// before it writes the record.
std::string serialize_migration(const Migration& migration) {
  auto text = json::to_json_text(migration, json::Style::compact);
  return text ? std::move(*text) : std::string();
}

std::filesystem::path accepted_head_path(const SignedSource& source, CacheLayout layout) {
  return source.root / "accepted" / std::string(layout_word(layout)) /
         (std::string(channel_word(source.channel)) + ".json");
}

// Each channel has its own folder within a layout, which is why pruning after an accept cannot
// remove a copy that another channel's head names.
std::filesystem::path cache_folder_path(const SignedSource& source, CacheLayout layout) {
  return source.root / "cache" / std::string(layout_word(layout)) / std::string(channel_word(source.channel));
}

// is_cached_copy_name has to recognise what is formed here; change both together, or pruning will
// skip its own files. Sequence 12 gives "12-", the 64 digits of the hash and ".signed.json".
std::filesystem::path cached_copy_path(const SignedSource& source, CacheLayout layout, const Head& head) {
  return cache_folder_path(source, layout) / (std::to_string(head.seq) + "-" + head.hash + ".signed.json");
}

std::filesystem::path legacy_migration_path(const SignedSource& source, MigrationRecordForm form) {
  // The shared form has one record for the whole root, so a migration done for one channel counts
  // for all of them. The other form keeps a record per channel.
  if (form == MigrationRecordForm::shared) return source.root / "legacy-migration.json";
  return source.root / "legacy-migrations" / (std::string(channel_word(source.channel)) + ".json");
}

bool is_cached_copy_name(std::string_view name) {
  constexpr std::string_view suffix = ".signed.json";
  // Using <= also refuses a name that is nothing but the suffix.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  // Splits at the first dash. For "12-" plus 64 digits the dash is at 2, the sequence is "12" and
  // the rest is the hash. A second dash would fall into the hash and fail the digit test; a
  // leading dash means an empty sequence.
  const auto dash = stem.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  const std::string_view seq = stem.substr(0, dash);
  const std::string_view hash = stem.substr(dash + 1);
  if (!std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), is_hex_digit);
}

// Asks only whether a v2 head exists, not whether it is valid, and so decides if v1 may still be
// used. A store that cannot be examined is an error and not a "no", which would open the way to
// v1.
SignedResult<bool> has_accepted_signed_copy(const SignedSource& source) {
  const auto head_path = accepted_head_path(source, CacheLayout::v2);
  auto status = own_status(head_path);
  if (!status) return fail(SignedSourceErrorKind::cache_corrupt);
  // Whatever sits at the path counts, even a folder or a link.
  if (*status) return true;
  // A head set aside as damaged still marks v2 as in use.
  auto copies = fs::list_quarantined_copies(head_path);
  if (!copies) return fail(SignedSourceErrorKind::cache_corrupt);
  return !copies->empty();
}

// The failure carries either an IoError or a text. The difference steers the caller:
// read_accepted_head_resetting sets the file aside on a text and leaves it alone on an IoError.
Result<std::optional<Head>, HeadReadFailure> read_accepted_head(const SignedSource& source, CacheLayout layout) {
  const auto path = accepted_head_path(source, layout);
  auto status = own_status(path);
  if (!status) return fail(HeadReadFailure(std::move(status).error()));
  if (!*status) return std::optional<Head>();
  if (is_folder_or_link(**status)) {
    // Reported as an IoError on purpose of that split: a folder or link at the head's path is not
    // moved to quarantine.
    return fail(HeadReadFailure(IoError::custom(IoErrorKind::invalid_data,
                                                std::string(signed_metadata_not_regular_text))));
  }
  auto read = json::read_capped_json_record<Head>(path, head_record_cap);
  if (!read) {
    if (auto* io = std::get_if<IoError>(&read.error())) return fail(HeadReadFailure(*io));
    return fail(HeadReadFailure(std::get<std::string>(read.error())));
  }
  if (!*read) return std::optional<Head>();
  // The JSON was readable but its values are not usable, so this is a text failure and the head
  // can be reset.
  if (!head_fields_valid(**read)) return fail(HeadReadFailure(std::string(invalid_signed_metadata_text)));
  return std::move(*read);
}

SignedResult<std::optional<Head>> read_accepted_head_resetting(const SignedSource& source, CacheLayout layout) {
  auto head = read_accepted_head(source, layout);
  if (head) return std::move(*head);
  // An I/O error says nothing about the content, and the next read may succeed, so the head is not
  // moved.
  if (std::holds_alternative<IoError>(head.error())) return fail(SignedSourceErrorKind::cache_corrupt);
  auto reset = reset_corrupt_head(source, accepted_head_path(source, layout), std::get<std::string>(head.error()));
  if (!reset) return fail(reset.error());
  // After the reset the store reads as having no head. For v2 the quarantined file still marks the
  // layout as in use, so v1 stays refused.
  return std::optional<Head>();
}

SignedResult<SignedLoad> accept_signed_document(const SignedSource& source, CacheLayout layout,
                                                const Signed& fetched, const SignedVerifier& verifier) {
  // Held over the sequence check and both writes. Otherwise two accepts could both compare with
  // the old head, and the lower sequence could be written last.
  std::lock_guard lock(signed_source_lock());
  if (layout == CacheLayout::v1) {
    auto in_use = has_accepted_signed_copy(source);
    if (!in_use) return fail(in_use.error());
    if (*in_use) return fail(SignedSourceErrorKind::v2_required);
  }
  return accept_checked(source, layout, fetched, verifier);
}

SignedResult<SignedLoad> accept_legacy_signed_copy(const SignedSource& source, const Signed& legacy,
                                                   const SignedVerifier& verifier) {
  // Takes no lock and does not ask whether v2 is in use; the caller must have done both.
  // migrate_legacy_signed_document calls it with the mutex held, so locking here would deadlock.
  return accept_checked(source, CacheLayout::v1, legacy, verifier);
}

SignedResult<std::optional<SignedLoad>> load_cached_signed_document(const SignedSource& source,
                                                                    CacheLayout layout,
                                                                    const SignedVerifier& verifier) {
  std::lock_guard lock(signed_source_lock());
  if (source.kind_name == "finder") {
    // A damaged finder head is set aside before it is read again.
    auto head = read_accepted_head_resetting(source, layout);
    // Only the failure matters here, as load_checked reads the head again. For this kind a damaged
    // head thus ends as "no document" and not as cache_corrupt.
    if (!head) return fail(head.error());
  }
  return load_checked(source, layout, verifier);
}

SignedResult<std::optional<SignedLoad>> load_signed_document_with_fallback(const SignedSource& source,
                                                                           const SignedVerifier& verifier) {
  std::lock_guard lock(signed_source_lock());
  auto in_use = has_accepted_signed_copy(source);
  if (!in_use) return fail(in_use.error());
  // Chosen by use, not by whether the load succeeds. If the v2 head was set aside, v2 is still
  // chosen and the result is empty; a v1 copy is not brought back.
  const CacheLayout layout = *in_use ? CacheLayout::v2 : CacheLayout::v1;
  auto loaded = load_checked(source, layout, verifier);
  if (!loaded) {
    log_manifest_event(source, "cacheUnavailable", kind_name(loaded.error()));
    return fail(loaded.error());
  }
  return loaded;
}

SignedResult<void> migrate_legacy_signed_document(const SignedSource& source, MigrationRecordForm form,
                                                  const std::optional<Signed>& legacy,
                                                  const SignedVerifier& verifier) {
  std::lock_guard lock(signed_source_lock());
  auto in_use = has_accepted_signed_copy(source);
  if (!in_use) return fail(in_use.error());
  const CacheLayout layout = *in_use ? CacheLayout::v2 : CacheLayout::v1;
  // The head's value is not needed; the call sets a damaged head aside before the migration goes
  // on, and stops on one that cannot be read.
  auto head = read_accepted_head_resetting(source, layout);
  if (!head) return fail(head.error());

  const auto record_path = legacy_migration_path(source, form);
  auto status = own_status(record_path);
  if (!status) return fail(SignedSourceErrorKind::cache_corrupt);
  if (*status) {
    if (is_folder_or_link(**status)) return fail(SignedSourceErrorKind::cache_corrupt);
    auto record = json::read_capped_json_record<Migration>(record_path, head_record_cap);
    std::optional<std::string> damage;
    if (!record) {
      if (std::holds_alternative<IoError>(record.error())) return fail(SignedSourceErrorKind::cache_corrupt);
      damage = std::get<std::string>(record.error());
    } else if (*record) {
      // A valid record ends the migration for good, and the legacy copy is not looked at again.
      if ((*record)->schema == 1) return ok;
      damage = std::string(invalid_signed_metadata_text);
    }
    if (damage) {
      // A damaged record proves nothing about an earlier run, so it is moved away and the
      // migration runs again.
      auto reset = reset_corrupt_head(source, record_path, *damage);
      if (!reset) return fail(reset.error());
    }
  }

  if (legacy) {
    // Collects the reason for a refusal without returning, because the kind of refusal decides
    // below between trying again and recording the migration as done.
    std::optional<SignedSourceErrorKind> refused;
    auto again = has_accepted_signed_copy(source);
    if (!again) {
      refused = again.error();
    } else if (*again) {
      refused = SignedSourceErrorKind::v2_required;
    } else {
      auto accepted = accept_legacy_signed_copy(source, *legacy, verifier);
      if (!accepted) {
        refused = accepted.error();
      } else {
        log_manifest_event(source, "legacyMigrated", "v1");
      }
    }
    if (refused) {
      // A store that cannot be read or written is tried again next time.
      if (*refused == SignedSourceErrorKind::cache_corrupt || *refused == SignedSourceErrorKind::cache_write) {
        return fail(*refused);
      }
      // These two kinds mean the store already holds something newer: a head with a higher
      // sequence, or v2. The legacy copy is then merely superseded, so no rejection is logged.
      if (*refused != SignedSourceErrorKind::sequence && *refused != SignedSourceErrorKind::v2_required) {
        log_manifest_event(source, "legacyRejected", kind_name(*refused));
      }
    }
  }

  // Written last, and also when there was no legacy copy or it was refused, so the same copy is
  // not tried at each run. If the program stops before this, the next run repeats the accept,
  // which passes because an equal sequence is allowed.
  const std::string record_bytes = serialize_migration(Migration{1, source.channel});
  if (record_bytes.empty() || !fs::write_file_atomically(record_path, record_bytes)) {
    return fail(SignedSourceErrorKind::cache_write);
  }
  return ok;
}

// Changes nothing and takes no lock. A damaged record is only reported as pending; setting it
// aside is left to migrate_legacy_signed_document.
SignedResult<bool> legacy_migration_pending(const SignedSource& source, MigrationRecordForm form) {
  auto in_use = has_accepted_signed_copy(source);
  if (!in_use) return fail(SignedSourceErrorKind::cache_corrupt);
  // With v2 in use a legacy copy would be refused anyway, so nothing is pending even if no record
  // was ever written.
  if (*in_use) return false;
  const auto record_path = legacy_migration_path(source, form);
  auto status = own_status(record_path);
  if (!status) return fail(SignedSourceErrorKind::cache_corrupt);
  if (!*status) return true;
  if (is_folder_or_link(**status)) return fail(SignedSourceErrorKind::cache_corrupt);
  auto record = json::read_capped_json_record<Migration>(record_path, head_record_cap);
  if (!record) {
    if (std::holds_alternative<IoError>(record.error())) return fail(SignedSourceErrorKind::cache_corrupt);
    return true;
  }
  if (!*record) return true;
  // Mirrors the migration's own test: only schema 1 counts as done.
  return (*record)->schema != 1;
}

}  // namespace ridod::signed_sources
