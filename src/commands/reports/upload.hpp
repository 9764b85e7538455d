// Moving queued reports to the maker's API service: one batch per pass as
// one POST of a JSON array to "/client/v1/reports", the outcome handed back
// to the queue (which owns the hourly budget and the back-off), and the
// loop that runs a pass 30 seconds after start and then when the queue's
// back-off ends, at the latest every 10 minutes, or at once when reporting
// is switched. Every report is sanitized again just before it is sent.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "commands/reports/report_queue.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/http/client.hpp"
#include "core/json/json.hpp"

namespace ridod::reports {

inline constexpr std::uint64_t upload_body_max_bytes = 524288;
inline constexpr std::uint64_t upload_response_max_bytes = 65536;

// No redirects, 5 seconds to connect, 120 seconds per request.
http::ClientProfile report_upload_profile();

struct Cancelled {};
using PostResult = std::variant<HttpOutcome, TransportFailure, Cancelled>;

// POSTs the JSON body to the API base plus `path`, which must be
// "/client/v1/reports" or "/client/v1/feedback"; only the feedback path
// carries a bearer token. `stop` abandons the exchange.
PostResult post_diagnostics_json(const http::Client& client, std::string_view api_base, std::string_view path,
                                 const json::Value& body, std::optional<std::string_view> token,
                                 std::stop_token stop, std::optional<std::chrono::milliseconds> limit);

// One pass; `limit` bounds the exchange (the exit flush gives 2 seconds).
void upload_error_reports(ReportsState& state, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The pause before the next pass: the back-off's end when reports wait
// and it is ahead (1 to 600 seconds), else 600 seconds.
std::int64_t next_upload_pause(const ReportQueue& queue, std::int64_t now);

// Starts the loop on its own thread; it ends with the state.
void start_report_uploader(ReportsState& state);

}  // namespace ridod::reports
