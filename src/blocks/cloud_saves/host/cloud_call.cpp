/*
 * Holds the parts of the cloud-save host that need no network. A page's request is read into one
 * CloudCall, whose action decides the permission group, and control-plane errors and task states
 * are turned into what the page receives. The per-game state file is checked by the same form
 * rules when its text is built and when it is read back. The launch check's skip flags live in a
 * registry that one thread can set while another looks.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "core/crypto/hex.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/file_read.hpp"
#include "core/json/json.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::cloud_host {
namespace {

struct ListArgs {
  std::string install_id;
  std::optional<std::string> cursor;
  // Kept as a raw value because the word may come in two shapes; read_call_args turns it into a
  // ListView.
  std::optional<json::Value> view;
};
struct StateArgs {
  std::string install_id;
  std::optional<std::string> operation_id;
};
// Shared by delete, undo and download, which take the same three arguments.
struct SelectionArgs {
  std::string install_id;
  std::string cloud_id;
  std::string request_id;
};
struct UploadArgs {
  std::string install_id;
  std::string snapshot_id;
  std::string request_id;
};

// The form is built on the first call and lives for the rest of the program, so the returned
// reference stays valid. Keys are camel case in the JSON, so install_id is read from "installId",
// and an unlisted key makes the whole read fail.
const json::RecordForm<ListArgs>& json_record(json::Tag<ListArgs>) {
  static const auto declared = json::RecordForm<ListArgs>("List", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("install_id", &ListArgs::install_id)
                                   .field("cursor", &ListArgs::cursor)
                                   .field("view", &ListArgs::view, {.refuse_null = true});
  return declared;
}
const json::RecordForm<StateArgs>& json_record(json::Tag<StateArgs>) {
  static const auto declared = json::RecordForm<StateArgs>("State", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("install_id", &StateArgs::install_id)
                                   .field("operation_id", &StateArgs::operation_id);
  return declared;
}
const json::RecordForm<SelectionArgs>& json_record(json::Tag<SelectionArgs>) {
  static const auto declared =
      json::RecordForm<SelectionArgs>("Selection", json::Casing::camel, json::UnknownKeys::refuse)
          .field("install_id", &SelectionArgs::install_id)
          .field("cloud_id", &SelectionArgs::cloud_id)
          .field("request_id", &SelectionArgs::request_id);
  return declared;
}
const json::RecordForm<UploadArgs>& json_record(json::Tag<UploadArgs>) {
  static const auto declared = json::RecordForm<UploadArgs>("Upload", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("install_id", &UploadArgs::install_id)
                                   .field("snapshot_id", &UploadArgs::snapshot_id)
                                   .field("request_id", &UploadArgs::request_id);
  return declared;
}

// Read in both directions, by action_of_word and cloud_action_word. A new action needs a row here:
// without one its word is refused and cloud_action_word gives an empty text for it.
constexpr std::array<std::pair<std::string_view, CloudAction>, 6> action_words{{
    {"savecloud.list", CloudAction::list},
    {"savecloud.state", CloudAction::state},
    {"savecloud.delete", CloudAction::delete_backup},
    {"savecloud.undodelete", CloudAction::undo_delete},
    {"savecloud.download", CloudAction::download},
    {"savecloud.upload", CloudAction::upload},
}};

// A word as a string, or as an object {word: null}.
std::optional<std::string> read_unit_word(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_object() && value.as_object().size() == 1) {
    const auto& member = *value.as_object().begin();
    // {"trash": null} gives "trash"; {"trash": 1}, an empty object or one with two members gives
    // nothing.
    if (member.second.is_null()) return member.first;
  }
  return std::nullopt;
}

std::optional<CloudAction> action_of_word(std::string_view word) {
  for (const auto& [text, action] : action_words) {
    if (text == word) return action;
  }
  return std::nullopt;
}

// Turns the JSON reader's error into the plain text that read_savecloud_call returns.
template <class T>
Result<T, std::string> read_args(const json::Value& args) {
  auto read = json::from_value<T>(args);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// Fills the fields that the action uses and leaves the others at CloudCall's defaults, so code
// that handles a call must go by its action before reading a field.
Result<CloudCall, std::string> read_call_args(CloudAction action, const json::Value& args) {
  CloudCall call;
  call.action = action;
  switch (action) {
    case CloudAction::list: {
      auto list = read_args<ListArgs>(args);
      if (!list) return fail(list.error());
      call.install_id = std::move(list->install_id);
      call.cursor = std::move(list->cursor);
      // Without a view the call keeps CloudCall's default one.
      if (list->view) {
        const auto word = read_unit_word(*list->view);
        // An unreadable view gives an empty optional, which equals neither word and so ends in the
        // same error as an unknown word.
        if (word == "active") call.view = ListView::active;
        else if (word == "trash") call.view = ListView::trash;
        else return fail(std::string("unknown variant of ListView"));
      }
      return call;
    }
    case CloudAction::state: {
      auto state = read_args<StateArgs>(args);
      if (!state) return fail(state.error());
      call.install_id = std::move(state->install_id);
      call.operation_id = std::move(state->operation_id);
      return call;
    }
    case CloudAction::delete_backup:
    case CloudAction::undo_delete:
    case CloudAction::download: {
      auto selection = read_args<SelectionArgs>(args);
      if (!selection) return fail(selection.error());
      call.install_id = std::move(selection->install_id);
      call.cloud_id = std::move(selection->cloud_id);
      call.request_id = std::move(selection->request_id);
      return call;
    }
    case CloudAction::upload: {
      auto upload = read_args<UploadArgs>(args);
      if (!upload) return fail(upload.error());
      call.install_id = std::move(upload->install_id);
      call.snapshot_id = std::move(upload->snapshot_id);
      call.request_id = std::move(upload->request_id);
      return call;
    }
  }
  // Reached when the action's value matches none of the cases above.
  return fail(std::string("unknown action"));
}

}  // namespace

// Accepts a request in two shapes, an object with name and args or an array of the action word and
// its arguments. Both end in read_call_args, so the argument rules are the same for either. Ids
// are taken over as text here; is_request_id and is_lower_hex_32 are not applied.
Result<CloudCall, std::string> read_savecloud_call(const json::Value& request) {
  const json::Value* name = nullptr;
  const json::Value* args = nullptr;
  if (request.is_object()) {
    const auto& object = request.as_object();
    // Keys are collected before anything is read, so name and args may come in either order.
    for (const auto& [key, value] : object) {
      if (key == "name") name = &value;
      else if (key == "args") args = &value;
      else return fail("unknown field `" + key + "`, expected `name` or `args`");
    }
    if (!name) return fail(std::string("missing field `name`"));
    // The key must be there, even for a null value; whether the value itself fits is left to the
    // action's own form.
    if (!args) return fail(std::string("missing field `args`"));
    const auto word = read_unit_word(*name);
    if (!word) return fail(std::string("invalid type for `name`"));
    const auto action = action_of_word(*word);
    if (!action) return fail("unknown variant `" + *word + "`");
    return read_call_args(*action, *args);
  }
  if (request.is_array()) {
    const auto& array = request.as_array();
    if (array.size() != 2) return fail(std::string("invalid length, expected a tuple of size 2"));
    // Unlike the object shape, the array takes the action as a plain string and not as {word:
    // null}.
    if (!array[0].is_string()) return fail(std::string("invalid type for the action word"));
    const auto action = action_of_word(array[0].as_string());
    if (!action) return fail("unknown variant `" + array[0].as_string() + "`");
    return read_call_args(*action, array[1]);
  }
  return fail(std::string("invalid type, expected struct Call"));
}

std::string_view cloud_action_word(CloudAction action) {
  for (const auto& [text, value] : action_words) {
    if (value == action) return text;
  }
  return {};
}

// The read group is given to the two listed actions alone; an action added later falls into the
// wider group until it is named here.
PermissionGroup permission_group_of(CloudAction action) {
  return action == CloudAction::list || action == CloudAction::state ? PermissionGroup::save_cloud_read
                                                                      : PermissionGroup::save_cloud;
}

// Gives the page's text for a known upload failure. No reason and an unknown reason both give
// nothing, so the caller must have its own answer for that. The views point at literals and stay
// valid.
std::optional<std::string_view> upload_failure_message(std::optional<std::string_view> reason) {
  if (!reason) return std::nullopt;
  if (*reason == "network") return std::string_view("没连上云存档，存档已存在本机");
  if (*reason == "too_large") return std::string_view("这份存档太大，云端放不下，已存在本机");
  if (*reason == "capacity_full") return std::string_view("云端服务暂时达到容量上限，存档已存在本机");
  if (*reason == "quota_exceeded") return std::string_view("云端空间已满，存档已存在本机");
  return std::nullopt;
}

// Reduces a control-plane error to the few codes a task reports. For a service error the HTTP
// status decides: 429 is busy, 400 is invalid parameters, and another one such as 503 is
// unavailable.
TaskError task_error_for_control_error(const cloud_control::ControlPlaneError& error) {
  using cloud_control::ControlErrorClass;
  switch (error.kind) {
    case ControlErrorClass::service:
      if (error.status == 429) return TaskError::busy;
      if (error.status == 400) return TaskError::invalid_params;
      return TaskError::unavailable;
    case ControlErrorClass::invalid_request: return TaskError::invalid_params;
    case ControlErrorClass::not_signed_in: return TaskError::not_logged_in;
    // Covers the classes not named above, among them superseded, no_service and network.
    default: return TaskError::unavailable;
  }
}

// Accepts 1 to 64 ASCII letters, digits, "-" or "_". The ranges are spelled out so that the result
// does not depend on the locale.
bool is_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Upper-case digits are refused, so an id has a single spelling and can be compared as text.
bool is_lower_hex_32(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Hashes the scope, action word, request id and cloud id as one JSON array. The same request
// repeated gives the same key, while a delete and its undo differ through the action word. The
// array keeps the parts apart: "ab" and "c" do not give the same text as "a" and "bc". Changing
// the order or form of a part changes every key.
std::string trash_idempotency_key(const payload::Scope& scope, CloudAction action, std::string_view request_id,
                                  std::string_view cloud_id) {
  // The scope's keys in byte order are account, game, install,
  // local_player: the value tree writes them so.
  json::Array parts{payload::write_save_scope_value(scope), json::Value(cloud_action_word(action)),
                    json::Value(request_id), json::Value(cloud_id)};
  auto text = json::to_json_text(json::Value(std::move(parts)));
  return crypto::sha256_hex(text ? *text : std::string());
}

// All seven keys are always present; a total, error or result that is not set is written as null,
// so the page need not tell an absent key from an empty one.
json::Value cloud_task_view(const payload::CloudSaveTaskSnapshot& task) {
  // Keys in the order the page reads them (written as a value tree, the
  // object's own order is byte order; the page reads by key).
  json::Object view;
  view.insert_or_assign("operationId", json::Value(task.operation_id));
  view.insert_or_assign("revision", json::Value(task.revision));
  view.insert_or_assign("status", json::Value(task.state.status));
  view.insert_or_assign("doneBytes", json::Value(task.state.done_bytes));
  view.insert_or_assign("totalBytes", task.state.total_bytes ? json::Value(*task.state.total_bytes) : json::Value());
  view.insert_or_assign("error", task.state.error ? *task.state.error : json::Value());
  view.insert_or_assign("result", task.state.result ? *task.state.result : json::Value());
  return json::Value(std::move(view));
}

json::Value block_error_code_value(TaskError code) { return payload::task_error_code_value(code); }

// ---- The state file ------------------------------------------------------------------
const json::RecordForm<Progress>& json_record(json::Tag<Progress>) {
  // Unknown keys are refused, so a new field must be listed here before a file that holds it can
  // be read. The contents of retry, catalog and skipped_uploads are checked separately by
  // progress_form_fault.
  static const auto declared = json::RecordForm<Progress>("Progress", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("last_published_tree", &Progress::last_published_tree)
                                   .field("last_published_normal", &Progress::last_published_normal)
                                   .field("last_cloud_id", &Progress::last_cloud_id)
                                   .field("retry_not_before", &Progress::retry_not_before)
                                   .field("retry", &Progress::retry)
                                   .field("catalog", &Progress::catalog)
                                   .field("last_exit", &Progress::last_exit)
                                   .field("last_upload_at", &Progress::last_upload_at)
                                   .field("upload_failure", &Progress::upload_failure)
                                   .field("dismissed_cloud_id", &Progress::dismissed_cloud_id)
                                   .field("oversized", &Progress::oversized)
                                   .field("skipped_uploads", &Progress::skipped_uploads);
  return declared;
}

// Builds the path without touching the disk. Account 42 gives the data folder followed by
// cloud-saves, 42 and the game key. The key is compared with one fixed word before it is used, so
// no separator or ".." can reach the path.
Result<std::filesystem::path, TaskError> resolve_cloud_game_dir(const std::filesystem::path& data_folder,
                                                                std::uint64_t account, std::string_view game_key) {
  if (game_key != "gta6" || account == 0) return fail(TaskError::unavailable);
  return data_folder / "cloud-saves" / std::to_string(account) / std::string(game_key);
}

namespace {

// The JSON value keeps signed and unsigned integers as different kinds, and both count here.
bool is_integer(const json::Value& value) {
  return value.kind() == json::Kind::unsigned_int || value.kind() == json::Kind::signed_int;
}

// Whether every key of `object` is one of `known`.
bool has_only_keys(const json::Object& object, std::initializer_list<std::string_view> known) {
  return std::all_of(object.begin(), object.end(), [&](const json::Object::Member& member) {
    return std::find(known.begin(), known.end(), member.first) != known.end();
  });
}

// Returns the first fault as text, or nothing when the form is right; the two checks below work
// the same way. The failures count is required and must fit in 0 to 255, while paused may be
// absent, null, "capacity" or "other".
std::optional<std::string> retry_form_fault(const json::Value& retry) {
  if (!retry.is_object()) return "retry: not an object";
  const auto& object = retry.as_object();
  if (!has_only_keys(object, {"paused", "failures"})) return "retry: unknown key";
  const auto* failures = object.find("failures");
  if (!failures) return "retry: missing field `failures`";
  // The kind is tested first, so as_unsigned is called on an unsigned number alone.
  if (failures->kind() != json::Kind::unsigned_int || failures->as_unsigned() > 255) return "retry: bad `failures`";
  const auto* paused = object.find("paused");
  if (paused && !paused->is_null() &&
      !(paused->is_string() && (paused->as_string() == "capacity" || paused->as_string() == "other")))
    return "retry: unknown variant of `paused`";
  return std::nullopt;
}

// A null catalogue is accepted and means that there is none.
std::optional<std::string> catalog_form_fault(const json::Value& catalog) {
  if (catalog.is_null()) return std::nullopt;
  if (!catalog.is_object()) return "catalog: not an object";
  const auto& object = catalog.as_object();
  if (!has_only_keys(object, {"observedAt", "usedBytes", "usedCount"})) return "catalog: unknown key";
  const auto* observed = object.find("observedAt");
  if (!observed) return "catalog: missing field `observedAt`";
  // The instant may be negative, unlike the byte count below, which must be unsigned.
  if (!is_integer(*observed)) return "catalog: bad `observedAt`";
  const auto* used = object.find("usedBytes");
  if (!used) return "catalog: missing field `usedBytes`";
  if (used->kind() != json::Kind::unsigned_int) return "catalog: bad `usedBytes`";
  const auto* count = object.find("usedCount");
  // The count may be absent or null; a given one must fit in 32 bits, so 4294967295 passes and
  // 4294967296 does not.
  if (count && !count->is_null() &&
      (count->kind() != json::Kind::unsigned_int || count->as_unsigned() > std::numeric_limits<std::uint32_t>::max()))
    return "catalog: bad `usedCount`";
  return std::nullopt;
}

// A null is a fault here, unlike in the catalogue; progress_file_text therefore replaces it with
// an empty array before checking.
std::optional<std::string> skipped_form_fault(const json::Value& skipped) {
  if (!skipped.is_array()) return "skippedUploads: not an array";
  for (const auto& entry : skipped.as_array()) {
    // Other keys of an entry are passed over.
    if (!entry.is_object()) return "skippedUploads: an entry is not an object";
    const auto* id = entry.as_object().find("snapshotId");
    const auto* reason = entry.as_object().find("reason");
    if (!id || !id->is_string()) return "skippedUploads: missing field `snapshotId`";
    if (!reason || !reason->is_string()) return "skippedUploads: missing field `reason`";
  }
  return std::nullopt;
}

}  // namespace

// Checks the three parts held as raw JSON; one that is not set is passed over. Both
// progress_file_text and read_cloud_progress call this, so a change to the rules affects the files
// already on disk as well as new ones.
std::optional<std::string> progress_form_fault(const Progress& progress) {
  if (progress.retry) {
    if (auto fault = retry_form_fault(*progress.retry)) return fault;
  }
  if (progress.catalog) {
    if (auto fault = catalog_form_fault(*progress.catalog)) return fault;
  }
  if (progress.skipped_uploads) {
    if (auto fault = skipped_form_fault(*progress.skipped_uploads)) return fault;
  }
  return std::nullopt;
}

// The retry state of a game that is not held back: no pause and no counted failures.
json::Value lifted_retry() {
  return json::Value(json::Object{{"paused", json::Value()}, {"failures", json::Value(0)}});
}

// Works on its own copy, so the defaults filled in here do not reach the caller's record. It
// returns the text and leaves the writing to the caller.
Result<std::string, std::string> progress_file_text(Progress progress) {
  // Every key is written: the defaults stand where nothing was set.
  if (!progress.last_published_normal) progress.last_published_normal = false;
  // A retry that is not an object is replaced whole instead of being reported. An object without
  // paused keeps its count: {"failures": 3} becomes the same with paused set to null.
  if (!progress.retry || !progress.retry->is_object()) {
    progress.retry = lifted_retry();
  } else if (!progress.retry->as_object().contains("paused")) {
    auto retry = progress.retry->as_object();
    retry.insert_or_assign("paused", json::Value());
    progress.retry = json::Value(std::move(retry));
  }
  if (!progress.oversized) progress.oversized = std::vector<std::string>{};
  if (!progress.skipped_uploads || progress.skipped_uploads->is_null())
    progress.skipped_uploads = json::Value(json::Array{});
  // Checked after the defaults are in place and before the text is made, so a record with a wrong
  // form never becomes file text.
  if (auto fault = progress_form_fault(progress)) return fail(std::move(*fault));
  auto text = json::to_json_text(progress);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

// Keeps "no file yet" apart from "a file that cannot be used". The first gives an empty Progress,
// the second an error, so a caller does not mistake damaged state for a fresh start and write over
// it.
Result<Progress, std::string> read_cloud_progress(const std::filesystem::path& game_dir) {
  // 524288 bytes, the most that is read into memory.
  constexpr std::uint64_t cap = 512 * 1024;
  const auto path = game_dir / "progress.json";
  std::error_code ec;
  // Looks at the entry itself without following a link, so a symbolic link is refused below as not
  // a plain file.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // The type is tested again because an absent file may come with an error code set; other
    // errors are reported.
    if (status.type() == std::filesystem::file_type::not_found) return Progress{};
    return fail("cannot look at " + path.string());
  }
  if (status.type() != std::filesystem::file_type::regular) return fail(std::string("not a plain file"));
  auto bytes = fs::read_regular_file_capped(path, cap);
  if (!bytes) return fail(std::string("cannot read the state file"));
  auto progress = json::from_text<Progress>(*bytes);
  if (!progress) return fail(progress.error().display());
  if (auto fault = progress_form_fault(*progress)) return fail(std::move(*fault));
  return std::move(*progress);
}

// ---- The launch check's skip flags -----------------------------------------------------
void LaunchCheckRegistry::begin(const std::string& id) {
  // Starting an id again clears a skip left from before. The entry must exist before skip can have
  // an effect, so begin comes first and end last.
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, false);
}
// The test for other checks and the insertion happen under one lock, so of two threads calling at
// once on an empty registry, one gets true. On false nothing is registered, and the caller has no
// entry to end.
bool LaunchCheckRegistry::begin_alone(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!entries_.empty()) return false;
  entries_.insert_or_assign(id, false);
  return true;
}
// Also drops the skip flag, so skipped answers false afterwards. An unknown id does nothing.
void LaunchCheckRegistry::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}
// Marks a running check and creates no entry for an unknown id. A skip that arrives after end is
// therefore not remembered for a later check.
bool LaunchCheckRegistry::skip(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return false;
  found->second = true;
  return true;
}
// Looking does not clear the flag, so a check may ask repeatedly until it ends.
bool LaunchCheckRegistry::skipped(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  return found != entries_.end() && found->second;
}

// Takes the skip request of a page. A caller other than the main window at the app's own origin,
// one without an origin included, is ignored without an answer.
void skip_cloud_check(LaunchCheckRegistry& registry, const CallerView& caller, std::string_view id) {
  if (caller.label != "main" || caller.origin != std::optional<std::string>(std::string(app_origin))) return;
  // The result of the skip below is dropped as well, so the page cannot learn from this call
  // whether the id was running.
  if (!is_lower_hex_32(id)) return;
  (void)registry.skip(std::string(id));
}

}  // namespace ridod::blocks::cloud_host
