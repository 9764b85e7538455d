#include "core/json/block_requests.hpp"

namespace ridod::payload {

using json::Casing;
using json::FieldOptions;
using json::RecordSpec;
using json::UnknownKeys;

const RecordSpec<PreferenceGet>& json_record(json::Tag<PreferenceGet>) {
  static const auto spec = RecordSpec<PreferenceGet>("Key").field("key", &PreferenceGet::key);
  return spec;
}

const RecordSpec<PreferenceSet>& json_record(json::Tag<PreferenceSet>) {
  static const auto spec =
      RecordSpec<PreferenceSet>("Update").field("key", &PreferenceSet::key).field("value", &PreferenceSet::value);
  return spec;
}

const RecordSpec<PreferenceDelete>& json_record(json::Tag<PreferenceDelete>) {
  static const auto spec = RecordSpec<PreferenceDelete>("Key").field("key", &PreferenceDelete::key);
  return spec;
}

const json::AdjacentSpec<PreferencesRequest>& json_adjacent(json::Tag<PreferencesRequest>) {
  static const json::AdjacentSpec<PreferencesRequest> spec(
      "Request", &PreferencesRequest::call, {"preferences.get", "preferences.set", "preferences.delete"});
  return spec;
}

const RecordSpec<CacheRead>& json_record(json::Tag<CacheRead>) {
  static const auto spec = RecordSpec<CacheRead>("Read").field("install_id", &CacheRead::install_id);
  return spec;
}

const RecordSpec<CacheClear>& json_record(json::Tag<CacheClear>) {
  static const auto spec = RecordSpec<CacheClear>("Clear")
                               .field("install_id", &CacheClear::install_id)
                               .field("target", &CacheClear::target)
                               .field("request_id", &CacheClear::request_id);
  return spec;
}

const json::AdjacentSpec<CacheCall>& json_adjacent(json::Tag<CacheCall>) {
  static const json::AdjacentSpec<CacheCall> spec("Call", &CacheCall::call, {"cache.read", "cache.clear"});
  return spec;
}

const RecordSpec<Empty>& json_record(json::Tag<Empty>) {
  static const RecordSpec<Empty> spec("Empty");
  return spec;
}

const RecordSpec<LibraryRead>& json_record(json::Tag<LibraryRead>) {
  // An empty array or an absent key gives no install id; a present value
  // must be a string (null is refused there).
  static const auto spec = RecordSpec<LibraryRead>("LibraryRead")
                               .field("install_id", &LibraryRead::install_id, FieldOptions{.defaulted = true, .refuse_null = true});
  return spec;
}

const RecordSpec<FeedbackSettings>& json_record(json::Tag<FeedbackSettings>) {
  static const auto spec = RecordSpec<FeedbackSettings>("Settings")
                               .field("auto_prepare", &FeedbackSettings::auto_prepare)
                               .field("auto_open", &FeedbackSettings::auto_open, FieldOptions{.defaulted = true})
                               .field("send_error_reports", &FeedbackSettings::send_error_reports);
  return spec;
}

const RecordSpec<FeedbackContext>& json_record(json::Tag<FeedbackContext>) {
  static const auto spec = RecordSpec<FeedbackContext>("Context")
                               .field("game", &FeedbackContext::game)
                               .field("game_dir", &FeedbackContext::game_dir)
                               .field("region", &FeedbackContext::region)
                               .field("tool_ids", &FeedbackContext::tool_ids)
                               .field("account_id", &FeedbackContext::account_id)
                               .field("language", &FeedbackContext::language)
                               .field("settings", &FeedbackContext::settings);
  return spec;
}

const RecordSpec<Form>& json_record(json::Tag<Form>) {
  static const auto spec = RecordSpec<Form>("Form")
                               .field("context", &Form::context)
                               .field("category", &Form::category)
                               .field("description", &Form::description);
  return spec;
}

}  // namespace ridod::payload
