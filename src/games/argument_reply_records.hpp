// Small records read from parsed JSON values for features elsewhere: the
// game page's "game.compatibility" and "game.setlaunchoptions" arguments
// (unknown keys refused), the details of a cloud-save error reply, the
// upload target of a feedback package and the size and digest of an
// original game file (unknown keys skipped).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

using LaunchOptionMap = std::map<std::string, json::Value>;

struct CompatibilityArgs {
  std::string version_id;
  std::string install_id;
  CompatibilityMode mode = CompatibilityMode::managed;
  std::optional<LaunchOptionMap> launch_options;  // present: an object, never null
  bool skip_saved_launch_options = false;
  friend bool operator==(const CompatibilityArgs&, const CompatibilityArgs&) = default;
};
const json::RecordForm<CompatibilityArgs>& json_record(json::Tag<CompatibilityArgs>);

// The two flags keep absence as a third state, distinct from false.
struct SetLaunchOptions {
  std::string version_id;
  std::string install_id;
  std::optional<LaunchOptionMap> launch_options;
  std::optional<bool> gentle_alt_f4;
  std::optional<bool> mods_enabled;
  friend bool operator==(const SetLaunchOptions&, const SetLaunchOptions&) = default;
};
const json::RecordForm<SetLaunchOptions>& json_record(json::Tag<SetLaunchOptions>);

struct ErrorDetails {
  std::optional<std::uint64_t> missing_bytes;
  std::optional<std::uint32_t> missing_count;
  std::optional<std::uint64_t> max_object_bytes;
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};
const json::RecordForm<ErrorDetails>& json_record(json::Tag<ErrorDetails>);

// The expiry is kept as the text given.
struct Upload {
  std::string url;
  std::string expires_at;
  friend bool operator==(const Upload&, const Upload&) = default;
};
const json::RecordForm<Upload>& json_record(json::Tag<Upload>);

struct SourceOriginal {
  std::optional<std::uint64_t> size;
  std::string sha256;
  friend bool operator==(const SourceOriginal&, const SourceOriginal&) = default;
};
const json::RecordForm<SourceOriginal>& json_record(json::Tag<SourceOriginal>);

// Readers from a parsed value; a failure is the reader's text.
Result<CompatibilityArgs, std::string> read_compatibility_args_value(json::Value value);
Result<SetLaunchOptions, std::string> read_set_launch_options_value(json::Value value);
// ErrorDetails from its object form and from its array form.
Result<ErrorDetails, std::string> visit_error_details_map(json::Object object);
Result<ErrorDetails, std::string> visit_error_details_seq(json::Array array);
Result<Upload, std::string> read_upload_value(json::Value value);
Result<SourceOriginal, std::string> read_source_original_from_value(json::Value value);
// A list of originals: only an array is accepted.
Result<std::vector<SourceOriginal>, std::string> read_source_original_list(json::Value value);

}  // namespace ridod::payload
