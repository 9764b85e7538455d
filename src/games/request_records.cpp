/*
 * Declares how four transfer records map to JSON, each as a form that pairs key names with struct
 * members. A form is a function-local static, built on the first call and returned by reference,
 * so later calls share one object that stays valid until the program ends.
 */
#include "games/request_records.hpp"

namespace ridod::transfer {

const json::RecordForm<Choice>& json_record(json::Tag<Choice>) {
  static const auto declared = json::RecordForm<Choice>("Choice", json::Casing::camel, json::UnknownKeys::refuse)
                               .field("conflict_id", &Choice::conflict_id)
                               .field("keep_item_id", &Choice::keep_item_id);
  return declared;
}

// Only `choices` is marked as defaulted, so a request may leave it out and gets an empty list.
const json::RecordForm<Request>& json_record(json::Tag<Request>) {
  static const auto declared = json::RecordForm<Request>("Request", json::Casing::camel, json::UnknownKeys::refuse)
                               .field("install_id", &Request::install_id)
                               .field("intent", &Request::intent)
                               .field("item_ids", &Request::item_ids)
                               .field("choices", &Request::choices, {.defaulted = true})
                               .field("operation_id", &Request::operation_id);
  return declared;
}

const json::RecordForm<Accepted>& json_record(json::Tag<Accepted>) {
  // Skipping applies to this level only. An extra key beside "request" is ignored, while the same
  // key inside it is still refused by the form of Request.
  static const auto declared = json::RecordForm<Accepted>("Accepted", json::Casing::camel, json::UnknownKeys::skip)
                               .field("request", &Accepted::request)
                               .field("approval", &Accepted::approval);
  return declared;
}

const json::RecordForm<KeyChange>& json_record(json::Tag<KeyChange>) {
  static const auto declared = json::RecordForm<KeyChange>("KeyChange", json::Casing::camel, json::UnknownKeys::refuse)
                               .field("config_id", &KeyChange::config_id)
                               .field("key_id", &KeyChange::key_id)
                               .field("from", &KeyChange::from)
                               .field("to", &KeyChange::to);
  return declared;
}

}  // namespace ridod::transfer
