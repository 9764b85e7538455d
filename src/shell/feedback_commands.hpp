// The feedback commands registered with the dispatcher and the feedback
// delivery service started at its place in setup.
//
// `feedback_send`, `feedback_list` and `feedback_prepare` run on the
// runtime's blocking pool (their work is file and network work that
// blocks); the send's progress reaches every window as "feedback-progress".
// At setup the store is repaired (queued entries whose package is gone are
// closed, left-over staging folders removed) and the delivery task starts;
// it delivers what stays queued every 30 seconds until the program ends.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "commands/feedback/send.hpp"
#include "shell/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::shell {

class FeedbackService {
public:
  explicit FeedbackService(feedback::FeedbackServices services) : services_(std::move(services)) {}
  FeedbackService(const FeedbackService&) = delete;
  FeedbackService& operator=(const FeedbackService&) = delete;
  // Stops the delivery task and waits for its pass to end.
  ~FeedbackService();

  const feedback::FeedbackServices& services() const { return services_; }

  // The setup step: repair the store, then start the delivery task (once).
  void start_delivery(std::chrono::milliseconds interval = std::chrono::seconds(30));
  void stop_delivery();

private:
  feedback::FeedbackServices services_;
  std::jthread delivery_;
};

// The program's own services: the data folders, the build's facts and API
// base, the program's sign-in sessions as `sessions` gives them (none until
// they are set up), `emit` for the progress event.
feedback::FeedbackServices program_feedback_services(
    feedback::SessionsSource sessions,
    std::function<void(std::string_view, json::Value)> emit,
    std::function<std::optional<std::vector<feedback::DisplayFact>>()> displays);

[[nodiscard]] bool register_feedback_commands(Dispatcher& dispatcher, std::shared_ptr<FeedbackService> service,
                                              async::Runtime& runtime);

}  // namespace ridod::shell
