// The small request layer between the program and the maker's API service:
// the feedback create request, the tool-credentials request and the
// account-link requests, each with exactly its own headers, and the one
// response reader all of them share.
//
// The layer has no retries and knows nothing of the records it carries: it
// refuses bad inputs before anything is sent (invalidRequest), caps the
// feedback body at 512 KiB and every answer body at 64 KiB (tooLarge), and
// classes every other failure as network. Any status, 4xx and 5xx
// included, comes back as an answer for the caller to class. A successful
// answer that carries a rotated bearer token is handed to the program's
// sign-in sessions (`Sessions::accept_rotated_token`), which keep it only
// while the sign-in the request was made under (revision and account) is
// still in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/sessions/sessions.hpp"
#include "core/base/result.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"

namespace ridod::feedback {

enum class ApiError : std::uint8_t { network, invalid_request, too_large };
std::string_view api_error_name(ApiError error);

struct ApiResponse {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::int64_t> date;
  std::string body;
};

inline constexpr std::uint64_t api_response_cap = 65536;
inline constexpr std::size_t feedback_body_cap = 524288;
inline constexpr std::string_view feedback_create_path = "/client/v1/feedback";
inline constexpr std::string_view reports_path = "/client/v1/reports";

// The build's API base address ("https://host", no trailing slash).
std::string built_api_base();
// The host part of a base address.
std::string api_host_of(std::string_view base);

// The client every feedback pass builds: no redirects, connect 5 s,
// whole request 120 s.
http::ClientProfile api_client_profile();

struct ApiClientHandle {
  std::shared_ptr<const http::Client> client;
  std::string base;
  // The sign-in a request is made under: a renewed token in its answer
  // goes to these sessions, for this revision and account.
  struct Attachment {
    std::shared_ptr<sessions::Sessions> sessions;
    std::uint64_t revision = 0;
    std::uint64_t account_id = 0;
  };
  std::optional<Attachment> attachment;
  // Abandons a request under way when stopped (the program ends).
  std::stop_token stop;

  // A copy sharing the client, attached to the given sign-in snapshot.
  ApiClientHandle attached(std::shared_ptr<sessions::Sessions> sessions,
                           const sessions::SessionSnapshot& snapshot) const;
};

// Builds the client of a pass; none when the library cannot be set up.
std::optional<ApiClientHandle> build_api_client(std::string base);

// The answer as the callers see it; network or tooLarge on failure.
Result<ApiResponse, ApiError> read_api_response(http::Response& response, std::stop_token stop = {});

// POST of the feedback create request (the body compact, at most 512 KiB;
// Authorization only with a token). `path` is checked but always the
// feedback path for this caller.
Result<ApiResponse, ApiError> post_feedback_json(const ApiClientHandle& handle, const json::Value& body,
                                                 const std::optional<std::string>& token,
                                                 std::string_view path = feedback_create_path);

// POST "/users/tools/credentials" for one tool, 10 s.
Result<ApiResponse, ApiError> request_tool_credentials(const ApiClientHandle& handle, std::string_view token,
                                                       std::string_view tool_id);

// The account-link requests: authorize, its result, token refresh, and the
// binding read and removal. Each carries the bearer token and the
// installation id (32 lowercase hexadecimal digits), and no client header.
enum class AccountLinkRequestKind : std::uint8_t { authorize, authorize_result, token_refresh, get_binding, delete_binding };
struct AccountLinkRequest {
  AccountLinkRequestKind kind = AccountLinkRequestKind::authorize;
  std::string authorization_id;  // for authorize_result: 1 to 256 of A-Z a-z 0-9 - _
};
Result<ApiResponse, ApiError> send_account_link_api_request(const ApiClientHandle& handle,
                                                            const AccountLinkRequest& request,
                                                            std::string_view token, std::string_view install_id);

// PUT of a package to an accepted upload address: only Content-Type.
Result<ApiResponse, ApiError> put_feedback_package(const ApiClientHandle& handle, const std::string& url,
                                                   std::string body);

// Takes over an Authorization header of a 2xx answer (see the top).
void apply_rotated_token(const ApiClientHandle& handle, const http::Response& response);

// Retry-After and Date as ApiResponse keeps them.
std::optional<std::string> accepted_retry_after(const std::string* header);
std::optional<std::int64_t> accepted_http_date(const std::string* header);

}  // namespace ridod::feedback
