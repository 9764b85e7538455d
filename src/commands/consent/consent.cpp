/*
 * Answers from two files on disk whether an agreement entry has been accepted.
 * `is_agreement_accepted` takes the acceptance out of the state file and compares its version with
 * the entry's, and only then reads the receipt and has it confirm the same entry and the same
 * time. Neither file is enough alone. `has_accepted_agreement` runs this for the current entry and
 * then for the earlier entries that still count. The files are read afresh for each check, so a
 * change on disk shows in the next call.
 */
#include "commands/consent/consent.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"

namespace ridod::consent {
namespace {

constexpr std::uint64_t stored_file_cap = 65536;

// Takes the first `count` names, so the order of the list is part of each agreement: 3 gives
// tools.prepare, tools.autoOpen and tools.capture, and 4 adds tools.gameMods. A new name belongs
// at the end, or the scopes of the earlier agreements change. `count` must be at most 5, the size
// of the array.
std::vector<std::string> scopes_upto(std::size_t count) {
  static constexpr std::array<std::string_view, 5> all = {"tools.prepare", "tools.autoOpen", "tools.capture",
                                                          "tools.gameMods", "mods.community"};
  return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
}

struct StoredAcceptance {
  std::string version;
  std::string at;
};

// The "accepted" of consent-state.json; none for a missing, unreadable,
// oversized or malformed file and for a null or absent acceptance.
std::optional<StoredAcceptance> read_acceptance(const std::filesystem::path& data_folder) {
  auto bytes = log::read_diagnostics_file_capped(data_folder / "consent-state.json", stored_file_cap);
  if (!bytes) return std::nullopt;
  auto state = json::from_text<json::Value>(*bytes);
  if (!state || !state->is_object()) return std::nullopt;
  // The key may be absent, but a value that is not a boolean rejects the whole file, even when its
  // acceptance is well formed.
  if (const json::Value* checked = state->as_object().find("upgrade260Checked");
      checked != nullptr && !checked->is_bool()) {
    return std::nullopt;
  }
  const json::Value* accepted = state->as_object().find("accepted");
  if (accepted == nullptr || !accepted->is_object()) return std::nullopt;
  const auto& object = accepted->as_object();
  // Exactly three members, together with the three lookups below succeeding, leaves no room for
  // another key.
  if (object.size() != 3) return std::nullopt;
  const json::Value* version = object.find("version");
  const json::Value* at = object.find("at");
  const json::Value* via = object.find("via");
  if (version == nullptr || at == nullptr || via == nullptr) return std::nullopt;
  if (!version->is_string() || !at->is_string() || !via->is_string()) return std::nullopt;
  static constexpr std::array<std::string_view, 3> stages = {"login", "update", "upgrade-2.6"};
  if (std::find(stages.begin(), stages.end(), via->as_string()) == stages.end()) return std::nullopt;
  return StoredAcceptance{version->as_string(), at->as_string()};
}

struct StoredReceipt {
  std::uint64_t contract = 0;
  std::string terms;
  std::vector<std::string> scopes;
  std::string consented_at;
};

std::optional<StoredReceipt> read_receipt(const std::filesystem::path& data_folder) {
  auto bytes = log::read_diagnostics_file_capped(data_folder / "consent.json", stored_file_cap);
  if (!bytes) return std::nullopt;
  auto value = json::from_text<json::Value>(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  const json::Value* contract = object.find("contract");
  const json::Value* terms = object.find("terms");
  const json::Value* scopes = object.find("scopes");
  const json::Value* consented_at = object.find("consentedAt");
  if (contract == nullptr || terms == nullptr || scopes == nullptr || consented_at == nullptr) return std::nullopt;
  // A whole number may come from the parser as either the unsigned or the signed kind, so both are
  // taken when not negative: 1 in either kind gives 1, while -1 or a string gives no receipt.
  std::uint64_t contract_number = 0;
  if (contract->kind() == json::Kind::unsigned_int) {
    contract_number = contract->as_unsigned();
  } else if (contract->kind() == json::Kind::signed_int && contract->as_signed() >= 0) {
    contract_number = static_cast<std::uint64_t>(contract->as_signed());
  } else {
    return std::nullopt;
  }
  // Keeps the number within 32 bits, the width of `Receipt::contract` in the consent store.
  if (contract_number > 0xFFFFFFFFu) return std::nullopt;
  if (!terms->is_string() || !scopes->is_array() || !consented_at->is_string()) return std::nullopt;
  StoredReceipt receipt{contract_number, terms->as_string(), {}, consented_at->as_string()};
  // One scope that is not a string discards the whole receipt instead of being skipped, so a
  // damaged list cannot pass for a shorter one.
  for (const auto& scope : scopes->as_array()) {
    if (!scope.is_string()) return std::nullopt;
    receipt.scopes.push_back(scope.as_string());
  }
  return receipt;
}

// Equal sizes plus every agreement scope being found amount to set equality, because an entry's
// scopes are distinct. A receipt of five items that names one scope twice must lack another, so it
// fails.
bool receipt_confirms(const Agreement& agreement, std::string_view at, const StoredReceipt& receipt) {
  if (receipt.contract != 1 || receipt.terms != agreement.terms) return false;
  if (receipt.scopes.size() != agreement.scopes.size()) return false;
  for (const auto& scope : agreement.scopes) {
    if (std::find(receipt.scopes.begin(), receipt.scopes.end(), scope) == receipt.scopes.end()) return false;
  }
  return !at.empty() && at == receipt.consented_at;
}

}  // namespace

// Both tables are made once and never destroyed: a thread that outlives
// the program's main (the report uploader asks whether the agreement was
// accepted) may read them while the exit destroys the process's statics,
// and a table made after that thread started would go first.
const Agreement& current_agreement() {
  static const Agreement& current = *new Agreement{"2026-12-08", "2026-11-30", scopes_upto(5), "1.5.8", false};
  return current;
}

// Each version string, made of the privacy and terms dates, has to stay unique here, since
// `find_agreement` returns the first entry that matches it. The first two entries share their
// terms and scopes and differ in the privacy date.
const std::vector<Agreement>& previous_agreements() {
  static const std::vector<Agreement>& previous = *new std::vector<Agreement>{
      {"2026-12-03", "2026-11-30", scopes_upto(5), std::nullopt, true},
      {"2026-11-30", "2026-11-30", scopes_upto(5), std::nullopt, false},
      {"2026-11-24", "2026-11-24", scopes_upto(5), std::nullopt, false},
      {"2026-09-27", "2026-11-07", scopes_upto(5), std::nullopt, false},
      {"2026-09-27", "2026-11-01", scopes_upto(4), std::nullopt, false},
      {"2026-09-27", "2026-10-27", scopes_upto(3), std::nullopt, false},
  };
  return previous;
}

std::string agreement_version(const Agreement& agreement) {
  return "privacy-" + agreement.privacy + "+terms-" + agreement.terms;
}

bool is_agreement_accepted(const std::filesystem::path& data_folder, const Agreement& agreement) {
  const auto acceptance = read_acceptance(data_folder);
  // A version mismatch returns before the receipt is opened.
  if (!acceptance || acceptance->version != agreement_version(agreement)) return false;
  const auto receipt = read_receipt(data_folder);
  return receipt && receipt_confirms(agreement, acceptance->at, *receipt);
}

bool has_accepted_agreement(const std::filesystem::path& data_folder) {
  const Agreement& current = current_agreement();
  if (is_agreement_accepted(data_folder, current)) return true;
  for (const Agreement& earlier : previous_agreements()) {
    // An acceptance of privacy-2026-12-03+terms-2026-11-30 passes, having the flag and the current
    // terms. One of privacy-2026-11-30+terms-2026-11-30 has the same terms but not the flag, so it
    // does not.
    if (earlier.allows_existing_features && earlier.terms == current.terms &&
        is_agreement_accepted(data_folder, earlier)) {
      return true;
    }
  }
  return false;
}

}  // namespace ridod::consent
