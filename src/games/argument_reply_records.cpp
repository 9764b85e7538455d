/*
 * Declares how five records are read from JSON and gives each a reader. Each `json_record`
 * overload, chosen by its `Tag` argument, returns a form that ties field names to struct members.
 * The readers hand their value to the shared `read_value_as` with the wanted type as template
 * argument, and return the record or an error text. The forms are function-local statics, built on
 * the first call and then shared read-only.
 */
#include "games/argument_reply_records.hpp"

#include <utility>

#include "core/payload/read_value.hpp"

namespace ridod::payload {

using json::FieldOptions;
using json::RecordForm;
using json::UnknownKeys;

namespace {

// Present, the value must hold the field's kind; absent, the default.
constexpr FieldOptions present_or_default{.defaulted = true, .refuse_null = true};

}  // namespace

// `skip_saved_launch_options` sets only `defaulted`; unlike `launch_options` it does not ask for
// null to be refused.
const RecordForm<CompatibilityArgs>& json_record(json::Tag<CompatibilityArgs>) {
  // `auto` stores the form by value, so the returned reference is to an object that lasts for the
  // run, not to the temporary that the `field` chain starts from.
  static const auto declared =
      RecordForm<CompatibilityArgs>("CompatibilityArgs")
          .field("version_id", &CompatibilityArgs::version_id)
          .field("install_id", &CompatibilityArgs::install_id)
          .field("mode", &CompatibilityArgs::mode)
          .field("launch_options", &CompatibilityArgs::launch_options, present_or_default)
          .field("skip_saved_launch_options", &CompatibilityArgs::skip_saved_launch_options,
                 FieldOptions{.defaulted = true});
  return declared;
}

// `gentle_alt_f4` spells out its JSON key, so it repeats the two flags of `present_or_default`
// beside it; a change to that constant does not reach this field.
const RecordForm<SetLaunchOptions>& json_record(json::Tag<SetLaunchOptions>) {
  static const auto declared = RecordForm<SetLaunchOptions>("SetLaunchOptions")
                               .field("version_id", &SetLaunchOptions::version_id)
                               .field("install_id", &SetLaunchOptions::install_id)
                               .field("launch_options", &SetLaunchOptions::launch_options, present_or_default)
                               .field("gentle_alt_f4", &SetLaunchOptions::gentle_alt_f4,
                                      FieldOptions{.key = "gentleAltF4", .defaulted = true, .refuse_null = true})
                               .field("mods_enabled", &SetLaunchOptions::mods_enabled, present_or_default);
  return declared;
}

// Asks for unknown keys to be skipped, which the two argument forms above do not, so further keys
// beside these three are no reason to refuse the value.
const RecordForm<ErrorDetails>& json_record(json::Tag<ErrorDetails>) {
  static const auto declared = RecordForm<ErrorDetails>("ErrorDetails", json::Casing::camel, UnknownKeys::skip)
                               .field("missing_bytes", &ErrorDetails::missing_bytes)
                               .field("missing_count", &ErrorDetails::missing_count)
                               .field("max_object_bytes", &ErrorDetails::max_object_bytes);
  return declared;
}

const RecordForm<Upload>& json_record(json::Tag<Upload>) {
  static const auto declared = RecordForm<Upload>("Upload", json::Casing::camel, UnknownKeys::skip)
                               .field("url", &Upload::url)
                               .field("expires_at", &Upload::expires_at);
  return declared;
}

const RecordForm<SourceOriginal>& json_record(json::Tag<SourceOriginal>) {
  static const auto declared = RecordForm<SourceOriginal>("SourceOriginal", json::Casing::camel, UnknownKeys::skip)
                               .field("size", &SourceOriginal::size)
                               .field("sha256", &SourceOriginal::sha256);
  return declared;
}

Result<CompatibilityArgs, std::string> read_compatibility_args_value(json::Value value) {
  return read_value_as<CompatibilityArgs>(std::move(value));
}
Result<SetLaunchOptions, std::string> read_set_launch_options_value(json::Value value) {
  return read_value_as<SetLaunchOptions>(std::move(value));
}
// Wraps the object in a `Value` so that this reader and the array one below share one reading path
// with the others.
Result<ErrorDetails, std::string> visit_error_details_map(json::Object object) {
  return read_value_as<ErrorDetails>(json::Value(std::move(object)));
}
Result<ErrorDetails, std::string> visit_error_details_seq(json::Array array) {
  return read_value_as<ErrorDetails>(json::Value(std::move(array)));
}
Result<Upload, std::string> read_upload_value(json::Value value) { return read_value_as<Upload>(std::move(value)); }
Result<SourceOriginal, std::string> read_source_original_from_value(json::Value value) {
  return read_value_as<SourceOriginal>(std::move(value));
}
// Reads the list in one call on the vector type, so there is a single result or error for the
// whole list, not one per element.
Result<std::vector<SourceOriginal>, std::string> read_source_original_list(json::Value value) {
  return read_value_as<std::vector<SourceOriginal>>(std::move(value));
}

}  // namespace ridod::payload
