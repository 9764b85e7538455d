/*
 * Turns a parsed JSON value into a caller's record through a table of FieldRule entries, whose
 * callbacks write straight into the caller's variables. read_record picks the object or array form
 * and hands each member to its rule; the scalar and list readers below serve as the usual
 * callbacks. A failure starts with an empty path at the value that was refused, and each enclosing
 * reader puts its own segment in front as the failure travels outward.
 */
#include "content_rules/record_reader.hpp"

#include <algorithm>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"

namespace ridod::content_rules {
namespace {

// Assigns `out` only after the conversion succeeded, so a failed read leaves the caller's old
// value in place.
template <class T>
ReadStep read_scalar(const json::Value& value, T& out) {
  auto read = json::from_value<T>(value);
  if (!read) return fail(read_failure(read.error().message()));
  out = std::move(*read);
  return ok;
}

}  // namespace

JsonReadFailure read_failure(std::string message) { return JsonReadFailure{std::move(message), {}}; }

// Inserting at the front keeps the path ordered from the outside in: a failure in item 2 of a list
// gets index 2 first, then the list's key before it.
JsonReadFailure under(JsonReadFailure failure, JsonPathSegment segment) {
  failure.path.insert(failure.path.begin(), std::move(segment));
  return failure;
}

JsonPathSegment field_segment(std::string_view name) {
  return JsonPathSegment{JsonPathSegment::Kind::field, 0, std::string(name)};
}
JsonPathSegment key_segment(std::string_view name) {
  return JsonPathSegment{JsonPathSegment::Kind::key, 0, std::string(name)};
}
JsonPathSegment index_segment(std::size_t index) { return JsonPathSegment{JsonPathSegment::Kind::index, index, {}}; }

// Stops at the first failure, and fields read before it stay written in the caller's record, so a
// record must not be used after a failed read.
ReadStep read_record(const json::Value& value, std::string_view record_name, std::span<const FieldRule> fields) {
  if (value.is_object()) {
    // Parallel to `fields`: a slot turns true once its key was met, which lets the loop after the
    // members find required keys that were absent.
    std::vector<bool> seen(fields.size(), false);
    std::vector<std::string_view> names;
    for (const FieldRule& field : fields) names.push_back(field.key);
    for (const auto& [key, member] : value.as_object()) {
      const auto found = std::find(names.begin(), names.end(), key);
      // A refused key is located at the key itself, so that the submitter
      // sees which key to remove.
      if (found == names.end()) {
        return fail(under(read_failure(json::unknown_field(key, names).message()), key_segment(key)));
      }
      const auto index = static_cast<std::size_t>(found - names.begin());
      seen[index] = true;
      auto step = fields[index].read(member);
      if (!step) return fail(under(std::move(step).error(), field_segment(key)));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return fail(read_failure(json::missing_field(fields[i].key).message()));
    }
    return ok;
  }
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // Refused before a single item is read, so an overlong array leaves the record untouched.
    if (items.size() > fields.size()) {
      return fail(read_failure(json::invalid_length(items.size(), json::expected::fewer_in_array).message()));
    }
    // Walks the rules rather than the items, so that a short array still meets its missing fields.
    // With a required, b optional and c required, a one-item array skips b at 1 and fails at 2.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (!fields[i].required) continue;
        // The number is the missing key's own position, which is past the
        // array's length when optional keys were left off before it.
        return fail(read_failure(
            json::invalid_length(i, json::struct_with_elements(record_name, fields.size())).message()));
      }
      auto step = fields[i].read(items[i]);
      if (!step) return fail(under(std::move(step).error(), index_segment(i)));
    }
    return ok;
  }
  return fail(read_failure(json::invalid_type(json::found_of(value), json::struct_description(record_name)).message()));
}

ReadStep read_u64(const json::Value& value, std::uint64_t& out) { return read_scalar(value, out); }
ReadStep read_i64(const json::Value& value, std::int64_t& out) { return read_scalar(value, out); }
ReadStep read_string(const json::Value& value, std::string& out) { return read_scalar(value, out); }

ReadStep read_string_list(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) {
    return fail(read_failure(json::invalid_type(json::found_of(value), json::expected::sequence).message()));
  }
  // Drops earlier contents, so a repeated read replaces rather than appends. After a failure the
  // list holds the items before the refused one.
  out.clear();
  const json::Array& items = value.as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string item;
    auto step = read_string(items[i], item);
    if (!step) return fail(under(std::move(step).error(), index_segment(i)));
    out.push_back(std::move(item));
  }
  return ok;
}

ReadStep read_value_list(const json::Value& value, std::vector<json::Value>& out) {
  if (!value.is_array()) {
    return fail(read_failure(json::invalid_type(json::found_of(value), json::expected::sequence).message()));
  }
  // Elements are taken as they are; judging them is left to the caller.
  out = value.as_array();
  return ok;
}

}  // namespace ridod::content_rules
