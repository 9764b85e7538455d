/*
 * Carries window work to the main loop's thread and its outcome back to the calling thread. Both
 * public calls go through run_on_main, which either runs the work in place or posts it and waits
 * on a future for at most the answer limit.
 */
#include "shell/core/main_thread_window.hpp"

#include <future>

namespace ridod::shell {

MainThreadWindow::MainThreadWindow(std::unique_ptr<MainWindowHost> host, MainLoop loop,
                                   std::chrono::milliseconds answer_limit)
    : host_(std::move(host)), loop_(std::move(loop)), answer_limit_(answer_limit) {}

Result<void, std::string> MainThreadWindow::run_on_main(std::function<void(MainWindowHost&)> work) {
  if (!host_) return fail(std::string("the main window does not exist"));
  // Waiting here for posted work would block the very loop that has to run it.
  if (loop_.on_main_thread && loop_.on_main_thread()) {
    work(*host_);
    return ok;
  }
  if (!loop_.post) return fail(std::string("the window loop has ended"));
  auto done = std::make_shared<std::promise<void>>();
  auto answered = done->get_future();
  const bool posted = loop_.post([done, host = host_, work = std::move(work)] {
    work(*host);
    done->set_value();
  });
  if (!posted) return fail(std::string("the window loop has ended"));
  // The posted work holds the only promise now: work dropped unrun breaks it.
  done.reset();
  if (answered.wait_for(answer_limit_) != std::future_status::ready) {
    return fail(std::string("the window did not answer"));
  }
  // A ready future holds either the value or a broken promise, and get() tells the two apart.
  try {
    answered.get();
  } catch (const std::future_error&) {
    return fail(std::string("the window loop has ended"));  // dropped unrun
  }
  return ok;
}

Result<MainWindowSnapshot, std::string> MainThreadWindow::snapshot() {
  // Shared with the work, which may write the result after this call has timed out and returned.
  auto taken = std::make_shared<MainWindowSnapshot>();
  auto ran = run_on_main([taken](MainWindowHost& host) { *taken = host.snapshot(); });
  if (!ran) return fail(std::move(ran).error());
  return *taken;
}

Result<void, std::string> MainThreadWindow::restore(MainWindowSnapshot snapshot) {
  return run_on_main([snapshot](MainWindowHost& host) { host.restore(snapshot); });
}

}  // namespace ridod::shell
