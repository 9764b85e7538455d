/*
 * Builds the requests for feedback, reports, tool credentials, account links and package uploads,
 * and reduces each answer to a status, two vetted headers and a capped body. Whatever a request
 * function checks, it checks before anything is sent; all of them then go through one shared send
 * step. A handle carries the client, the base address, the stop token and, for a signed-in user,
 * the attachment that lets a rotated token reach the sessions. The HTTP status is not judged here:
 * an answer with an error status is still a successful result, and callers must look at its
 * status.
 */
#include "commands/feedback/api_client.hpp"

#include <algorithm>
#include <utility>

#include "commands/block_manifest/instant.hpp"
#include "core/base/program_version.hpp"
#include "core/json/writer.hpp"

namespace ridod::feedback {

namespace {

// Empty text passes. DEL (0x7F) and every byte of a non-ASCII UTF-8 character fail.
bool is_tab_or_visible(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Only an overrun of the body cap keeps its own error; any other HTTP failure is reported as
// network.
ApiError error_of(const http::HttpError& error) {
  return error.kind == http::ErrorKind::body_too_large ? ApiError::too_large : ApiError::network;
}

Result<ApiResponse, ApiError> send_and_read(const ApiClientHandle& handle, http::Request request,
                                            bool rotation_allowed) {
  request.body_cap = api_response_cap;
  auto response = handle.client->send_blocking(std::move(request), handle.stop);
  if (!response) return fail(error_of(response.error()));
  // The token is taken from the headers before the body is read, so a body that breaks off or is
  // too large does not lose the rotated token.
  if (rotation_allowed) apply_rotated_token(handle, *response);
  return read_api_response(*response, handle.stop);
}

}  // namespace

std::string_view api_error_name(ApiError error) {
  switch (error) {
    case ApiError::network: return "network";
    case ApiError::invalid_request: return "invalidRequest";
    case ApiError::too_large: return "tooLarge";
  }
  return "network";
}

std::string built_api_base() { return RIDOD_API_ORIGIN; }

std::string api_host_of(std::string_view base) {
  const auto scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

http::ClientProfile api_client_profile() {
  http::ClientProfile profile;
  // With no redirects followed, a 3xx answer comes back as it is, and the request's token and body
  // are not sent on to another place.
  profile.max_redirects = 0;
  profile.connect_timeout = std::chrono::seconds(5);
  profile.total_timeout = std::chrono::seconds(120);
  return profile;
}

// The copy shares the client and the stop token with this handle. Revision and account id are
// fixed at the time of the snapshot, so a token that arrives later can be matched against the
// sign-in that the request was made under.
ApiClientHandle ApiClientHandle::attached(std::shared_ptr<sessions::Sessions> sessions,
                                          const sessions::SessionSnapshot& snapshot) const {
  ApiClientHandle copy;
  copy.client = client;
  copy.base = base;
  copy.attachment = Attachment{std::move(sessions), snapshot.revision, snapshot.account_id};
  copy.stop = stop;
  return copy;
}

std::optional<ApiClientHandle> build_api_client(std::string base) {
  auto client = http::Client::create(api_client_profile());
  if (!client) return std::nullopt;
  ApiClientHandle handle;
  // Shared and const, so attached copies of the handle use this one client instead of creating
  // their own.
  handle.client = std::make_shared<const http::Client>(std::move(*client));
  handle.base = std::move(base);
  return handle;
}

// A missing, over-long or unprintable header gives none; exactly 1024 bytes still pass. The text
// is not parsed, so callers get it as sent.
std::optional<std::string> accepted_retry_after(const std::string* header) {
  if (header == nullptr || header->size() > 1024 || !is_tab_or_visible(*header)) return std::nullopt;
  return *header;
}

// Gives whole seconds since 1970: ten seconds past midnight UTC on 1 January 1970 gives 10, and
// any earlier date than 1970 gives none.
std::optional<std::int64_t> accepted_http_date(const std::string* header) {
  if (header == nullptr || !is_tab_or_visible(*header)) return std::nullopt;
  const auto instant = block_manifest::parse_http_date(*header);
  if (!instant) return std::nullopt;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
  if (seconds < 0) return std::nullopt;
  return seconds;
}

Result<ApiResponse, ApiError> read_api_response(http::Response& response, std::stop_token stop) {
  ApiResponse out;
  out.status = static_cast<std::uint16_t>(response.status());
  out.retry_after = accepted_retry_after(response.header("Retry-After"));
  out.date = accepted_http_date(response.header("Date"));
  if (const std::string* length = response.header("Content-Length")) {
    // A declared length over the cap ends the read before any piece is fetched. A missing or
    // unreadable length is no error, because the count in the loop below still holds the cap.
    const auto declared = http::parse_content_length(*length);
    if (declared && *declared > api_response_cap) return fail(ApiError::too_large);
  }
  for (;;) {
    auto piece = response.next_piece_blocking(stop);
    if (!piece) return fail(error_of(piece.error()));
    // An empty piece value marks the end of the body, unlike a failed result, which discards what
    // was read so far.
    if (!*piece) break;
    // Tested before appending, so the body never grows past the cap; a body of exactly the cap is
    // accepted.
    if (out.body.size() + (*piece)->size() > api_response_cap) return fail(ApiError::too_large);
    out.body += **piece;
  }
  return out;
}

Result<ApiResponse, ApiError> post_feedback_json(const ApiClientHandle& handle, const json::Value& body,
                                                 const std::optional<std::string>& token, std::string_view path) {
  if (token && !sessions::is_acceptable_token(*token)) return fail(ApiError::invalid_request);
  // Only these two paths are accepted, and the next test lets a token go with the create path
  // alone, so reports are sent without one.
  if (path != feedback_create_path && path != reports_path) return fail(ApiError::invalid_request);
  if (token && path != feedback_create_path) return fail(ApiError::invalid_request);
  std::string text = json::to_text(body, json::Style::compact);
  // The cap applies to the bytes of the finished JSON text, not to the value it was made from.
  if (text.size() > feedback_body_cap) return fail(ApiError::too_large);
  http::Request request;
  request.method = "POST";
  request.url = handle.base + std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  request.body = std::move(text);
  // A rotated token is looked for only when the request itself carried one.
  return send_and_read(handle, std::move(request), token.has_value());
}

Result<ApiResponse, ApiError> request_tool_credentials(const ApiClientHandle& handle, std::string_view token,
                                                       std::string_view tool_id) {
  json::Array tools;
  // The endpoint takes a list, but one id is sent per call: for "abc" the body is
  // {"tools":["abc"]}.
  tools.emplace_back(tool_id);
  json::Object body;
  body.insert_or_assign("tools", json::Value(std::move(tools)));
  http::Request request;
  request.method = "POST";
  request.url = handle.base + "/users/tools/credentials";
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  request.headers.push_back({"X-RIDOD-Client", std::string(program_client_header)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::to_text(json::Value(std::move(body)), json::Style::compact);
  // A shorter limit for this request than the 120 seconds of the client's profile.
  request.timeout = std::chrono::seconds(10);
  return send_and_read(handle, std::move(request), true);
}

Result<ApiResponse, ApiError> send_account_link_api_request(const ApiClientHandle& handle,
                                                            const AccountLinkRequest& link, std::string_view token,
                                                            std::string_view install_id) {
  if (!sessions::is_acceptable_token(token)) return fail(ApiError::invalid_request);
  // Exactly 32 lowercase hex digits; uppercase ones are refused.
  const bool id_ok = install_id.size() == 32 && std::all_of(install_id.begin(), install_id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!id_ok) return fail(ApiError::invalid_request);
  http::Request request;
  std::string path = "/v1/account-link/poe/";
  bool with_body = true;
  switch (link.kind) {
    case AccountLinkRequestKind::authorize: path += "authorize"; break;
    case AccountLinkRequestKind::authorize_result: {
      const auto& id = link.authorization_id;
      // The id becomes a path segment, so characters such as "/", "?", "%" and "." must not get
      // in, or they could change which path is requested. An id "ab_1" ends the path in
      // "authorize/ab_1/result".
      const bool ok = !id.empty() && id.size() <= 256 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
      if (!ok) return fail(ApiError::invalid_request);
      path += "authorize/" + id + "/result";
      break;
    }
    case AccountLinkRequestKind::token_refresh: path += "token/refresh"; break;
    case AccountLinkRequestKind::get_binding:
      path += "binding";
      request.method = "GET";
      with_body = false;
      break;
    case AccountLinkRequestKind::delete_binding:
      path += "binding";
      request.method = "DELETE";
      with_body = false;
      break;
  }
  if (with_body) request.method = "POST";
  request.url = handle.base + path;
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  request.headers.push_back({"RIDOD-Install-Id", std::string(install_id)});
  // The POST kinds send an empty JSON object with its content type; GET and DELETE set neither.
  if (with_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = "{}";
  }
  return send_and_read(handle, std::move(request), true);
}

Result<ApiResponse, ApiError> put_feedback_package(const ApiClientHandle& handle, const std::string& url,
                                                   std::string body) {
  http::Request request;
  request.method = "PUT";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/zip"});
  request.body = std::move(body);
  // The url is used whole, without the base, and no Authorization header is added. Dropping the
  // attachment as well as passing false keeps an answer to the upload from ever changing the
  // session's token.
  ApiClientHandle plain{handle.client, handle.base, std::nullopt, handle.stop};
  return send_and_read(plain, std::move(request), false);
}

// Does nothing for a handle that was never attached, so the send step can call it without asking
// first.
void apply_rotated_token(const ApiClientHandle& handle, const http::Response& response) {
  if (!handle.attachment || !handle.attachment->sessions) return;
  const auto& a = *handle.attachment;
  // The sessions judge the answer (2xx, a printable header) and the sign-in
  // still in force, as for every other client of the API.
  sessions::ApiAnswerFacts answer;
  answer.status = response.status();
  if (const std::string* header = response.header("Authorization")) answer.authorization = *header;
  a.sessions->accept_rotated_token(a.revision, a.account_id, answer);
}

}  // namespace ridod::feedback
