#include "commands/account_link/link_records.hpp"

#include <array>
#include <limits>

#include "core/base/utc_time.hpp"

namespace ridod::account_link {
namespace {

struct CodeNames {
  Code code;
  std::string_view wire;
  std::string_view log;
};

constexpr std::array code_names = std::to_array<CodeNames>({
    {Code::disabled, "DISABLED", "Disabled"},
    {Code::invalid_request, "INVALID_REQUEST", "InvalidRequest"},
    {Code::credential_invalid, "CREDENTIAL_INVALID", "CredentialInvalid"},
    {Code::not_bound, "NOT_BOUND", "NotBound"},
    {Code::authorization_not_found, "AUTHORIZATION_NOT_FOUND", "AuthorizationNotFound"},
    {Code::reauth_required, "REAUTH_REQUIRED", "ReauthRequired"},
    {Code::rate_limited, "RATE_LIMITED", "RateLimited"},
    {Code::upstream_rate_limited, "UPSTREAM_RATE_LIMITED", "UpstreamRateLimited"},
    {Code::upstream_rejected, "UPSTREAM_REJECTED", "UpstreamRejected"},
    {Code::upstream_unavailable, "UPSTREAM_UNAVAILABLE", "UpstreamUnavailable"},
    {Code::link_unavailable, "LINK_UNAVAILABLE", "LinkUnavailable"},
    {Code::internal, "INTERNAL", "Internal"},
    {Code::signed_out, "SIGNED_OUT", "SignedOut"},
    {Code::offline, "OFFLINE", "Offline"},
    {Code::invalid_response, "INVALID_RESPONSE", "InvalidResponse"},
    {Code::invalid_authorize_url, "INVALID_AUTHORIZE_URL", "InvalidAuthorizeUrl"},
    {Code::storage, "STORAGE", "Storage"},
    {Code::credential_store, "CREDENTIAL_STORE", "CredentialStore"},
    {Code::blob_too_large, "BLOB_TOO_LARGE", "BlobTooLarge"},
    {Code::invalid_tool, "INVALID_TOOL", "InvalidTool"},
    {Code::busy, "BUSY", "Busy"},
});

}  // namespace

const json::EnumTable<Code>& json_enum(json::Tag<Code>) {
  static const json::EnumTable<Code> table = [] {
    return json::EnumTable<Code>::sequential(
        "Code", {"DISABLED", "INVALID_REQUEST", "CREDENTIAL_INVALID", "NOT_BOUND", "AUTHORIZATION_NOT_FOUND",
                 "REAUTH_REQUIRED", "RATE_LIMITED", "UPSTREAM_RATE_LIMITED", "UPSTREAM_REJECTED",
                 "UPSTREAM_UNAVAILABLE", "LINK_UNAVAILABLE", "INTERNAL", "SIGNED_OUT", "OFFLINE", "INVALID_RESPONSE",
                 "INVALID_AUTHORIZE_URL", "STORAGE", "CREDENTIAL_STORE", "BLOB_TOO_LARGE", "INVALID_TOOL", "BUSY"});
  }();
  return table;
}

std::string_view code_wire_name(Code code) { return code_names[static_cast<std::size_t>(code)].wire; }
std::string_view format_link_code(Code code) { return code_names[static_cast<std::size_t>(code)].log; }

std::optional<Code> match_link_error_code_name(std::string_view name) {
  for (const auto& entry : code_names) {
    if (entry.wire == name) return entry.code;
  }
  return std::nullopt;
}

std::optional<Code> read_link_error_code(const json::Value& value) {
  if (value.is_string()) return match_link_error_code_name(value.as_string());
  if (value.is_object() && value.as_object().size() == 1) {
    return match_link_error_code_name(value.as_object().begin()->first);
  }
  return std::nullopt;
}

const json::RecordForm<LinkError>& json_record(json::Tag<LinkError>) {
  static const auto declared = json::RecordForm<LinkError>("LinkError", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("code", &LinkError::code)
                                   .field("http_status", &LinkError::http_status)
                                   .field("retry_seconds", &LinkError::retry_seconds);
  return declared;
}

std::string write_link_error(const LinkError& error) { return write_link_record(error); }
json::Value link_error_value(const LinkError& error) {
  auto parsed = json::from_text<json::Value>(write_link_error(error));
  return parsed ? std::move(*parsed) : json::Value();
}

const json::EnumTable<LinkBindingState>& json_enum(json::Tag<LinkBindingState>) {
  static const auto table =
      json::EnumTable<LinkBindingState>::sequential("LinkBindingState", {"bound", "pending", "reauthRequired", "none"});
  return table;
}
const json::EnumTable<LinkPollStatus>& json_enum(json::Tag<LinkPollStatus>) {
  static const auto table =
      json::EnumTable<LinkPollStatus>::sequential("LinkPollStatus", {"pending", "done", "denied", "expired", "failed"});
  return table;
}
const json::EnumTable<LinkRetryCause>& json_enum(json::Tag<LinkRetryCause>) {
  static const auto table =
      json::EnumTable<LinkRetryCause>::sequential("LinkRetryCause", {"service", "rateLimit", "manual", "session"});
  return table;
}
const json::EnumTable<LinkFailureSource>& json_enum(json::Tag<LinkFailureSource>) {
  static const auto table =
      json::EnumTable<LinkFailureSource>::sequential("LinkFailureSource", {"binding", "refresh", "other"});
  return table;
}

const json::RecordForm<View>& json_record(json::Tag<View>) {
  static const auto declared = json::RecordForm<View>("View", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("account_id", &View::account_id)
                                   .field("state", &View::state)
                                   .field("account_name", &View::account_name)
                                   .field("scope", &View::scope)
                                   .field("bound_at", &View::bound_at)
                                   .field("refresh_expires_at", &View::refresh_expires_at)
                                   .field("retry_at", &View::retry_at)
                                   .field("last_error", &View::last_error)
                                   .field("authorization", &View::authorization)
                                   .field("auth_revision", &View::auth_revision);
  return declared;
}

std::string write_account_link_view(const View& view) { return write_link_record(view); }
json::Value link_view_value(const View& view) {
  auto parsed = json::from_text<json::Value>(write_account_link_view(view));
  return parsed ? std::move(*parsed) : json::Value();
}

const json::RecordForm<Blob>& json_record(json::Tag<Blob>) {
  static const auto declared = json::RecordForm<Blob>("Blob", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("ver", &Blob::ver)
                                   .field("gen", &Blob::gen)
                                   .field("access_token", &Blob::access_token)
                                   .field("expires_at", &Blob::expires_at)
                                   .field("scope", &Blob::scope)
                                   .field("account_name", &Blob::account_name)
                                   .field("client_id", &Blob::client_id)
                                   .field("contact", &Blob::contact);
  return declared;
}

std::string write_link_blob(const Blob& blob) { return write_link_record(blob); }

const json::RecordForm<Metadata>& json_record(json::Tag<Metadata>) {
  static const auto declared =
      json::RecordForm<Metadata>("Metadata", json::Casing::camel, json::UnknownKeys::refuse)
          .field("gen", &Metadata::gen)
          .field("owner", &Metadata::owner)
          .field("install_id", &Metadata::install_id)
          .field("renew_at", &Metadata::renew_at)
          .field("view", &Metadata::view)
          .field("known", &Metadata::known)
          .field("dirty", &Metadata::dirty)
          .field("invalidating", &Metadata::invalidating, json::defaulted_field)
          .field("retry", &Metadata::retry)
          .field("retry_refresh", &Metadata::retry_refresh, json::defaulted_field)
          .field("failure_source", &Metadata::failure_source)
          .field("rejected_gen", &Metadata::rejected_gen);
  return declared;
}

const json::RecordForm<Generation>& json_record(json::Tag<Generation>) {
  static const auto declared =
      json::RecordForm<Generation>("Generation", json::Casing::camel, json::UnknownKeys::refuse)
          .field("ver", &Generation::ver)
          .field("gen", &Generation::gen);
  return declared;
}

const json::RecordForm<Publisher>& json_record(json::Tag<Publisher>) {
  static const auto declared = json::RecordForm<Publisher>("Publisher", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("ver", &Publisher::ver)
                                   .field("gen", &Publisher::gen)
                                   .field("owner", &Publisher::owner);
  return declared;
}

const json::RecordForm<LinkStatusView>& json_record(json::Tag<LinkStatusView>) {
  static constexpr json::FieldOptions skipped{.skip_if_none = true};
  static const auto declared =
      json::RecordForm<LinkStatusView>("LinkStatusView", json::Casing::camel, json::UnknownKeys::refuse)
          .field("ver", &LinkStatusView::ver)
          .field("gen", &LinkStatusView::gen)
          .field("state", &LinkStatusView::state)
          .field("account_name", &LinkStatusView::account_name, skipped)
          .field("scope", &LinkStatusView::scope, skipped)
          .field("expires_at", &LinkStatusView::expires_at, skipped)
          .field("retry_at", &LinkStatusView::retry_at, skipped);
  return declared;
}

const json::RecordForm<LinkOwnerStamp>& json_record(json::Tag<LinkOwnerStamp>) {
  static const auto declared =
      json::RecordForm<LinkOwnerStamp>("LinkOwnerStamp", json::Casing::camel, json::UnknownKeys::refuse)
          .field("ver", &LinkOwnerStamp::ver)
          .field("gen", &LinkOwnerStamp::gen)
          .field("sub", &LinkOwnerStamp::sub);
  return declared;
}

const json::RecordForm<Rejected>& json_record(json::Tag<Rejected>) {
  static const auto declared = json::RecordForm<Rejected>("Rejected", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("ver", &Rejected::ver)
                                   .field("gen", &Rejected::gen)
                                   .field("status", &Rejected::status)
                                   .field("at", &Rejected::at);
  return declared;
}

const json::RecordForm<Grant>& json_record(json::Tag<Grant>) {
  static const auto declared = json::RecordForm<Grant>("Grant", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("request_id", &Grant::request_id)
                                   .field("authorize_url", &Grant::authorize_url)
                                   .field("expires_at", &Grant::expires_at)
                                   .field("poll_after_ms", &Grant::poll_after_ms);
  return declared;
}
const json::RecordForm<ReplyAccount>& json_record(json::Tag<ReplyAccount>) {
  static const auto declared = json::RecordForm<ReplyAccount>("Account", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("name", &ReplyAccount::name);
  return declared;
}
const json::RecordForm<OAuthClient>& json_record(json::Tag<OAuthClient>) {
  static const auto declared = json::RecordForm<OAuthClient>("OAuthClient", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("client_id", &OAuthClient::client_id)
                                   .field("contact", &OAuthClient::contact);
  return declared;
}
const json::RecordForm<Token>& json_record(json::Tag<Token>) {
  static const auto declared = json::RecordForm<Token>("Token", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("access_token", &Token::access_token)
                                   .field("token_type", &Token::token_type)
                                   .field("expires_at", &Token::expires_at)
                                   .field("renew_at", &Token::renew_at)
                                   .field("scope", &Token::scope)
                                   .field("account", &Token::account)
                                   .field("refresh_expires_at", &Token::refresh_expires_at)
                                   .field("client", &Token::client);
  return declared;
}
const json::RecordForm<Poll>& json_record(json::Tag<Poll>) {
  static const auto declared = json::RecordForm<Poll>("Poll", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("status", &Poll::status)
                                   .field("token", &Poll::token);
  return declared;
}
const json::RecordForm<Reply>& json_record(json::Tag<Reply>) {
  static const auto declared = json::RecordForm<Reply>("Reply", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("token", &Reply::token);
  return declared;
}
const json::RecordForm<Binding>& json_record(json::Tag<Binding>) {
  static const auto declared = json::RecordForm<Binding>("Binding", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("bound", &Binding::bound)
                                   .field("account", &Binding::account)
                                   .field("scope", &Binding::scope, json::defaulted_field)
                                   .field("refresh_expires_at", &Binding::refresh_expires_at)
                                   .field("bound_at", &Binding::bound_at);
  return declared;
}

bool is_zero_offset_rfc3339(std::string_view text) {
  if (!parse_rfc3339(text)) return false;
  if (text.ends_with('Z') || text.ends_with('z')) return true;
  return text.ends_with("+00:00") || text.ends_with("-00:00");
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return parsed->seconds;
}

std::string format_utc_seconds(std::int64_t seconds) { return format_rfc3339(UtcTime{seconds, 0}, UtcSuffix::z); }

}  // namespace ridod::account_link
