/*
 * Turns progress records into JSON text and, by parsing that same text back, into event payload
 * values. Both forms therefore share one definition of their members, and a change to the writers
 * reaches the events too.
 */
#include "commands/pack_cache/stage_progress.hpp"

#include "core/json/json.hpp"

namespace ridod::pack_cache {
namespace {

// Writes into an object the caller has already opened and will close, which lets the localization
// record add its own member after these.
void write_members(json::Writer& w, const VoiceStageProgress& r) {
  w.key("stage");
  w.string(r.stage);
  w.key("percentage");
  w.floating(r.percentage);
  w.key("message");
  w.string(r.message);
  w.key("bytes_downloaded");
  w.unsigned_int(r.bytes_downloaded);
  w.key("total_bytes");
  w.unsigned_int(r.total_bytes);
}

// Text that does not parse gives a default value instead of an error.
json::Value value_of(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace

std::string write_stage_progress_text(const VoiceStageProgress& record) {
  json::Writer w;
  w.begin_object();
  write_members(w, record);
  w.end_object();
  return w.text();
}

std::string write_stage_progress_text(const LocalizationStageProgress& record) {
  json::Writer w;
  w.begin_object();
  // The shared members are written flat, so "cached" sits beside "stage" and not around a nested
  // object.
  write_members(w, record.progress);
  w.key("cached");
  w.boolean(record.cached);
  w.end_object();
  return w.text();
}

json::Value stage_progress_value(const VoiceStageProgress& record) { return value_of(write_stage_progress_text(record)); }
json::Value stage_progress_value(const LocalizationStageProgress& record) {
  return value_of(write_stage_progress_text(record));
}

std::string progress_event_name(std::string_view game_key) { return std::string(game_key) + "://progress"; }

}  // namespace ridod::pack_cache
