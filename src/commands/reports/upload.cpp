/*
 * Sends queued reports in passes, either from the background loop or from a direct call with a
 * time limit. A pass holds upload_lock from start to end, so two passes never overlap, while
 * queue_lock is held only to take the batch and to record its outcome, not during the network
 * exchange. The generation read at the start of a pass is compared again before sending and before
 * recording, so a pass that the generation has moved past leaves no outcome in the queue. Between
 * passes the loop sleeps for a time worked out from the queue.
 */
#include "commands/reports/upload.hpp"

#include <algorithm>

#include "commands/reports/capture.hpp"
#include "commands/reports/model/finish.hpp"
#include "core/log/log.hpp"

namespace ridod::reports {
namespace {

using namespace std::chrono_literals;

// A callback that is not set does not block: without network_state the network counts as usable,
// and without agreement_accepted the agreement counts as given.
bool upload_gate(const ReportsState& state) {
  if (state.options.network_state && state.options.network_state() == platform::NetworkState::offline) return false;
  if (!state.reporting_on() || state.closing.load()) return false;
  return !state.options.agreement_accepted || state.options.agreement_accepted();
}

// Bytes from 0x80 up fail whether char is signed or not: they are negative in one case and above
// 0x7E in the other. Empty text passes.
bool is_header_text(std::string_view text) {
  if (text.size() > 1024) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_token_text(std::string_view token) {
  if (token.empty() || token.size() > 16384) return false;
  // The cast makes bytes from 0x80 up count as large values, so they pass, while spaces, tabs and
  // line breaks fail and cannot split the header line.
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; });
}

}  // namespace

http::ClientProfile report_upload_profile() {
  http::ClientProfile profile;
  profile.connect_timeout = 5s;
  profile.total_timeout = 120s;
  profile.max_redirects = 0;
  return profile;
}

PostResult post_diagnostics_json(const http::Client& client, std::string_view api_base, std::string_view path,
                                 const json::Value& body, std::optional<std::string_view> token,
                                 std::stop_token stop, std::optional<std::chrono::milliseconds> limit) {
  if (path != "/client/v1/reports" && path != "/client/v1/feedback") return TransportFailure::invalid_address;
  const std::string text = json::to_text(body);
  // The limit applies to the serialized text: 524288 bytes still go out, 524289 do not.
  if (text.size() > upload_body_max_bytes) return TransportFailure::too_large;
  http::Request request;
  request.method = "POST";
  request.url = std::string(api_base) + std::string(path);
  request.headers.push_back({"Content-Type", "application/json"});
  // A token given with the reports path is ignored, not refused.
  if (path == "/client/v1/feedback" && token) {
    if (!is_token_text(*token)) return TransportFailure::invalid_address;
    request.headers.push_back({"Authorization", "Bearer " + std::string(*token)});
  }
  request.body = text;
  request.body_cap = upload_response_max_bytes;
  request.timeout = limit;
  auto response = client.send_blocking(std::move(request), stop);
  // Tested before the error, since an abandoned exchange may also come back as a failure and would
  // then be reported as offline.
  if (stop.stop_requested()) return Cancelled{};
  if (!response) {
    if (response.error().kind == http::ErrorKind::body_too_large) return TransportFailure::too_large;
    return TransportFailure::offline;
  }
  HttpOutcome outcome{response->status(), std::nullopt};
  if (const std::string* retry = response->header("Retry-After"); retry && is_header_text(*retry)) {
    outcome.retry_after = *retry;
  }
  // The body's content is not used, but reading it must succeed: even after status 200, a body
  // that breaks off gives offline and one past the cap gives too_large.
  auto read = response->read_all_blocking(stop);
  if (stop.stop_requested()) return Cancelled{};
  if (!read) {
    if (read.error().kind == http::ErrorKind::body_too_large) return TransportFailure::too_large;
    return TransportFailure::offline;
  }
  return outcome;
}

