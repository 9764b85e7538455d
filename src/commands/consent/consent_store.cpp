/*
 * Reads, builds and replaces the consent files, and matches receipts and version strings against
 * the built-in agreement table. `store_consent` is the central write: it resolves the accepted
 * version to a table entry and derives the receipt from it, so both files carry the same time. An
 * acceptance can be prepared beforehand by `acceptance_for_version` from a bare version, or by
 * `read_staged_acceptance` from the pending file. The functions here do not take
 * `consent_files_lock` themselves; a caller holds it from reading the state until storing it, or
 * two writers could overwrite each other's change.
 */
#include "commands/consent/consent_store.hpp"

#include <algorithm>

#include "core/base/utc_time.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/record_file.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::consent {

// These strings are the stored form of the stages and must agree with the `stages` list in
// consent.cpp. A stage added here alone would be written to the state file and then read there as
// no acceptance.
const json::EnumTable<ConsentStage>& json_enum(json::Tag<ConsentStage>) {
  static const json::EnumTable<ConsentStage> table(
      "ConsentStage",
      {{"login", ConsentStage::login}, {"update", ConsentStage::update}, {"upgrade-2.6", ConsentStage::upgrade_2_6}});
  return table;
}

const json::RecordForm<Acceptance>& json_record(json::Tag<Acceptance>) {
  static const auto declared = json::RecordForm<Acceptance>("Acceptance", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("version", &Acceptance::version)
                                   .field("at", &Acceptance::at)
                                   .field("via", &Acceptance::via);
  return declared;
}

const json::RecordForm<ClientState>& json_record(json::Tag<ClientState>) {
  static const auto declared =
      json::RecordForm<ClientState>("ClientState", json::Casing::camel, json::UnknownKeys::skip)
          .field("upgrade260Checked", &ClientState::upgrade260_checked, json::defaulted_field)
          .field("accepted", &ClientState::accepted);
  return declared;
}

const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>) {
  static const auto declared = json::RecordForm<Receipt>("Receipt", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("contract", &Receipt::contract)
                                   .field("terms", &Receipt::terms)
                                   .field("scopes", &Receipt::scopes)
                                   .field("consentedAt", &Receipt::consented_at);
  return declared;
}

// Compares the whole version string. The pointer leads into tables that are never destroyed, so it
// stays valid until the process ends; null means the version is in neither table.
const Agreement* find_agreement(std::string_view version) {
  if (agreement_version(current_agreement()) == version) return &current_agreement();
  for (const Agreement& earlier : previous_agreements()) {
    if (agreement_version(earlier) == version) return &earlier;
  }
  return nullptr;
}

Result<ClientState, std::string> read_client_state(const std::filesystem::path& data_folder, Quarantine quarantine) {
  return json::read_capped_json_record<ClientState>(
      data_folder / consent_state_file, consent_file_cap, quarantine == Quarantine::yes,
      [](const std::filesystem::path& path, std::string_view reason) { return fs::quarantine_broken_record(path, reason); });
}

// A caller has two layers to test: the Result tells whether reading worked, and the optional
// inside it whether there was a file.
Result<std::optional<Receipt>, std::string> read_consent_record(const std::filesystem::path& data_folder) {
  auto bytes = json::read_record_bytes(data_folder / consent_receipt_file, consent_file_cap);
  if (!bytes) {
    if (const auto* io = std::get_if<IoError>(&bytes.error())) return fail(io->display());
    return fail(std::string(receipt_too_large_text));
  }
  if (!*bytes) return std::optional<Receipt>();
  auto receipt = json::from_text<Receipt>(**bytes);
  if (!receipt) return fail(receipt.error().display());
  return std::optional<Receipt>(std::move(*receipt));
}

std::optional<Acceptance> read_staged_acceptance(const std::filesystem::path& data_folder) {
  auto read = json::read_capped_json_record<Acceptance>(data_folder / consent_pending_file, consent_file_cap);
  if (!read || !*read || !is_valid_staged_acceptance(**read)) return std::nullopt;
  return **read;
}

Result<void, std::string> write_consent_text(const std::filesystem::path& target, const std::string& text) {
  // With an empty data folder the target is just a file name, which has no parent path; without
  // this check the write would land in the current directory.
  if (!target.has_parent_path()) return fail(std::string(missing_folder_text));
  auto written = fs::write_file_via_temp(target, text, fs::TempFlush::to_disk);
  if (!written) return fail(written.error().display());
  return ok;
}

Result<void, std::string> remove_file_if_present(const std::filesystem::path& path) {
  auto removed = platform::remove_file(path);
  // A file that is already gone counts as success, so withdrawing consent twice is no error.
  if (!removed && removed.error().kind() != IoErrorKind::not_found) return fail(removed.error().display());
  return ok;
}

namespace {
template <class T>
std::string compact_text(const T& record) {
  auto text = json::to_json_text(record);
  return text ? std::move(*text) : std::string();
}
}  // namespace

Result<void, std::string> store_consent(const std::filesystem::path& data_folder, ClientState& state,
                                        const std::optional<Acceptance>& accepted) {
  // The caller's state takes the new value before any file is touched, so after a failure it can
  // differ from what is on disk.
  state.accepted = accepted;
  if (!accepted) {
    // The receipt goes first: a stop right after this leaves a state file that may still name an
    // acceptance, but no receipt to confirm it, and that reads as not accepted.
    RIDOD_TRY_VOID(remove_file_if_present(data_folder / consent_receipt_file));
    platform::crash_point(crash_consent_after_receipt_removed);
    return write_consent_text(data_folder / consent_state_file, compact_text(state));
  }
  const Agreement* agreement = find_agreement(accepted->version);
  // An unknown version ends here with neither file touched, since there is no entry to take the
  // receipt's terms and scopes from.
  if (agreement == nullptr) return fail(std::string(unknown_agreement_text));
  RIDOD_TRY_VOID(write_consent_text(data_folder / consent_state_file, compact_text(state)));
  platform::crash_point(crash_consent_after_state);
  // The time is copied unchanged because the two are later compared as text; even an equal moment
  // written differently would not match.
  const Receipt receipt{1, agreement->terms, agreement->scopes, accepted->at};
  RIDOD_TRY_VOID(write_consent_text(data_folder / consent_receipt_file, compact_text(receipt)));
  platform::crash_point(crash_consent_after_receipt);
  return ok;
}

// The same rule as `receipt_confirms` in consent.cpp, applied to the typed record. The two have to
// change together, or they would answer differently for the same files.
bool receipt_matches(const Agreement& agreement, std::string_view at, const Receipt& receipt) {
  if (receipt.contract != 1 || receipt.terms != agreement.terms) return false;
  if (receipt.scopes.size() != agreement.scopes.size()) return false;
  for (const auto& scope : agreement.scopes) {
    if (std::find(receipt.scopes.begin(), receipt.scopes.end(), scope) == receipt.scopes.end()) return false;
  }
  return !at.empty() && at == receipt.consented_at;
}

// Counts the table entries a receipt could have been made from, leaving its time aside. Terms
// 2026-11-24 with the five scopes fit one entry. Terms 2026-11-30 with the five scopes fit three,
// because those entries differ in the privacy date, which a receipt does not hold.
std::size_t count_matching_agreements(const Receipt& receipt) {
  if (receipt.contract != 1) return 0;
  auto matches = [&receipt](const Agreement& agreement) {
    if (agreement.terms != receipt.terms || agreement.scopes.size() != receipt.scopes.size()) return false;
    return std::all_of(agreement.scopes.begin(), agreement.scopes.end(), [&](const std::string& scope) {
      return std::find(receipt.scopes.begin(), receipt.scopes.end(), scope) != receipt.scopes.end();
    });
  };
  std::size_t count = matches(current_agreement()) ? 1 : 0;
  for (const Agreement& earlier : previous_agreements()) count += matches(earlier) ? 1 : 0;
  return count;
}

// If the state already names this version, its acceptance comes back unchanged, with its own time
// and stage. Otherwise a new one is built with stage `login`, and a receipt that fails to read is
// treated like a missing one, leaving `now` as the time.
std::optional<Acceptance> acceptance_for_version(const std::filesystem::path& data_folder, const ClientState& state,
                                                 std::string_view version, const std::string& now) {
  const Agreement* agreement = find_agreement(version);
  if (agreement == nullptr) return std::nullopt;
  if (state.accepted && state.accepted->version == version) return state.accepted;
  std::string at = now;
  if (auto receipt = read_consent_record(data_folder); receipt && *receipt) {
    const Receipt& r = **receipt;
    const bool same_entry = r.contract == 1 && r.terms == agreement->terms && r.scopes.size() == agreement->scopes.size() &&
                            std::all_of(agreement->scopes.begin(), agreement->scopes.end(), [&](const std::string& s) {
                              return std::find(r.scopes.begin(), r.scopes.end(), s) != r.scopes.end();
                            });
    // The receipt's time is reused only when the receipt can mean this entry and no other. With
    // three candidates, as for terms 2026-11-30, it does not show which version was accepted, so
    // `now` stands.
    if (same_entry && count_matching_agreements(r) == 1 && !r.consented_at.empty()) at = r.consented_at;
  }
  return Acceptance{std::string(version), at, ConsentStage::login};
}

bool is_valid_staged_acceptance(const Acceptance& acceptance) {
  if (acceptance.via != ConsentStage::update) return false;
  const std::string& v = acceptance.version;
  // The limit counts bytes, so a version in multi-byte characters reaches it with fewer than 200
  // characters.
  if (v.empty() || v.size() > 200) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (blank(v.front()) || blank(v.back())) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9F) return false;
  }
  std::string at = acceptance.at;
  // Index 10 is the separator after a date such as 2026-12-08. A lower-case t or a space there
  // becomes T for the parser, on a local copy, so the acceptance keeps its own spelling.
  if (at.size() > 10 && (at[10] == 't' || at[10] == ' ')) at[10] = 'T';
  return parse_rfc3339(at).has_value();
}

json::Value acceptance_value(const Acceptance& acceptance) {
  auto value = json::to_value(acceptance);
  return value ? std::move(*value) : json::Value();
}

std::mutex& consent_files_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace ridod::consent
