/*
 * Declares how the argument records for searching, launching and handshake timing are read from
 * JSON, and reads the timing argument itself. The order of the field calls matters as much as the
 * names: an array is read by position, so moving a field changes what a caller's array means. The
 * options mark which keys may be left out and how a null is taken.
 */
#include "games/game_host_args.hpp"

namespace ridod::payload {

using json::FieldOptions;
using json::RecordForm;

const RecordForm<ScanArgs>& json_record(json::Tag<ScanArgs>) {
  static const auto declared =
      RecordForm<ScanArgs>("ScanArgs")
          .field("scan_id", &ScanArgs::scan_id)
          .field("automatic", &ScanArgs::automatic)
          .field("version_id", &ScanArgs::version_id)
          .field("depth", &ScanArgs::depth, FieldOptions{.defaulted = true})
          .field("remembered_directories", &ScanArgs::remembered_directories, FieldOptions{.defaulted = true});
  return declared;
}

// The three optional texts are stricter than a plain optional: leaving out scope gives none, but
// "scope": null is refused. The two flags may be left out too, and are then false.
const RecordForm<LaunchArgs>& json_record(json::Tag<LaunchArgs>) {
  static constexpr FieldOptions present_text{.defaulted = true, .refuse_null = true};
  static const auto declared =
      RecordForm<LaunchArgs>("LaunchArgs")
          .field("version_id", &LaunchArgs::version_id)
          .field("install_id", &LaunchArgs::install_id)
          .field("compatibility_plan_id", &LaunchArgs::compatibility_plan_id, present_text)
          .field("scope", &LaunchArgs::scope, present_text)
          .field("revision", &LaunchArgs::revision, present_text)
          .field("without_mods", &LaunchArgs::without_mods, FieldOptions{.defaulted = true})
          .field("skip_saved_launch_options", &LaunchArgs::skip_saved_launch_options, FieldOptions{.defaulted = true});
  return declared;
}

const RecordForm<OpenHandshakeTiming>& json_record(json::Tag<OpenHandshakeTiming>) {
  static const auto declared = RecordForm<OpenHandshakeTiming>("OpenHandshakeTiming")
                               .field("mount_ms", &OpenHandshakeTiming::mount_ms)
                               .field("ready_sent_ms", &OpenHandshakeTiming::ready_sent_ms)
                               .field("ready_received_ms", &OpenHandshakeTiming::ready_received_ms)
                               .field("bind_sent_ms", &OpenHandshakeTiming::bind_sent_ms)
                               .field("bind_received_ms", &OpenHandshakeTiming::bind_received_ms)
                               .field("theme_ack_ms", &OpenHandshakeTiming::theme_ack_ms);
  return declared;
}

// Asking for an optional record is what lets a missing or null argument through as none. The
// command and argument names go along for the failure text.
Result<std::optional<OpenHandshakeTiming>, std::string> read_open_handshake_timing(const json::Value* payload) {
  return json::read_argument<std::optional<OpenHandshakeTiming>>(payload, open_failed_command, "timing");
}

}  // namespace ridod::payload
