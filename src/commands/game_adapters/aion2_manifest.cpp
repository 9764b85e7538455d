/*
 * Turns manifest text into a JSON value tree that holds only what a static table of records names.
 * The tables at the top describe each document as data; read_record walks the text by them, and
 * read_field recurses into it wherever a field points at another record. One TextReader is shared
 * by the whole descent, so each function has to consume exactly its own value before returning.
 * The first error ends the reading and travels up unchanged.
 */
#include "commands/game_adapters/aion2_manifest.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/json/text_reader.hpp"

namespace ridod::game_adapters {

namespace {

constexpr std::array<ManifestField, 2> head_fields = {{{"mechanism"}, {"schema"}}};
// The record holds a span over the array, not a copy, so the field arrays need static storage like
// the record itself.
constexpr ManifestRecord head_record{head_fields};

constexpr std::array<ManifestField, 6> overwrite_file_fields = {
    {{"target"}, {"payload"}, {"size"}, {"sha256"}, {"sourceSha256"}, {"replaces"}}};
constexpr ManifestRecord overwrite_file_record{overwrite_file_fields};
// Order counts here: a record in array form is read by position, so in `[[...], x]` element 0 is
// read as file records. With the two fields swapped, that list would be read whole, without the
// check for repeated keys.
constexpr std::array<ManifestField, 2> overwrite_fields = {
    {{"files", FieldForm::records, &overwrite_file_record}, {"replacesPlatforms"}}};
constexpr ManifestRecord overwrite_record{overwrite_fields};

constexpr std::array<ManifestField, 2> loose_game_fields = {{{"looseDatTemplate"}, {"localePakTemplate"}}};
constexpr ManifestRecord loose_game_record{loose_game_fields};
constexpr std::array<ManifestField, 2> loose_stub_fields = {{{"hex"}, {"size"}}};
constexpr ManifestRecord loose_stub_record{loose_stub_fields};
constexpr std::array<ManifestField, 5> loose_locale_fields = {
    {{"id"}, {"chunk"}, {"payload"}, {"sha256"}, {"size"}}};
constexpr ManifestRecord loose_locale_record{loose_locale_fields};
constexpr std::array<ManifestField, 3> loose_fields = {{{"game", FieldForm::record, &loose_game_record},
                                                        {"stub", FieldForm::record, &loose_stub_record},
                                                        {"locales", FieldForm::records, &loose_locale_record}}};
constexpr ManifestRecord loose_record{loose_fields};

using json::JsonResult;

JsonResult<json::Value> read_record(json::TextReader& r, const ManifestRecord& record);

// The elements of the array `r` stands at, each read by `read_element`
// with its position.
template <class ReadElement>
JsonResult<json::Value> read_elements(json::TextReader& r, ReadElement read_element) {
  // The caller has only peeked at the bracket; eat() consumes it.
  RIDOD_TRY_VOID(r.enter());
  r.eat();
  json::Array elements;
  bool first = true;
  // Failures inside the loop are kept here instead of returned at once, so that leave() runs once
  // for every enter() that succeeded.
  JsonResult<void> status = ok;
  for (;;) {
    auto more = r.has_next_element(first);
    if (!more) {
      status = fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    // The size before the push is the position of the element being read: 0 for the first, 1 for
    // the second.
    auto element = read_element(elements.size());
    if (!element) {
      status = fail(std::move(element).error());
      break;
    }
    elements.push_back(std::move(*element));
  }
  r.leave();
  // Checked before the closing bracket, so an element's own error is the one reported.
  RIDOD_TRY_VOID(std::move(status));
  RIDOD_TRY_VOID(r.end_seq());
  return json::Value(std::move(elements));
}

JsonResult<json::Value> read_field(json::TextReader& r, const ManifestField* field) {
  // A null field stands for an array position past the declared ones.
  if (field == nullptr || field->form == FieldForm::any || field->of == nullptr) return r.value();
  if (field->form == FieldForm::record) return read_record(r, *field->of);
  // An array of records; anything else is read whole, for the rules to refuse.
  if (r.peek_non_ws() != '[') return r.value();
  return read_elements(r, [&](std::size_t) { return read_record(r, *field->of); });
}

JsonResult<json::Value> read_object_record(json::TextReader& r, const ManifestRecord& record) {
  RIDOD_TRY_VOID(r.enter());
  r.eat();
  std::vector<json::Object::Member> members;
  // Runs parallel to record.fields, one flag for each listed key.
  std::vector<bool> seen(record.fields.size(), false);
  bool first = true;
  std::string scratch;
  JsonResult<void> status = ok;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) {
      status = fail(std::move(more).error());
      break;
    }
    if (!*more) break;
    auto key = r.key_view(scratch);
    if (!key) {
      status = fail(std::move(key).error());
      break;
    }
    std::size_t index = 0;
    while (index < record.fields.size() && record.fields[index].key != *key) ++index;
    // Under the head record, `{"schema":2,"files":[],"mechanism":"m"}` keeps schema and mechanism
    // and passes over files. A failure while skipping still ends the reading.
    if (index == record.fields.size()) {
      status = r.colon();
      if (status) status = r.skip_value();
      if (!status) break;
      continue;
    }
    // Tested before the value is read: in `{"size":1,"size":2}` the second key finds its flag set,
    // and the 2 is never reached.
    if (seen[index]) {
      status = fail(r.error(json::duplicate_field(record.fields[index].key).message(), json::ErrorCategory::data));
      break;
    }
    seen[index] = true;
    status = r.colon();
    if (!status) break;
    auto value = read_field(r, &record.fields[index]);
    if (!value) {
      status = fail(std::move(value).error());
      break;
    }
    // Members stay in text order, and the flags above guarantee that no name occurs twice. The
    // name is copied from the table, so nothing kept depends on `scratch`.
    members.emplace_back(std::string(record.fields[index].key), std::move(*value));
  }
  r.leave();
  RIDOD_TRY_VOID(std::move(status));
  RIDOD_TRY_VOID(r.end_map());
  return json::Value(json::Object::from_text_order(std::move(members)));
}

JsonResult<json::Value> read_array_record(json::TextReader& r, const ManifestRecord& record) {
  // Elements past the declared fields are kept whole: the record's rules
  // refuse a record longer than its fields.
  return read_elements(r, [&](std::size_t at) {
    // For a file record of six fields, positions 0 to 5 use their field and position 6 gets null.
    // An array shorter than the table is not refused here.
    return read_field(r, at < record.fields.size() ? &record.fields[at] : nullptr);
  });
}

// A record in either form; any other value whole, for the rules to refuse.
JsonResult<json::Value> read_record(json::TextReader& r, const ManifestRecord& record) {
  const auto c = r.peek_non_ws();
  if (c == '{') return read_object_record(r, record);
  if (c == '[') return read_array_record(r, record);
  return r.value();
}

}  // namespace

const ManifestRecord& manifest_head_record() { return head_record; }
const ManifestRecord& overwrite_manifest_record() { return overwrite_record; }
const ManifestRecord& loose_manifest_record() { return loose_record; }

// The tree is handed out only after end() has passed, so trailing content turns even a well-formed
// record into an error.
Result<json::Value, json::Error> read_manifest_records(std::string_view text, const ManifestRecord& record) {
  json::TextReader r(text);
  auto value = read_record(r, record);
  if (!value) return fail(std::move(value).error());
  RIDOD_TRY_VOID(r.end());
  return std::move(*value);
}

}  // namespace ridod::game_adapters