void upload_error_reports(ReportsState& state, std::optional<std::chrono::milliseconds> limit) {
  // A limited pass (the exit flush) does not wait past its limit for a
  // pass of the loop that is still in its exchange.
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock pass(state.upload_lock, std::defer_lock);
  if (limit) {
    if (!pass.try_lock_for(*limit)) return;
    // Time spent waiting for the lock comes off the limit: of 2000 ms with 1500 ms waited, 500 ms
    // remain. The floor of 1 ms keeps the rest from becoming zero or negative.
    limit = std::max(std::chrono::milliseconds(1), *limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - started));
  } else {
    pass.lock();
  }
  if (!upload_gate(state)) return;
  const std::uint64_t generation = state.generation.load();
  std::vector<BatchItem> batch;
  {
    std::lock_guard queue(state.queue_lock);
    auto taken = take_report_batch(state.queue, unix_now_seconds());
    if (!taken || taken->empty()) return;
    batch = std::move(*taken);
  }
  // Asked again because the answers can change while the batch is being taken.
  if (!upload_gate(state)) return;
  json::Array body;
  for (auto& item : batch) {
    const auto redactions = text::build_privacy_redactions(state.sink->remembered_names());
    sanitize_report(item.report, redactions);
    body.push_back(report_to_value(item.report));
  }
  std::stop_source stop;
  {
    std::lock_guard lock(state.inflight_lock);
    state.inflight = stop;
  }
  // Catches a generation that moved before the stop source was stored in inflight, where nobody
  // could have reached it. The post then ends as Cancelled.
  if (state.generation.load() != generation) stop.request_stop();
  const PostResult result = post_diagnostics_json(*state.client, state.options.api_base, reports_upload_path,
                                                  json::Value(std::move(body)), std::nullopt, stop.get_token(), limit);
  {
    std::lock_guard lock(state.inflight_lock);
    state.inflight.reset();
  }
  if (std::holds_alternative<Cancelled>(result)) return;

  // Held until the outcome is recorded, so the check below and the record form one step. The lock
  // order here is upload_lock, feature_lock, queue_lock.
  std::lock_guard feature(state.feature_lock);
  if (state.generation.load() != generation || !state.reporting_on()) return;
  UploadOutcome outcome;
  if (const auto* http = std::get_if<HttpOutcome>(&result)) {
    log::write_log_line("[reports] upload status=" + std::to_string(http->status));
    outcome = *http;
  } else {
    // Cancelled has already returned above, so this alternative is the one left and std::get
    // cannot throw.
    const auto failure = std::get<TransportFailure>(result);
    log::write_log_line("[reports] upload transport=" + std::string(transport_failure_name(failure)));
    outcome = failure;
  }
  std::lock_guard queue(state.queue_lock);
  (void)record_report_upload_result(state.queue, batch, unix_now_seconds(), outcome);
}

std::int64_t next_upload_pause(const ReportQueue& queue, std::int64_t now) {
  if (!queue.book.queued.empty() && queue.book.next_at > now) {
    // With now at 940, a next_at of 1000 gives 60 seconds, and a next_at of 5000 gives 4060, cut
    // to 600.
    return std::clamp<std::int64_t>(queue.book.next_at - now, 1, 600);
  }
  return 600;
}

void start_report_uploader(ReportsState& state) {
  // The thread keeps a reference to the state, which must outlive it.
  state.loop = std::jthread([&state](std::stop_token stop) {
    auto wait = [&](std::chrono::seconds pause) {
      std::unique_lock lock(state.wake_lock);
      // The condition is tested before sleeping, so a wake set while a pass was running ends the
      // next wait at once.
      state.wake.wait_for(lock, pause, [&] { return state.woken || state.stopping || stop.stop_requested(); });
      state.woken = false;
      return !(state.stopping || stop.stop_requested());
    };
    if (!wait(30s)) return;
    while (true) {
      (void)collect_tool_reports(state);
      upload_error_reports(state);
      std::int64_t pause = 600;
      {
        std::lock_guard queue(state.queue_lock);
        pause = next_upload_pause(state.queue, unix_now_seconds());
      }
      if (!wait(std::chrono::seconds(pause))) return;
    }
  });
}

}  // namespace ridod::reports
