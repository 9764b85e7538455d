// Writing the consent records, for the consent commands.
//
// Three files in the local data folder: consent-state.json (ClientState:
// "upgrade260Checked", "accepted"), consent.json (the receipt built from
// the agreement table's entry of the accepted version) and
// consent-pending.json (an acceptance of an updated agreement staged until
// a start whose current agreement has that very version). Each is written
// whole as compact JSON through ".<name>.tmp-<pid>", flushed, and renamed
// over the target, so a reader sees the whole old or the whole new file;
// consent-state.json is replaced before consent.json, so a reader in
// between sees the new acceptance with the old receipt and answers "not
// accepted".
//
// The writes are the consent commands'; they hold one lock while they read
// for a change and write (`consent_files_lock`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/consent/consent.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::consent {

enum class ConsentStage : std::uint8_t { login, update, upgrade_2_6 };
const json::EnumTable<ConsentStage>& json_enum(json::Tag<ConsentStage>);

struct Acceptance {
  std::string version;
  std::string at;
  ConsentStage via = ConsentStage::login;
  friend bool operator==(const Acceptance&, const Acceptance&) = default;
};
const json::RecordForm<Acceptance>& json_record(json::Tag<Acceptance>);

struct ClientState {
  bool upgrade260_checked = false;
  std::optional<Acceptance> accepted;
  friend bool operator==(const ClientState&, const ClientState&) = default;
};
const json::RecordForm<ClientState>& json_record(json::Tag<ClientState>);

struct Receipt {
  std::uint32_t contract = 1;
  std::string terms;
  std::vector<std::string> scopes;
  std::string consented_at;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
const json::RecordForm<Receipt>& json_record(json::Tag<Receipt>);

inline constexpr std::uint64_t consent_file_cap = 65536;
inline constexpr std::string_view consent_state_file = "consent-state.json";
inline constexpr std::string_view consent_receipt_file = "consent.json";
inline constexpr std::string_view consent_pending_file = "consent-pending.json";
inline constexpr std::string_view unknown_agreement_text = "不认识的协议版本";
inline constexpr std::string_view receipt_too_large_text = "同意记录超过大小上限";
inline constexpr std::string_view missing_folder_text = "缺少同意记录目录";

const Agreement* find_agreement(std::string_view version);

// consent-state.json as ClientState: missing, too large or damaged is the
// default (moved aside first with `Quarantine::yes`); other read failures
// are their text.
enum class Quarantine : std::uint8_t { no, yes };
Result<ClientState, std::string> read_client_state(const std::filesystem::path& data_folder, Quarantine quarantine);
// consent.json: none when missing.
Result<std::optional<Receipt>, std::string> read_consent_record(const std::filesystem::path& data_folder);
// consent-pending.json: none for anything but a well-formed staged
// acceptance.
std::optional<Acceptance> read_staged_acceptance(const std::filesystem::path& data_folder);

Result<void, std::string> write_consent_text(const std::filesystem::path& target, const std::string& text);
Result<void, std::string> remove_file_if_present(const std::filesystem::path& path);

// Sets state.accepted, then writes consent-state.json and consent.json
// (or removes consent.json for none). Cut off between the two, the files
// answer "not accepted" until the next write settles them.
inline constexpr std::string_view crash_consent_after_state = "consent.after-state";
inline constexpr std::string_view crash_consent_after_receipt = "consent.after-receipt";
inline constexpr std::string_view crash_consent_after_receipt_removed = "consent.after-receipt-removed";
Result<void, std::string> store_consent(const std::filesystem::path& data_folder, ClientState& state,
                                        const std::optional<Acceptance>& accepted);

bool receipt_matches(const Agreement& agreement, std::string_view at, const Receipt& receipt);
std::size_t count_matching_agreements(const Receipt& receipt);
std::optional<Acceptance> acceptance_for_version(const std::filesystem::path& data_folder, const ClientState& state,
                                                 std::string_view version, const std::string& now);
bool is_valid_staged_acceptance(const Acceptance& acceptance);

json::Value acceptance_value(const Acceptance& acceptance);

// The one lock of the consent writers.
std::mutex& consent_files_lock();

}  // namespace ridod::consent
