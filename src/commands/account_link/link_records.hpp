// The account link's vocabulary and its records, byte for byte.
//
// Everything the link stores, hands to the maker's tools or shows the page
// is declared here once: the error codes (`Code`, upper-case wire names,
// camel-case log names), the failure value `LinkError`, the link view
// `View`, the credential `Blob` the tools read from the keyring, the
// link record `Metadata` ("poe.json"), the generation and publisher files,
// the per-tool status file and owner stamp, the rejection report a tool
// leaves behind, and the replies of the maker's account-link API.
//
// Promises:
// - writers are compact, keys in declared order; the view, the blob and
//   the stored records write every key (absent values as null); a tool's
//   "poe-link.json" leaves absent values out;
// - readers match names exactly (case-sensitive, no trimming), refuse a
//   repeated key, a wrong type or an integer outside its width, and refuse
//   unknown keys everywhere except inside `View`, where they are skipped;
//   the API replies skip unknown members;
// - `known` is read as a set and written in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::account_link {

enum class Code : std::uint8_t {
  disabled,
  invalid_request,
  credential_invalid,
  not_bound,
  authorization_not_found,
  reauth_required,
  rate_limited,
  upstream_rate_limited,
  upstream_rejected,
  upstream_unavailable,
  link_unavailable,
  internal,
  signed_out,
  offline,
  invalid_response,
  invalid_authorize_url,
  storage,
  credential_store,
  blob_too_large,
  invalid_tool,
  busy,
};
const json::EnumTable<Code>& json_enum(json::Tag<Code>);
// "DISABLED", "INVALID_REQUEST", ...
std::string_view code_wire_name(Code code);
// "Disabled", "InvalidRequest", ... (log lines).
std::string_view format_link_code(Code code);
// A code from its exact wire name.
std::optional<Code> match_link_error_code_name(std::string_view name);
// A code from a parsed value: a string by wire name, or an object with
// one key read as that key's wire name; anything else is refused.
std::optional<Code> read_link_error_code(const json::Value& value);

struct LinkError {
  Code code = Code::storage;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> retry_seconds;
  friend bool operator==(const LinkError&, const LinkError&) = default;
};
const json::RecordForm<LinkError>& json_record(json::Tag<LinkError>);
inline LinkError link_error(Code code) { return LinkError{code, std::nullopt, std::nullopt}; }
// {"code":...,"httpStatus":...,"retrySeconds":...}
std::string write_link_error(const LinkError& error);
json::Value link_error_value(const LinkError& error);

enum class LinkBindingState : std::uint8_t { bound, pending, reauth_required, none };
enum class LinkPollStatus : std::uint8_t { pending, done, denied, expired, failed };
enum class LinkRetryCause : std::uint8_t { service, rate_limit, manual, session };
enum class LinkFailureSource : std::uint8_t { binding, refresh, other };
const json::EnumTable<LinkBindingState>& json_enum(json::Tag<LinkBindingState>);
const json::EnumTable<LinkPollStatus>& json_enum(json::Tag<LinkPollStatus>);
const json::EnumTable<LinkRetryCause>& json_enum(json::Tag<LinkRetryCause>);
const json::EnumTable<LinkFailureSource>& json_enum(json::Tag<LinkFailureSource>);

struct View {
  std::optional<std::uint64_t> account_id;
  LinkBindingState state = LinkBindingState::none;
  std::optional<std::string> account_name;
  std::vector<std::string> scope;
  std::optional<std::string> bound_at;
  std::optional<std::string> refresh_expires_at;
  std::optional<std::string> retry_at;
  std::optional<Code> last_error;
  std::optional<LinkPollStatus> authorization;
  std::optional<std::uint64_t> auth_revision;
  friend bool operator==(const View&, const View&) = default;
};
const json::RecordForm<View>& json_record(json::Tag<View>);
std::string write_account_link_view(const View& view);
json::Value link_view_value(const View& view);

struct Blob {
  std::uint8_t ver = 1;
  std::uint64_t gen = 0;
  std::string access_token;
  std::string expires_at;
  std::vector<std::string> scope;
  std::string account_name;
  std::string client_id;
  std::string contact;
  friend bool operator==(const Blob&, const Blob&) = default;
};
const json::RecordForm<Blob>& json_record(json::Tag<Blob>);
std::string write_link_blob(const Blob& blob);

