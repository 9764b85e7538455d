/*
 * Runs the life of one notice window: show stores a pending notice and hands it to the window,
 * read gives it to the page, ready makes the window visible and close drops the notice. The
 * pending notice, the last token and the games already noticed sit behind state_, which is locked
 * briefly and released before each host call. notice_lock_ is taken first and held across a whole
 * show, ready or close, so these run one at a time. read takes only state_, so it can answer while
 * the host is at work.
 */
#include "shell/core/runtime_notice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text/unicode.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::shell {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The negated test also catches NaN, which fails every ordered comparison, and gives the minimum;
// casting NaN or an out-of-range double to an integer is undefined.
std::int32_t round_to_i32(double v) {
  const double r = std::round(v);
  if (!(r >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

json::Value runtime_notice_view(const RuntimeNotice& notice) {
  json::Object view;
  view.insert_or_assign("token", json::Value(notice.token));
  view.insert_or_assign("name", json::Value(notice.name));
  view.insert_or_assign("icon", notice.icon ? json::Value(*notice.icon) : json::Value());
  return json::Value(std::move(view));
}

// Blanks are trimmed by byte offsets: for two spaces, Ab and one space, first is 2 and end is 4,
// so the result is Ab.
std::optional<std::string> accept_notice_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return std::nullopt;
  std::size_t chars = 0;
  std::size_t first = std::string_view::npos;  // byte offset of the first non-blank character
  std::size_t end = 0;                         // byte offset after the last non-blank character
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    auto c = text::next_utf8_scalar(name, i);
    // Tabs and line breaks are controls, so they refuse the name here before the blank test could
    // trim them.
    if (!c || is_control(*c)) return std::nullopt;
    ++chars;
    if (!is_white_space(*c)) {
      if (first == std::string_view::npos) first = at;
      end = i;
    }
  }
  // The limit counts characters, not bytes, and includes the outer blanks: 127 letters and two
  // spaces make 129 and are refused.
  if (chars > 128 || first == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(first, end - first));
}

bool accept_notice_icon(std::string_view icon) {
  return icon.size() >= 22 && icon.size() <= 65536 && icon.starts_with("data:image/png;base64,");
}

std::pair<std::int32_t, std::int32_t> runtime_notice_position(const WorkArea& work, double scale) {
  const double right = static_cast<double>(work.x + work.width);
  // On a work area too narrow for the notice, x stops at the left edge.
  const double x = std::max(right - (runtime_notice_width + runtime_notice_margin) * scale,
                            static_cast<double>(work.x));
  const double y = static_cast<double>(work.y) + runtime_notice_margin * scale;
  return {round_to_i32(x), round_to_i32(y)};
}

Result<void, std::string> RuntimeNoticeState::show(std::string_view caller, std::string_view game,
                                                   std::string_view name, const std::optional<std::string>& icon) {
  if (caller != main_label) return fail(std::string(notice_wrong_caller_text));
  auto shown_name = accept_notice_name(name);
  if (!game_has_known_processes(game) || !shown_name) return fail(std::string(notice_invalid_text));

  std::lock_guard notice(notice_lock_);
  RuntimeNotice next;
  {
    auto fields = state_.lock();
    if (!fields) return fail(std::string(poisoned_lock_text));
    if ((*fields)->noticed.contains(game)) return ok;
    next.game = std::string(game);
    next.name = std::move(*shown_name);
    // A new token makes the previous notice's token stale, so a late ready or close that carries
    // the old one changes nothing.
    next.token = ++(*fields)->last_token;
    // A refused icon is dropped and the notice goes on without it.
    if (icon && accept_notice_icon(*icon)) next.icon = *icon;
    (*fields)->pending = next;
  }
  if (host_.window_exists()) return host_.emit_notice(runtime_notice_view(next));
  return host_.create_window();
}

Result<json::Value, std::string> RuntimeNoticeState::read(std::string_view caller) {
  if (caller != runtime_notice_label) return fail(std::string(notice_wrong_caller_text));
  auto fields = state_.lock();
  if (!fields) return fail(std::string(poisoned_lock_text));
  if (!(*fields)->pending) return json::Value();
  return runtime_notice_view(*(*fields)->pending);
}

Result<void, std::string> RuntimeNoticeState::ready(std::string_view caller, std::uint64_t token) {
  if (caller != runtime_notice_label) return fail(std::string(notice_wrong_caller_text));
  std::lock_guard notice(notice_lock_);
  {
    auto fields = state_.lock();
    if (!fields) return fail(std::string(poisoned_lock_text));
    const auto& pending = (*fields)->pending;
    if (!pending || pending->token != token || (*fields)->noticed.contains(pending->game)) return ok;
  }
  RIDOD_TRY_VOID(host_.place_and_show());
  {
    auto fields = state_.lock();
    if (!fields) return fail(std::string(poisoned_lock_text));
    // Marked only after place_and_show succeeded, so a failed showing leaves the game open to
    // another notice.
    if ((*fields)->pending) (*fields)->noticed.insert((*fields)->pending->game);
  }
  host_.schedule_auto_close(token);
  return ok;
}

// The main window may leave the token out, which closes whichever notice is pending; the notice
// page must name one.
Result<void, std::string> RuntimeNoticeState::close(std::string_view caller, std::optional<std::uint64_t> token) {
  if (caller == runtime_notice_label) {
    if (!token) return fail(std::string(notice_missing_token_text));
  } else if (caller != main_label) {
    return fail(std::string(notice_wrong_caller_text));
  }
  return close_notice(token);
}

Result<void, std::string> RuntimeNoticeState::close_notice(std::optional<std::uint64_t> token) {
  std::lock_guard notice(notice_lock_);
  {
    auto fields = state_.lock();
    if (!fields) return fail(std::string(poisoned_lock_text));
    // A close for an older notice leaves a newer one alone.
    if (token && (!(*fields)->pending || (*fields)->pending->token != *token)) return ok;
    (*fields)->pending.reset();
  }
  if (host_.window_exists()) return host_.hide_window();
  return ok;
}

// Returns a copy made under the lock; with no Result to carry an error, a poisoned lock is
// ignored.
std::optional<RuntimeNotice> RuntimeNoticeState::pending() {
  auto fields = state_.lock_ignoring_poison();
  return fields->pending;
}

bool RuntimeNoticeState::was_noticed(std::string_view game) {
  auto fields = state_.lock_ignoring_poison();
  return fields->noticed.contains(game);
}

}  // namespace ridod::shell
