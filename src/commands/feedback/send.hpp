// The feedback commands: send, list and prepare.
//
// `feedback_send` does the whole job in one call: it checks the form,
// creates a queued record, collects and redacts the diagnostics package,
// stores it beside the record, composes the post and makes the first
// delivery attempt. Whatever that attempt leaves queued, the delivery
// pipeline sends later, so the page is answered "sent" or "queued" and the
// feedback is never lost to a missing network. The account id comes from
// the current sign-in only; the one the page sends is never used.
//
// These run on the blocking pool (their callers hand them there); the
// program's facts they need come in through `FeedbackServices`, so tests
// give them a temporary home, a local service and a sign-in of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/feedback/api_client.hpp"
#include "commands/feedback/collect.hpp"
#include "commands/feedback/delivery.hpp"
#include "commands/feedback/tool_diagnostics.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::feedback {

inline constexpr std::string_view feedback_closed_text = "反馈暂未开放";
inline constexpr std::string_view in_flight_text = "反馈正在处理";
inline constexpr std::string_view network_init_text = "反馈网络初始化失败";

struct FeedbackServices {
  // The store folder (the roaming data folder) and the local data folder.
  std::function<Result<std::filesystem::path, std::string>()> roaming;
  std::function<Result<std::filesystem::path, std::string>()> local;
  // The tools manifest's feedback flag and its tool entries.
  std::function<Result<bool, std::string>()> feedback_flag;
  std::function<std::vector<ToolEntry>()> tool_entries;
  // How a selected tool is found and started for its own diagnostics.
  std::function<ToolRunHooks(const ToolEntry&)> tool_hooks;
  // The program's sign-in sessions (see `SessionsSource`).
  SessionsSource sessions;
  std::string api_base;
  CollectionFacts facts;
  std::function<std::int64_t()> now;
  // "feedback-progress" to the page; failures ignored.
  std::function<void(std::string_view local_id, std::string_view stage)> progress;
  // Where the 403 line goes (stderr when empty).
  std::function<void(std::string_view)> error_line;
};

FeedbackSendResult feedback_send(const FeedbackServices& services, FeedbackForm form);
Result<json::Value, std::string> feedback_list(const FeedbackServices& services);
Result<json::Value, std::string> feedback_prepare(const FeedbackServices& services, FeedbackContext context);

// {"localId":..,"stage":..}
json::Value feedback_progress_value(std::string_view local_id, std::string_view stage);

// The build's source revision (40 lowercase hex digits, zeros when the
// build did not know it).
std::string built_source_revision();

}  // namespace ridod::feedback
