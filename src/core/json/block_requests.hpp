// Block request envelopes of the preferences and cache hosts, and the
// argument records whose array form every host shares: Empty, LibraryRead
// and the feedback Form. Each reads from an object or an array.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

// ---- Preferences host: "preferences.get" / "preferences.set" / "preferences.delete"
struct PreferenceGet {
  std::string key;
  friend bool operator==(const PreferenceGet&, const PreferenceGet&) = default;
};
struct PreferenceSet {
  std::string key;
  json::Value value;  // as sent, null included
  friend bool operator==(const PreferenceSet&, const PreferenceSet&) = default;
};
struct PreferenceDelete {
  std::string key;
  friend bool operator==(const PreferenceDelete&, const PreferenceDelete&) = default;
};
struct PreferencesRequest {
  std::variant<PreferenceGet, PreferenceSet, PreferenceDelete> call;
  friend bool operator==(const PreferencesRequest&, const PreferencesRequest&) = default;
};
const json::RecordForm<PreferenceGet>& json_record(json::Tag<PreferenceGet>);
const json::RecordForm<PreferenceSet>& json_record(json::Tag<PreferenceSet>);
const json::RecordForm<PreferenceDelete>& json_record(json::Tag<PreferenceDelete>);
const json::AdjacentForm<PreferencesRequest>& json_adjacent(json::Tag<PreferencesRequest>);

// What the preferences host answers when its request cannot be read.
inline constexpr std::string_view invalid_preference_parameters = "invalid preference action parameters";

// ---- Cache host: "cache.read" / "cache.clear"
struct CacheRead {
  std::string install_id;
  friend bool operator==(const CacheRead&, const CacheRead&) = default;
};
struct CacheClear {
  std::string install_id;
  CacheScope target = CacheScope::shaders;
  std::string request_id;
  friend bool operator==(const CacheClear&, const CacheClear&) = default;
};
struct CacheCall {
  std::variant<CacheRead, CacheClear> call;
  friend bool operator==(const CacheCall&, const CacheCall&) = default;
};
const json::RecordForm<CacheRead>& json_record(json::Tag<CacheRead>);
const json::RecordForm<CacheClear>& json_record(json::Tag<CacheClear>);
const json::AdjacentForm<CacheCall>& json_adjacent(json::Tag<CacheCall>);

// ---- Shared argument records
// The arguments of requests that take none: {} or [].
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
const json::RecordForm<Empty>& json_record(json::Tag<Empty>);

// The arguments of the managed host's library reads: installId may be
// absent (none), and in array form the one element must be a string.
struct LibraryRead {
  std::optional<std::string> install_id;
  friend bool operator==(const LibraryRead&, const LibraryRead&) = default;
};
const json::RecordForm<LibraryRead>& json_record(json::Tag<LibraryRead>);

// ---- The feedback form (`form` argument of feedback_send)
struct FeedbackSettings {
  std::optional<bool> auto_prepare;
  std::map<std::string, bool> auto_open;  // empty when the key is missing
  std::optional<bool> send_error_reports;
  friend bool operator==(const FeedbackSettings&, const FeedbackSettings&) = default;
};
struct FeedbackContext {
  std::optional<std::string> game;
  std::optional<std::string> game_dir;
  std::optional<std::string> region;
  std::optional<std::vector<std::string>> tool_ids;
  std::optional<std::uint64_t> account_id;
  std::optional<std::string> language;
  std::optional<FeedbackSettings> settings;
  friend bool operator==(const FeedbackContext&, const FeedbackContext&) = default;
};
struct Form {
  FeedbackContext context;
  LanternhallLocalizationKind category = LanternhallLocalizationKind::lanternhall;
  std::string description;
  friend bool operator==(const Form&, const Form&) = default;
};
const json::RecordForm<FeedbackSettings>& json_record(json::Tag<FeedbackSettings>);
const json::RecordForm<FeedbackContext>& json_record(json::Tag<FeedbackContext>);
const json::RecordForm<Form>& json_record(json::Tag<Form>);

}  // namespace ridod::payload
