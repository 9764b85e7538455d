// The runtime-notice window's back end: the pending notice and its token,
// the games noticed during this run, and the bodies of its four commands.
// Window work is asked of a host (the GTK shell), which runs it on the
// main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/async/mutex.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "shell/core/window_size.hpp"

namespace ridod::shell {

inline constexpr std::string_view runtime_notice_url_query = "runtime-notice";
inline constexpr std::string_view runtime_notice_event = "runtime-notice";
inline constexpr std::string_view runtime_notice_title = "Ridod";
inline constexpr std::uint32_t runtime_notice_width = 380;
inline constexpr std::uint32_t runtime_notice_height = 110;
inline constexpr std::uint32_t runtime_notice_margin = 24;
inline constexpr int runtime_notice_auto_close_ms = 10000;

inline constexpr std::string_view notice_wrong_caller_text = "不允许的提示窗口调用";
inline constexpr std::string_view notice_invalid_text = "无效的提示内容";
inline constexpr std::string_view notice_missing_token_text = "提示窗口缺少标识";
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

struct RuntimeNotice {
  std::string game;
  std::string name;
  std::optional<std::string> icon;
  std::uint64_t token = 0;
};

// {"token": n, "name": text, "icon": text or null}; the game is not sent.
json::Value runtime_notice_view(const RuntimeNotice& notice);

// The name as shown (trimmed), or nothing when it is empty after trimming,
// longer than 128 characters or holds a control character.
std::optional<std::string> accept_notice_name(std::string_view name);
// Only a PNG data address of 22 to 65536 bytes is kept.
bool accept_notice_icon(std::string_view icon);

// The outer position of the notice on a monitor: the top right corner of
// the work area, 24 logical pixels in from the top and right edges.
std::pair<std::int32_t, std::int32_t> runtime_notice_position(const WorkArea& work, double scale);

// What the notice needs of the shell. Each call may fail with the shell's text.
class RuntimeNoticeHost {
public:
  virtual ~RuntimeNoticeHost() = default;
  virtual bool window_exists() = 0;
  // Creates the hidden notice window; its page reads the notice itself.
  virtual Result<void, std::string> create_window() = 0;
  // Sends the "runtime-notice" event to the notice page.
  virtual Result<void, std::string> emit_notice(json::Value view) = 0;
  // Places the window next to the game in front, makes it not focusable, shows it.
  virtual Result<void, std::string> place_and_show() = 0;
  virtual Result<void, std::string> hide_window() = 0;
  // Calls `close` after the auto-close delay, on the asynchronous runtime.
  virtual void schedule_auto_close(std::uint64_t token) = 0;
};

class RuntimeNoticeState {
public:
  explicit RuntimeNoticeState(RuntimeNoticeHost& host) : host_(host) {}

  // runtime_notice_show: from "main" only.
  Result<void, std::string> show(std::string_view caller, std::string_view game, std::string_view name,
                                 const std::optional<std::string>& icon);
  // runtime_notice_read: from the notice window only; the pending notice or null.
  Result<json::Value, std::string> read(std::string_view caller);
  // runtime_notice_ready: from the notice window only.
  Result<void, std::string> ready(std::string_view caller, std::uint64_t token);
  // runtime_notice_close: the notice window with a token, or "main" with or without one.
  Result<void, std::string> close(std::string_view caller, std::optional<std::uint64_t> token);
  // The body after the caller check; also the auto-close.
  Result<void, std::string> close_notice(std::optional<std::uint64_t> token);

  // For tests and diagnostics.
  std::optional<RuntimeNotice> pending();
  bool was_noticed(std::string_view game);

private:
  struct Fields {
    std::optional<RuntimeNotice> pending;
    std::set<std::string, std::less<>> noticed;
    std::uint64_t last_token = 0;
  };

  RuntimeNoticeHost& host_;
  // Serialises show, ready and close (the auto-close included) across their
  // window work; read does not take it.
  std::mutex notice_lock_;
  // Short reads and updates only, never across a window call.
  async::Mutex<Fields> state_;
};

}  // namespace ridod::shell
