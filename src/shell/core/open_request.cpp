/*
 * Reads an open request from command-line arguments, holds it under a mutex and writes it as JSON.
 * parse_open_request looks up each part with find_prefixed_argument, and PendingOpen keeps the
 * result until take empties it.
 */
#include "shell/core/open_request.hpp"

#include <algorithm>

namespace ridod::shell {
namespace {

// 1 to 40 bytes of "-", digits and lowercase ASCII letters.
bool is_short_identifier(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

std::optional<std::string> find_prefixed_argument(std::span<const std::string> args, std::string_view key) {
  const std::string prefix = "--" + std::string(key) + "=";
  for (const std::string& arg : args) {
    // The first match decides, even if the caller then refuses its value. With key "ridod-from",
    // "--ridod-from=tray" gives "tray" and "--ridod-from=" gives an empty string, not nothing.
    if (std::string_view(arg).starts_with(prefix)) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<OpenRequest> parse_open_request(std::span<const std::string> args) {
  auto open = find_prefixed_argument(args, "ridod-open");
  if (!open || (*open != "login" && *open != "account-link")) return std::nullopt;
  OpenRequest request;
  request.open = std::move(*open);
  // An origin that fails the check is dropped, and the request still stands without it.
  if (auto from = find_prefixed_argument(args, "ridod-from"); from && is_short_identifier(*from)) {
    request.from = std::move(*from);
  }
  if (request.open == "account-link") {
    if (auto provider = find_prefixed_argument(args, "ridod-provider"); provider && is_short_identifier(*provider)) {
      request.provider = std::move(*provider);
    }
  }
  return request;
}

json::Value open_request_view(const OpenRequest& request) {
  json::Object view;
  view.insert_or_assign("open", json::Value(request.open));
  if (request.feature) view.insert_or_assign("feature", json::Value(*request.feature));
  if (request.from) view.insert_or_assign("from", json::Value(*request.from));
  if (request.provider) view.insert_or_assign("provider", json::Value(*request.provider));
  return json::Value(std::move(view));
}

void PendingOpen::load_from_args(std::span<const std::string> args) {
  // Parsed before locking, so the mutex is held for the assignment alone.
  auto request = parse_open_request(args);
  std::lock_guard lock(mutex_);
  request_ = std::move(request);
}

std::optional<OpenRequest> PendingOpen::take() {
  std::lock_guard lock(mutex_);
  // A plain move would leave the optional engaged, and a second take would then return a request
  // again.
  return std::exchange(request_, std::nullopt);
}

}  // namespace ridod::shell
