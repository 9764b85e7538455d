/*
 * Ties JSON keys to the members of the preferences, cache and shared argument records, so that
 * generic codecs can read them without parsing code per type. Each function is picked by its
 * json::Tag argument, builds its form on the first call and returns that same static object
 * afterwards, so the reference stays valid. For the two envelopes a tag selects the variant
 * alternative, whose own record declaration then names the argument fields.
 */
#include "core/json/block_requests.hpp"

namespace ridod::payload {

using json::Casing;
using json::FieldOptions;
using json::RecordForm;
using json::UnknownKeys;

const RecordForm<PreferenceGet>& json_record(json::Tag<PreferenceGet>) {
  static const auto declared = RecordForm<PreferenceGet>("Key").field("key", &PreferenceGet::key);
  return declared;
}

const RecordForm<PreferenceSet>& json_record(json::Tag<PreferenceSet>) {
  static const auto declared =
      RecordForm<PreferenceSet>("Update").field("key", &PreferenceSet::key).field("value", &PreferenceSet::value);
  return declared;
}

const RecordForm<PreferenceDelete>& json_record(json::Tag<PreferenceDelete>) {
  static const auto declared = RecordForm<PreferenceDelete>("Key").field("key", &PreferenceDelete::key);
  return declared;
}

const json::AdjacentForm<PreferencesRequest>& json_adjacent(json::Tag<PreferencesRequest>) {
  // Tags pair with the variant's alternatives by position: "preferences.set", the second, selects
  // PreferenceSet. Keep both lists in step. If get and delete were swapped in only one of them,
  // requests would still read, as both take a lone key, but as the wrong action.
  static const json::AdjacentForm<PreferencesRequest> declared(
      "Request", &PreferencesRequest::call, {"preferences.get", "preferences.set", "preferences.delete"});
  return declared;
}

const RecordForm<CacheRead>& json_record(json::Tag<CacheRead>) {
  static const auto declared = RecordForm<CacheRead>("Read").field("install_id", &CacheRead::install_id);
  return declared;
}

const RecordForm<CacheClear>& json_record(json::Tag<CacheClear>) {
  static const auto declared = RecordForm<CacheClear>("Clear")
                               .field("install_id", &CacheClear::install_id)
                               .field("target", &CacheClear::target)
                               .field("request_id", &CacheClear::request_id);
  return declared;
}

const json::AdjacentForm<CacheCall>& json_adjacent(json::Tag<CacheCall>) {
  static const json::AdjacentForm<CacheCall> declared("Call", &CacheCall::call, {"cache.read", "cache.clear"});
  return declared;
}

const RecordForm<Empty>& json_record(json::Tag<Empty>) {
  static const RecordForm<Empty> declared("Empty");
  return declared;
}

// Codec<std::optional> by itself reads null as none; refuse_null overrides that, so [null] fails
// while [] gives none.
const RecordForm<LibraryRead>& json_record(json::Tag<LibraryRead>) {
  // An empty array or an absent key gives no install id; a present value
  // must be a string (null is refused there).
  static const auto declared = RecordForm<LibraryRead>("LibraryRead")
                               .field("install_id", &LibraryRead::install_id, FieldOptions{.defaulted = true, .refuse_null = true});
  return declared;
}

const RecordForm<FeedbackSettings>& json_record(json::Tag<FeedbackSettings>) {
  // The codec of the auto_open map refuses null, so defaulted helps only when the key is absent;
  // the two optionals accept both.
  static const auto declared = RecordForm<FeedbackSettings>("Settings")
                               .field("auto_prepare", &FeedbackSettings::auto_prepare)
                               .field("auto_open", &FeedbackSettings::auto_open, FieldOptions{.defaulted = true})
                               .field("send_error_reports", &FeedbackSettings::send_error_reports);
  return declared;
}

const RecordForm<FeedbackContext>& json_record(json::Tag<FeedbackContext>) {
  // An empty tool_ids array gives an empty list, while null gives none. account_id is read as u64,
  // so -1 and 1.5 are refused.
  static const auto declared = RecordForm<FeedbackContext>("Context")
                               .field("game", &FeedbackContext::game)
                               .field("game_dir", &FeedbackContext::game_dir)
                               .field("region", &FeedbackContext::region)
                               .field("tool_ids", &FeedbackContext::tool_ids)
                               .field("account_id", &FeedbackContext::account_id)
                               .field("language", &FeedbackContext::language)
                               .field("settings", &FeedbackContext::settings);
  return declared;
}

const RecordForm<Form>& json_record(json::Tag<Form>) {
  static const auto declared = RecordForm<Form>("Form")
                               .field("context", &Form::context)
                               .field("category", &Form::category)
                               .field("description", &Form::description);
  return declared;
}

}  // namespace ridod::payload
