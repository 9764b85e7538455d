#include "core/json/block_requests.hpp"

namespace ridod::payload {

using json::Casing;
using json::FieldOptions;
using json::RecordSpec;
using json::UnknownKeys;

const RecordSpec<PreferenceGet>& json_record(json::Tag<PreferenceGet>) {
  static const auto declared = RecordSpec<PreferenceGet>("Key").field("key", &PreferenceGet::key);
  return declared;
}

const RecordSpec<PreferenceSet>& json_record(json::Tag<PreferenceSet>) {
  static const auto declared =
      RecordSpec<PreferenceSet>("Update").field("key", &PreferenceSet::key).field("value", &PreferenceSet::value);
  return declared;
}

const RecordSpec<PreferenceDelete>& json_record(json::Tag<PreferenceDelete>) {
  static const auto declared = RecordSpec<PreferenceDelete>("Key").field("key", &PreferenceDelete::key);
  return declared;
}

const json::AdjacentSpec<PreferencesRequest>& json_adjacent(json::Tag<PreferencesRequest>) {
  static const json::AdjacentSpec<PreferencesRequest> declared(
      "Request", &PreferencesRequest::call, {"preferences.get", "preferences.set", "preferences.delete"});
  return declared;
}

const RecordSpec<CacheRead>& json_record(json::Tag<CacheRead>) {
  static const auto declared = RecordSpec<CacheRead>("Read").field("install_id", &CacheRead::install_id);
  return declared;
}

const RecordSpec<CacheClear>& json_record(json::Tag<CacheClear>) {
  static const auto declared = RecordSpec<CacheClear>("Clear")
                               .field("install_id", &CacheClear::install_id)
                               .field("target", &CacheClear::target)
                               .field("request_id", &CacheClear::request_id);
  return declared;
}

const json::AdjacentSpec<CacheCall>& json_adjacent(json::Tag<CacheCall>) {
  static const json::AdjacentSpec<CacheCall> declared("Call", &CacheCall::call, {"cache.read", "cache.clear"});
  return declared;
}

const RecordSpec<Empty>& json_record(json::Tag<Empty>) {
  static const RecordSpec<Empty> declared("Empty");
  return declared;
}

const RecordSpec<LibraryRead>& json_record(json::Tag<LibraryRead>) {
  // An empty array or an absent key gives no install id; a present value
  // must be a string (null is refused there).
  static const auto declared = RecordSpec<LibraryRead>("LibraryRead")
                               .field("install_id", &LibraryRead::install_id, FieldOptions{.defaulted = true, .refuse_null = true});
  return declared;
}

const RecordSpec<FeedbackSettings>& json_record(json::Tag<FeedbackSettings>) {
  static const auto declared = RecordSpec<FeedbackSettings>("Settings")
                               .field("auto_prepare", &FeedbackSettings::auto_prepare)
                               .field("auto_open", &FeedbackSettings::auto_open, FieldOptions{.defaulted = true})
                               .field("send_error_reports", &FeedbackSettings::send_error_reports);
  return declared;
}

const RecordSpec<FeedbackContext>& json_record(json::Tag<FeedbackContext>) {
  static const auto declared = RecordSpec<FeedbackContext>("Context")
                               .field("game", &FeedbackContext::game)
                               .field("game_dir", &FeedbackContext::game_dir)
                               .field("region", &FeedbackContext::region)
                               .field("tool_ids", &FeedbackContext::tool_ids)
                               .field("account_id", &FeedbackContext::account_id)
                               .field("language", &FeedbackContext::language)
                               .field("settings", &FeedbackContext::settings);
  return declared;
}

const RecordSpec<Form>& json_record(json::Tag<Form>) {
  static const auto declared = RecordSpec<Form>("Form")
                               .field("context", &Form::context)
                               .field("category", &Form::category)
                               .field("description", &Form::description);
  return declared;
}

}  // namespace ridod::payload
