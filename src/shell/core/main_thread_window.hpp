// The main window as the lifecycle reaches it. The window toolkit may only
// be touched on the thread that runs its main loop, while the lifecycle's
// steps run on whatever thread asked for them (an update preparation runs
// on a runtime worker). So the window's host is never handed out: it lives
// inside `MainThreadWindow`, whose every method runs the host's method on
// the main thread, at once when called there, otherwise posted to the main
// loop and waited for. A loop that has ended, or that does not answer in
// time, is a failure the caller sees; the host is then not called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/result.hpp"

namespace ridod::shell {

struct MainWindowSnapshot {
  std::uint8_t visible = 2;  // 2: no snapshot held
  std::uint8_t minimized = 0;
  std::uint8_t focused = 0;
};

// What the window toolkit offers; called on the main thread only.
class MainWindowHost {
public:
  virtual ~MainWindowHost() = default;
  virtual MainWindowSnapshot snapshot() = 0;
  // Puts the window back as a snapshot says (best effort).
  virtual void restore(MainWindowSnapshot snapshot) = 0;
};

// The main loop as other threads see it.
struct MainLoop {
  // True on the thread that runs the loop.
  std::function<bool()> on_main_thread;
  // Queues work on the loop; false when the loop has ended.
  std::function<bool(std::function<void()>)> post;
};

inline constexpr std::chrono::seconds main_thread_answer_limit{5};

class MainThreadWindow {
public:
  MainThreadWindow(std::unique_ptr<MainWindowHost> host, MainLoop loop,
                   std::chrono::milliseconds answer_limit = main_thread_answer_limit);

  Result<MainWindowSnapshot, std::string> snapshot();
  Result<void, std::string> restore(MainWindowSnapshot snapshot);

private:
  Result<void, std::string> run_on_main(std::function<void(MainWindowHost&)> work);

  // Shared with posted work, which may still run after a caller gave up.
  std::shared_ptr<MainWindowHost> host_;
  MainLoop loop_;
  std::chrono::milliseconds answer_limit_;
};

}  // namespace ridod::shell
