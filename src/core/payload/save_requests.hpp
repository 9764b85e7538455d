// Two record forms of the local save requests.
//
// `Source` says where a local save operation takes its content from. It is
// tagged by its member "kind" ({"kind":"snapshot","snapshotId":"…"}), or
// read from an array whose first element is the tag and the rest the
// variant's fields in order. Each variant with fields requires every field
// once and refuses a member it does not list; the two variants without
// fields ignore any other member. The errors are the JSON reader's own:
// "missing field `kind`", "unknown variant `x`, expected one of …" naming
// the eight tags in order, "duplicate field `snapshotId`", "unknown field
// `extra`, expected `snapshotId`", and for a value that is neither object
// nor array "invalid type: null, expected internally tagged enum Source".
//
// `LocalSaveFailure` is how a local save command rejects a call: the
// object {"code": task error word, "message": text for the user}, handed
// back as a JSON string that holds that object's compact text.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::payload {

namespace source {
struct Snapshot {
  std::string snapshot_id;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Rename {
  std::string slot_id;
  std::string display_name;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Import {
  // A source listed to the page; none: the player picks a folder.
  std::optional<std::string> source_id;
  friend bool operator==(const Import&, const Import&) = default;
};
struct Library {
  std::string artifact_id;
  friend bool operator==(const Library&, const Library&) = default;
};
struct ExitExperience {
  friend bool operator==(const ExitExperience&, const ExitExperience&) = default;
};
struct ProfileCreate {
  std::string display_name;
  friend bool operator==(const ProfileCreate&, const ProfileCreate&) = default;
};
struct ProfileSwitch {
  std::string scope;
  friend bool operator==(const ProfileSwitch&, const ProfileSwitch&) = default;
};
struct TrainerSandbox {
  friend bool operator==(const TrainerSandbox&, const TrainerSandbox&) = default;
};

const json::RecordForm<Snapshot>& json_record(json::Tag<Snapshot>);
const json::RecordForm<Rename>& json_record(json::Tag<Rename>);
const json::RecordForm<Import>& json_record(json::Tag<Import>);
const json::RecordForm<Library>& json_record(json::Tag<Library>);
const json::RecordForm<ProfileCreate>& json_record(json::Tag<ProfileCreate>);
const json::RecordForm<ProfileSwitch>& json_record(json::Tag<ProfileSwitch>);
const json::RecordForm<ExitExperience>& json_record(json::Tag<ExitExperience>);
const json::RecordForm<TrainerSandbox>& json_record(json::Tag<TrainerSandbox>);
}  // namespace source

// The tags, in the order of the variants: "snapshot", "rename", "import",
// "library", "exit_experience", "profile_create", "profile_switch",
// "trainer_sandbox".
struct Source {
  std::variant<source::Snapshot, source::Rename, source::Import, source::Library, source::ExitExperience,
               source::ProfileCreate, source::ProfileSwitch, source::TrainerSandbox>
      variant;
  friend bool operator==(const Source&, const Source&) = default;
};

json::JsonResult<Source> read_source(std::string_view text);
json::JsonResult<Source> read_source_value(json::Value value);
// {"kind": tag, then the variant's fields in order}, compact.
std::string write_source(const Source& source);

struct LocalSaveFailure {
  TaskError code = TaskError::failed;
  std::string message;
  friend bool operator==(const LocalSaveFailure&, const LocalSaveFailure&) = default;
};
const json::RecordForm<LocalSaveFailure>& json_record(json::Tag<LocalSaveFailure>);

// The object {"code", "message"}.
json::Value write_local_save_failure_value(const LocalSaveFailure& failure);
// The rejection a command answers with: a JSON string holding the object's
// compact text.
json::Value local_save_rejection(const LocalSaveFailure& failure);

}  // namespace ridod::payload

namespace ridod::json {

// From text, a member met twice at the top level is refused before the tag
// is looked at; the rest is the internally tagged reading.
template <>
struct Codec<payload::Source> {
  static std::string expected();
  static JsonResult<payload::Source> read_text(TextReader& r);
  static JsonResult<payload::Source> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const payload::Source& source);
};

}  // namespace ridod::json
