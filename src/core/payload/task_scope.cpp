#include "core/payload/task_scope.hpp"

namespace ridod::payload {

const json::RecordForm<Scope>& json_record(json::Tag<Scope>) {
  static const auto declared = json::RecordForm<Scope>("Scope", json::Casing::snake, json::UnknownKeys::skip)
                               .field("account", &Scope::account)
                               .field("game", &Scope::game)
                               .field("install", &Scope::install)
                               .field("local_player", &Scope::local_player, {.defaulted = true, .skip_if_none = true});
  return declared;
}

json::Value write_save_scope_value(const Scope& scope) {
  // A scope holds only texts and a number: writing it cannot fail.
  return std::move(json::to_value(scope)).value();
}

const json::RecordForm<RequestKey>& json_record(json::Tag<RequestKey>) {
  static const auto declared = json::RecordForm<RequestKey>("RequestKey", json::Casing::snake, json::UnknownKeys::skip)
                               .field("scope", &RequestKey::scope)
                               .field("request_id", &RequestKey::request_id);
  return declared;
}

}  // namespace ridod::payload