struct Metadata {
  std::uint64_t gen = 0;
  std::optional<std::uint64_t> owner;
  std::optional<std::string> install_id;
  std::optional<std::string> renew_at;
  View view;
  std::set<std::string> known;
  bool dirty = false;
  bool invalidating = false;
  std::optional<LinkRetryCause> retry;
  bool retry_refresh = false;
  std::optional<LinkFailureSource> failure_source;
  std::optional<std::uint64_t> rejected_gen;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
const json::RecordForm<Metadata>& json_record(json::Tag<Metadata>);

struct Generation {
  std::uint8_t ver = 1;
  std::uint64_t gen = 0;
};
const json::RecordForm<Generation>& json_record(json::Tag<Generation>);

struct Publisher {
  std::uint8_t ver = 1;
  std::uint64_t gen = 0;
  std::uint64_t owner = 0;
  friend bool operator==(const Publisher&, const Publisher&) = default;
};
const json::RecordForm<Publisher>& json_record(json::Tag<Publisher>);

// A tool's "poe-link.json".
struct LinkStatusView {
  std::uint8_t ver = 1;
  std::uint64_t gen = 0;
  LinkBindingState state = LinkBindingState::none;
  std::optional<std::string> account_name;
  std::optional<std::vector<std::string>> scope;
  std::optional<std::string> expires_at;
  std::optional<std::string> retry_at;
};
const json::RecordForm<LinkStatusView>& json_record(json::Tag<LinkStatusView>);

// A tool's "poe-link-owner.json".
struct LinkOwnerStamp {
  std::uint8_t ver = 1;
  std::uint64_t gen = 0;
  std::string sub;
};
const json::RecordForm<LinkOwnerStamp>& json_record(json::Tag<LinkOwnerStamp>);

// A tool's "poe-rejected.json".
struct Rejected {
  std::uint8_t ver = 0;
  std::uint64_t gen = 0;
  std::uint16_t status = 0;
  std::string at;
};
const json::RecordForm<Rejected>& json_record(json::Tag<Rejected>);

// Replies of the maker's account-link API (unknown members skipped).
struct Grant {
  std::string request_id;
  std::string authorize_url;
  std::string expires_at;
  std::uint64_t poll_after_ms = 0;
};
struct ReplyAccount {
  std::string name;
};
struct OAuthClient {
  std::string client_id;
  std::string contact;
};
struct Token {
  std::string access_token;
  std::string token_type;
  std::string expires_at;
  std::string renew_at;
  std::vector<std::string> scope;
  ReplyAccount account;
  std::string refresh_expires_at;
  OAuthClient client;
};
struct Poll {
  LinkPollStatus status = LinkPollStatus::pending;
  std::optional<Token> token;
};
struct Reply {
  Token token;
};
struct Binding {
  bool bound = false;
  std::optional<ReplyAccount> account;
  std::vector<std::string> scope;
  std::optional<std::string> refresh_expires_at;
  std::optional<std::string> bound_at;
};
const json::RecordForm<Grant>& json_record(json::Tag<Grant>);
const json::RecordForm<ReplyAccount>& json_record(json::Tag<ReplyAccount>);
const json::RecordForm<OAuthClient>& json_record(json::Tag<OAuthClient>);
const json::RecordForm<Token>& json_record(json::Tag<Token>);
const json::RecordForm<Poll>& json_record(json::Tag<Poll>);
const json::RecordForm<Reply>& json_record(json::Tag<Reply>);
const json::RecordForm<Binding>& json_record(json::Tag<Binding>);

// Whole-text readers of the stored records; a failure is the reader's text.
template <class T>
Result<T, std::string> read_link_record(std::string_view bytes) {
  auto read = json::from_text<T>(bytes);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

template <class T>
std::string write_link_record(const T& record) {
  auto text = json::to_json_text(record, json::Style::compact);
  return text ? std::move(*text) : std::string();
}

// An RFC 3339 time with a zero UTC offset ("Z", "z", "+00:00", "-00:00").
bool is_zero_offset_rfc3339(std::string_view text);
// Unix seconds of an RFC 3339 time, any offset; none when it does not parse.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);
// "2024-05-01T08:30:00Z".
std::string format_utc_seconds(std::int64_t seconds);

}  // namespace ridod::account_link
