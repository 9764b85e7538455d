// Delivery of one stored feedback to the maker's API service, and the
// background pipeline that delivers what stays queued.
//
// Delivery is two steps: a create request that posts the feedback's JSON
// body and gets a feedback id (and maybe an upload target back), then a PUT
// of the diagnostics package to that target. `deliver_feedback_entry` runs
// both for one entry and moves it on: sent, sent without diagnostics,
// failed (the service refused it), or still queued with a later attempt
// time (network failures, 429 and 5xx answers: 60, 300, then 1800 seconds,
// or later when Retry-After says so, never past the upload target's
// expiry). The outcome is always what the store saved, so a restart in the
// middle repeats at most the step that was under way: an entry whose
// create request was answered keeps its feedback id and never creates a
// second feedback.
//
// The token of the signed-in user goes with the create request only while
// that same account is signed in and the feedback carries it; otherwise
// the account is stripped from the post and the package (the ZIP is
// rebuilt without the account file) and the request goes out anonymously.
// The package upload never carries a token.
//
// One process-wide in-flight set keeps the send command and the pipeline
// from delivering the same entry at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/feedback/api_client.hpp"
#include "commands/feedback/feedback_store.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::feedback {

inline constexpr std::string_view discarded_text = "空间不够，没能发出";
inline constexpr std::string_view already_failed_text = "反馈未能发送";
inline constexpr std::string_view rejected_text = "反馈未能发送，请稍后再试";
inline constexpr std::string_view identity_failed_text = "反馈身份处理失败";
inline constexpr std::string_view package_read_failed_text = "诊断包读取失败";
inline constexpr std::string_view data_dir_failed_text = "反馈数据目录不可用";

struct SendQueued {
  std::string local_id;
};
struct SendSent {
  std::string local_id;
  std::string feedback_id;
  std::string diagnostics;  // "uploaded" or "missing"
};
using FeedbackSendOutcome = std::variant<SendQueued, SendSent>;
using FeedbackSendResult = Result<FeedbackSendOutcome, std::string>;

// {"kind":"queued","localId":..} or {"kind":"sent","localId":..,"feedbackId":..,"diagnostics":..}
json::Value feedback_send_result_value(const FeedbackSendOutcome& outcome);

// The in-flight set. A claim releases its id when destroyed.
class FeedbackClaim {
public:
  explicit FeedbackClaim(std::string id) : id_(std::move(id)) {}
  FeedbackClaim(FeedbackClaim&& other) noexcept : id_(std::move(other.id_)) { other.id_.clear(); }
  FeedbackClaim& operator=(FeedbackClaim&&) = delete;
  ~FeedbackClaim();
  const std::string& id() const { return id_; }

private:
  std::string id_;
};
std::optional<FeedbackClaim> claim_feedback_in_flight(std::string_view id);

std::string normalize_commit_hash(const std::optional<std::string>& text);
// The address when it is an https address on exactly the API host, no
// port, no user part, no fragment, no white space or backslash.
bool check_feedback_upload_url(std::string_view url, std::string_view api_host);
// A Retry-After text (delay seconds or HTTP date) as Unix seconds.
std::optional<std::int64_t> parse_retry_after(std::string_view text, std::int64_t now);
// The retry time `schedule_feedback_retry` sets, apart from the files.
std::int64_t next_retry_time(std::uint32_t attempt, std::int64_t now, const std::optional<std::string>& retry_after,
                             const std::optional<Upload>& upload);

// The program's sign-in sessions as a delivery reads them when it begins:
// none before they are set up, and then every feedback goes out anonymously.
using SessionsSource = std::function<std::shared_ptr<sessions::Sessions>()>;

// What a delivery needs besides the entry.
struct DeliveryContext {
  std::filesystem::path base;  // the store folder
  ApiClientHandle handle;      // without a sign-in attachment
  std::shared_ptr<sessions::Sessions> sessions;  // none: signed out
  std::int64_t now = 0;
  // Where the standard error line of a 403 goes (stderr when empty).
  std::function<void(std::string_view)> error_line;
};

// Delivers one entry; the caller holds its in-flight claim. Blocking.
FeedbackSendResult deliver_feedback_entry(const DeliveryContext& context, std::string_view id);

// ---- The pipeline

struct DeliveryPassReport {
  std::size_t due = 0;
  std::size_t delivered = 0;  // attempted (claims taken)
};

// One pass: the due ids, one client, each delivered in turn. Fails when
// the due list or the client cannot be had (the pass is then skipped).
Result<DeliveryPassReport, std::string> run_delivery_pass(const std::filesystem::path& base,
                                                          const std::string& api_base,
                                                          const std::shared_ptr<sessions::Sessions>& sessions,
                                                          const std::function<std::int64_t()>& now,
                                                          std::stop_token stop = {});

// The store folder's repair at start: queued entries whose package is gone
// are closed and every entry's staging folder under the local data folder
// goes (other folders there stay).
void prepare_feedback_store(const std::optional<std::filesystem::path>& base,
                            const std::optional<std::filesystem::path>& local_base);

// The background task: waits `interval`, runs a pass, waits again, until
// `stop` is requested or the store folder cannot be resolved.
struct DeliveryLoop {
  std::function<Result<std::filesystem::path, std::string>()> resolve_base;
  std::string api_base;
  SessionsSource sessions;  // read again for every pass
  std::function<std::int64_t()> now;
  std::chrono::milliseconds interval{30000};
};
void run_feedback_delivery(const DeliveryLoop& loop, std::stop_token stop);

std::int64_t unix_now();

}  // namespace ridod::feedback
