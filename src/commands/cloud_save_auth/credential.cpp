#include "commands/cloud_save_auth/credential.hpp"

#include <algorithm>

#include "commands/cloud_save_auth/retry_after.hpp"
#include "core/json/json.hpp"

namespace ridod::cloud_save_auth {

const json::RecordForm<Ticket>& json_record(json::Tag<Ticket>) {
  static const auto declared = json::RecordForm<Ticket>("Ticket", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("aud", &Ticket::aud)
                                   .field("credential", &Ticket::credential)
                                   .field("expires_at", &Ticket::expires_at);
  return declared;
}
namespace {

struct TicketBatch {
  std::vector<Ticket> credentials;
};
struct CredentialEnvelope {
  TicketBatch data;
};

const json::RecordForm<TicketBatch>& json_record(json::Tag<TicketBatch>) {
  static const auto declared = json::RecordForm<TicketBatch>("TicketBatch", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("credentials", &TicketBatch::credentials);
  return declared;
}
const json::RecordForm<CredentialEnvelope>& json_record(json::Tag<CredentialEnvelope>) {
  static const auto declared =
      json::RecordForm<CredentialEnvelope>("CredentialEnvelope", json::Casing::camel, json::UnknownKeys::skip)
          .field("data", &CredentialEnvelope::data);
  return declared;
}

CredentialFailure failure_of(CredentialFailureKind kind) { return CredentialFailure{kind, 0, 0}; }

bool is_same_sign_in(const sessions::SessionIdentity& now, std::uint64_t account_id, std::uint64_t generation) {
  return now.signed_in && now.account_id == account_id && now.generation == generation;
}

}  // namespace

bool check_credential_shape(const Ticket& ticket, std::int64_t now) {
  const auto current = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  if (current >= ticket.expires_at) return false;
  const auto& text = ticket.credential;
  if (text.size() > max_credential_bytes) return false;
  if (std::count(text.begin(), text.end(), '.') != 2) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

CredentialResult classify_credential_answer(const feedback::ApiResponse& answer, std::int64_t now) {
  const int status = answer.status;
  if (status == 403 || status == 404) return fail(failure_of(CredentialFailureKind::no_credential));
  if (status == 401) return fail(failure_of(CredentialFailureKind::unauthorized));
  if (status == 429 || status >= 500) {
    const auto delay = answer.retry_after ? parse_retry_after_seconds(*answer.retry_after, now) : std::nullopt;
    if (delay) return fail(CredentialFailure{CredentialFailureKind::unavailable_after, answer.status, *delay});
    return fail(CredentialFailure{CredentialFailureKind::unavailable, answer.status, 0});
  }
  if (status != 200) return fail(failure_of(CredentialFailureKind::failed));
  auto envelope = json::from_text<CredentialEnvelope>(answer.body);
  if (!envelope) return fail(failure_of(CredentialFailureKind::failed));
  auto& batch = envelope->data.credentials;
  const auto matches = [](const Ticket& t) { return t.aud == save_backup_audience; };
  auto first = std::find_if(batch.begin(), batch.end(), matches);
  if (first == batch.end()) return fail(failure_of(CredentialFailureKind::no_credential));
  if (std::find_if(std::next(first), batch.end(), matches) != batch.end()) {
    return fail(failure_of(CredentialFailureKind::failed));
  }
  if (!check_credential_shape(*first, now)) return fail(failure_of(CredentialFailureKind::failed));
  return std::move(*first);
}

CredentialResult fetch_cloud_save_credential(const std::shared_ptr<sessions::Sessions>& sessions,
                                             std::uint64_t account_id, std::uint64_t generation,
                                             std::string api_base) {
  if (!sessions) return fail(failure_of(CredentialFailureKind::unauthorized));
  if (!is_same_sign_in(sessions->identity(), account_id, generation)) {
    return fail(failure_of(CredentialFailureKind::session_changed));
  }
  const auto snapshot = sessions->snapshot();
  if (!snapshot.access_token) return fail(failure_of(CredentialFailureKind::unauthorized));
  if (snapshot.account_id != account_id) return fail(failure_of(CredentialFailureKind::session_changed));
  if (!is_same_sign_in(sessions->identity(), account_id, generation)) {
    return fail(failure_of(CredentialFailureKind::session_changed));
  }
  auto client = feedback::build_api_client(std::move(api_base));
  if (!client) return fail(failure_of(CredentialFailureKind::failed));
  // The answer's renewed token (if any) goes to the sessions through the
  // attached handle, for the revision and account of this snapshot.
  const auto handle = client->attached(sessions, snapshot);
  auto answer = feedback::request_tool_credentials(handle, *snapshot.access_token, save_backup_audience);
  if (!answer) return fail(failure_of(CredentialFailureKind::failed));
  if (!is_same_sign_in(sessions->identity(), account_id, generation)) {
    return fail(failure_of(CredentialFailureKind::session_changed));
  }
  return classify_credential_answer(*answer, unix_seconds_now());
}

}  // namespace ridod::cloud_save_auth
