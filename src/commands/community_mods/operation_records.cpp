/*
 * Turns the outcome and the progress of a mod operation into what the page receives. A failure
 * status becomes a record in `build_mod_operation_error`, may gain the rollback's result in
 * `append_rollback_pending_note`, and is written out by `write_mods_operation_failure`; the
 * operation id is left empty by the first step and has to be filled in before writing. The replies
 * go through a streaming writer, which fixes their key order. `ModProgress` remembers the latest
 * counts of each mod under a mutex, so that a later stage change can repeat them.
 */
#include "commands/community_mods/operation_records.hpp"

#include <array>

#include "core/log/log.hpp"

namespace ridod::community_mods {
namespace {

// These are compared with the whole message: "consent" matches, while a longer sentence containing
// it does not.
constexpr std::array<std::string_view, 10> plain_reason_words = {
    "consent",          "notInstalled",      "incompatible",      "notIntegrated",      "buildNotListed",
    "dependencyCycle",  "dependencyMissing", "dependencyVersion", "dependencyDisabled", "needsLanternhallUpdate"};

// Last resort when the message names no reason; a block reason without a word of its own also
// becomes "failed".
std::string class_reason(const RuntimeStatus& error) {
  if (!error.detail.reason) return "failed";
  switch (*error.detail.reason) {
    case RuntimeBlockReason::game_running: return "gameRunning";
    case RuntimeBlockReason::foreign_runtime: return "foreignRuntime";
    case RuntimeBlockReason::foreign_dwmapi: return "foreignDwmapi";
    default: return "failed";
  }
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return json::Value(std::move(array));
}

}  // namespace

ModOperationError build_mod_operation_error(const RuntimeStatus& error) {
  ModOperationError out;
  out.status = error;
  out.message = error.detail.message ? *error.detail.message : error.display();
  out.os_code = error.detail.os_code;
  std::optional<std::string> reason;
  // Most messages need not be JSON: a failed parse just leaves `reason` unset. The message
  // {"reason":"dependencyMissing","relatedModIds":["a",3]} gives that reason and the single id
  // "a", as entries that are not strings are skipped. A reason found here is taken as it is,
  // without a look at the plain words.
  auto parsed = json::from_text<json::Value>(out.message);
  if (parsed && parsed->is_object()) {
    const json::Object& object = parsed->as_object();
    if (const json::Value* r = object.find("reason"); r != nullptr && r->is_string()) reason = r->as_string();
    if (const json::Value* related = object.find("relatedModIds"); related != nullptr && related->is_array()) {
      for (const json::Value& id : related->as_array()) {
        if (id.is_string()) out.related_mod_ids.push_back(id.as_string());
      }
    }
  }
  if (!reason) {
    for (const std::string_view word : plain_reason_words) {
      if (out.message == word) reason = std::string(word);
    }
  }
  out.reason = reason ? std::move(*reason) : class_reason(error);
  return out;
}

json::Value write_mods_operation_failure(const ModOperationError& e) {
  json::Object object;
  object.insert_or_assign("opId", json::Value(e.op_id));
  object.insert_or_assign("rollback", json::Value(std::string(rollback_word(e.rollback))));
  object.insert_or_assign("reason", json::Value(e.reason));
  object.insert_or_assign("relatedModIds", text_list(e.related_mod_ids));
  object.insert_or_assign("osCode", e.os_code ? json::Value(static_cast<std::int64_t>(*e.os_code)) : json::Value());
  object.insert_or_assign("message", json::Value(e.message));
  return json::Value(std::move(object));
}

// Call this after the record is built: the note changes the message, and "consent; Mod ..." would
// no longer equal a plain reason word. A rollback that succeeded leaves the message alone.
ModOperationError append_rollback_pending_note(ModOperationError error, const Result<void, RuntimeStatus>& rollback) {
  if (rollback) {
    error.rollback = Rollback::clean;
    return error;
  }
  const RuntimeStatus& why = rollback.error();
  error.message += "; Mod 回滚待恢复: " + (why.detail.message ? *why.detail.message : why.display());
  // An error without a block reason compares unequal here and so counts as partial.
  error.rollback = why.detail.reason == RuntimeBlockReason::game_running ? Rollback::pending : Rollback::partial;
  return error;
}

std::string write_mods_status_reply(const ModsStatusReply& reply) {
  json::Writer w;
  w.begin_object();
  w.key("opId");
  w.string(reply.op_id);
  w.key("lastFailure");
  if (reply.last_failure) {
    w.raw(write_last_failure_text(*reply.last_failure));
  } else {
    w.null();
  }
  w.key("rows");
  if (!reply.rows_json.empty()) {
    // Inserted unparsed, so the text must already be one complete JSON value.
    w.raw(reply.rows_json);
  } else {
    w.value(reply.rows);
  }
  w.key("changedModIds");
  w.begin_array();
  for (const auto& id : reply.changed_mod_ids) w.string(id);
  w.end_array();
  w.end_object();
  // If the writer cannot finish, the result is an empty string rather than a cut-off document; the
  // two writers below do the same.
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

std::string write_mod_failure_dismissal(std::string_view op_id, bool dismissed) {
  json::Writer w;
  w.begin_object();
  w.key("opId");
  w.string(op_id);
  w.key("dismissed");
  w.boolean(dismissed);
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

std::string_view mod_progress_stage_word(ModProgressStage stage) {
  switch (stage) {
    case ModProgressStage::downloading: return "downloading";
    case ModProgressStage::verifying: return "verifying";
    case ModProgressStage::installing: return "installing";
    case ModProgressStage::queued: return "queued";
    case ModProgressStage::applied: return "applied";
  }
  // Reached only by a value outside the enumerators.
  return "downloading";
}

std::string write_mod_download_progress(const ModDownloadProgress& p) {
  json::Writer w;
  w.begin_object();
  w.key("game");
  w.string(p.game);
  w.key("root");
  w.string(p.root);
  w.key("opId");
  w.string(p.op_id);
  w.key("modId");
  w.string(p.mod_id);
  w.key("stage");
  w.string(mod_progress_stage_word(p.stage));
  w.key("received");
  w.unsigned_int(p.received);
  w.key("total");
  // Null tells the page that the size is unknown, which a 0 could not.
  if (p.total) {
    w.unsigned_int(*p.total);
  } else {
    w.null();
  }
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

ModProgress::ModProgress(std::string op_id, std::string game, std::string root, Emitter emitter, Clock clock)
    : op_id_(std::move(op_id)),
      game_(std::move(game)),
      root_(std::move(root)),
      emitter_(std::move(emitter)),
      clock_(std::move(clock)) {}

void ModProgress::begin_download(const std::string& mod_id, std::optional<std::uint64_t> total) {
  {
    std::lock_guard lock(mutex_);
    // The start counts as an update, so the first transfer report within 250 ms is held back.
    // Starting the same mod again resets its received count to 0.
    items_[mod_id] = Item{total, clock_(), 0};
  }
  emit(mod_id, ModProgressStage::downloading, 0, total);
}

void ModProgress::report_transfer(const std::string& mod_id, std::uint64_t received,
                                  std::optional<std::uint64_t> total) {
  {
    std::lock_guard lock(mutex_);
    Item& item = items_[mod_id];
    // The counts are stored before any return below, so an update that is not sent still shows in
    // the next stage change. After a full transfer that change carries received equal to total.
    item.received = received;
    item.total = total;
    if (total && received >= *total) return;
    const auto now = clock_();
    // With an update sent at 0 ms, a report at 100 ms is held and one at 250 ms goes out. A mod
    // that was never begun has no last update, so its first report is sent at once.
    if (item.last_emit && (now < *item.last_emit || now - *item.last_emit < transfer_update_interval)) return;
    item.last_emit = now;
  }
  emit(mod_id, ModProgressStage::downloading, received, total);
}

// Sends the stored counts at once, outside the interval and without moving it; with no `received`
// it repeats the last ones.
void ModProgress::report_counts(const std::string& mod_id, std::optional<std::uint64_t> received) {
  Item snapshot;
  {
    std::lock_guard lock(mutex_);
    Item& item = items_[mod_id];
    if (received) item.received = *received;
    // Copied under the lock and sent after it: the mutex is not recursive, so an emitter that
    // calls back into this object would otherwise deadlock.
    snapshot = item;
  }
  emit(mod_id, ModProgressStage::downloading, snapshot.received, snapshot.total);
}

void ModProgress::set_stage(const std::string& mod_id, ModProgressStage stage) {
  Item snapshot;
  {
    std::lock_guard lock(mutex_);
    // Looked up without creating an entry; a mod with no transfer is sent with 0 received and no
    // total.
    if (const auto it = items_.find(mod_id); it != items_.end()) snapshot = it->second;
  }
  emit(mod_id, stage, snapshot.received, snapshot.total);
}

void ModProgress::emit(const std::string& mod_id, ModProgressStage stage, std::uint64_t received,
                       std::optional<std::uint64_t> total) const {
  // An empty emitter turns the events off while the counts are still kept.
  if (!emitter_) return;
  auto sent = emitter_(ModDownloadProgress{game_, root_, op_id_, mod_id, stage, received, total});
  if (!sent) log::write_log_line("[mods] progress notification unavailable: " + sent.error());
}

}  // namespace ridod::community_mods
