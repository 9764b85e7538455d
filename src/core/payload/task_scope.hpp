// The partition of block tasks (`Scope`: the page's game, installation,
// local player and account) and the identity of one request
// (`RequestKey`). The cloud-save host names the same scope in its replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace ridod::payload {

// {"account", "game", "install", "local_player"}: install is always
// written (null when none), local_player only when set. Keys it does not
// list are skipped; [account, game, install] reads too, with local_player
// as an optional fourth element. Two scopes are equal part by part; an
// absent part equals only an absent one.
struct Scope {
  std::uint64_t account = 0;
  std::string game;
  std::optional<std::string> install;
  std::optional<std::string> local_player;
  friend bool operator==(const Scope&, const Scope&) = default;
};
const json::RecordForm<Scope>& json_record(json::Tag<Scope>);
// The save scope as the cloud-save host puts it into its replies.
json::Value write_save_scope_value(const Scope& scope);

// {"scope", "request_id"}, or [scope, request_id]; other keys skipped.
struct RequestKey {
  Scope scope;
  std::string request_id;
  friend bool operator==(const RequestKey&, const RequestKey&) = default;
};
const json::RecordForm<RequestKey>& json_record(json::Tag<RequestKey>);

}  // namespace ridod::payload
