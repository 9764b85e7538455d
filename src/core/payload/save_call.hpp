// The request of a saves block page, as the local saves host reads the
// `request` argument of `block_preview_save` before anything else is done
// with it.
//
// What the reader promises:
// - The request is an object of exactly the keys "name" and "args" (either
//   order; a repeated key has already collapsed to its last value in the
//   value tree), or an array of exactly [name, args]. Anything else is
//   refused.
// - The name is one of the thirteen request names, byte for byte;
//   "save.read" and "save.list" are one request.
// - The arguments are an object, whatever the kind: only the kind's
//   argument names, each a string, except `choice` and `operationId`,
//   which may also be null (null and absent both mean not given);
//   `sourceId` may be absent but never null; every required argument is
//   there; `source` is read as a `Source` and refuses the request when it
//   is refused.
// - Reading stops at the first problem and refuses the whole request; the
//   reason is for logs and tests only (the host answers every refusal with
//   the same words).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/save_requests.hpp"

namespace ridod::payload {

enum class SaveCallKind : std::uint8_t {
  read = 0,
  profiles = 1,
  retry = 2,
  pick_player = 3,
  slots = 4,
  thumbnail = 5,
  preview = 6,
  import_sources = 7,
  state = 8,
  snapshot = 9,
  restore = 10,
  remove = 11,
};

// One request: its kind and the arguments that kind carries (the others
// stay empty). Every kind but `restore` carries `install_id`.
struct SaveCall {
  SaveCallKind kind = SaveCallKind::read;
  std::string install_id;
  std::optional<std::string> choice;        // pick_player
  std::optional<std::string> source_id;     // slots
  std::string slot_id;                      // thumbnail
  std::optional<Source> source;             // preview (always present there)
  std::optional<std::string> operation_id;  // state
  std::string request_id;                   // snapshot, restore, remove
  std::string plan_id;                      // restore
  std::string snapshot_id;                  // remove
  friend bool operator==(const SaveCall&, const SaveCall&) = default;
};

Result<SaveCall, std::string> read_save_call(const json::Value& request);

// Whether the kind changes saves (the page needs change access) or only
// reads them.
bool save_call_changes_saves(SaveCallKind kind);

}  // namespace ridod::payload
