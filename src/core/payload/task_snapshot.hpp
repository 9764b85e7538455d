// What a page sees of a task (`Snapshot`): its operation id, its revision
// and the kind's state record, laid flat into one JSON object:
//
//   {"operationId":"mods-…","revision":3,"status":"succeeded","error":null,…}
//
// The envelope keys come first, then the state's members in the state's
// declared order, absent values as null. Reading takes the two envelope
// keys as they come, buffers every other member, and builds the state from
// the buffered members once the object has ended: members the kind does
// not list are dropped, a member met twice is refused, then the kind's
// required members are checked in its order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::payload {

// Revisions stay exact as JSON numbers: never above 2^53 - 1.
inline constexpr std::uint64_t max_revision = 9007199254740991ULL;

template <class State>
struct Snapshot {
  std::string operation_id;
  std::uint64_t revision = 0;
  State state{};
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Members of a JSON object buffered in the order met (a repeated key stays
// repeated, so that the reader of the state can refuse it).
using PendingMembers = std::vector<std::pair<std::string, json::Value>>;

// What stands at a key position of a snapshot object.
enum class EnvelopeKey { end, operation_id, revision, other };

// Reads the next key of a snapshot object: the separating comma (none
// before the first key) and the key itself, or the closing brace (not
// taken). `key` receives the key text. The caller then reads the colon and
// the value.
json::JsonResult<EnvelopeKey> read_task_envelope_key(json::TextReader& r, bool& first, std::string& key);

namespace detail {

// Reads the state of a kind from buffered members: keys the state does not
// list are dropped, a listed key met twice is refused, then the state's own
// rules apply to the members taken.
template <class State>
json::JsonResult<State> state_from_members(PendingMembers&& members) {
  const auto& declared = json_record(json::Tag<State>{});
  const auto keys = declared.keys();
  json::Object taken;
  for (auto& [key, value] : members) {
    bool listed = false;
    for (const auto known : keys) listed = listed || known == key;
    if (!listed) continue;
    if (taken.contains(key)) return fail(json::duplicate_field(key));
    taken.insert_or_assign(std::move(key), std::move(value));
  }
  return declared.from_object(taken, json::ReadContext{true});
}

json::Error snapshot_expected_object(const json::Value& v);
inline constexpr std::string_view snapshot_name = "Snapshot";

}  // namespace detail

// The kind's state from the members left over after "operationId" and
// "revision" were taken out of a stored object.
template <class State>
json::JsonResult<State> read_task_state(PendingMembers members) {
  return detail::state_from_members<State>(std::move(members));
}

// The value form a page receives: an object value, whose keys therefore
// come out in ascending byte order when it is written.
template <class State>
json::JsonResult<json::Value> snapshot_to_value(const Snapshot<State>& snapshot) {
  return json::to_value(snapshot);
}

template <class State>
json::JsonResult<json::Value> snapshots_to_value(const std::vector<Snapshot<State>>& snapshots) {
  json::Array out;
  for (const auto& snapshot : snapshots) {
    auto value = snapshot_to_value(snapshot);
    if (!value) return fail(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return json::Value(std::move(out));
}

}  // namespace ridod::payload

namespace ridod::json {

template <class State>
struct Codec<payload::Snapshot<State>> {
  using Snap = payload::Snapshot<State>;

  static std::string expected() { return struct_description(payload::detail::snapshot_name); }

  static JsonResult<Snap> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    if (*c != '{') return fail(r.invalid_type_here(expected()));
    RIDOD_TRY_VOID(r.enter());
    r.eat();
    Snap out;
    bool have_id = false;
    bool have_revision = false;
    payload::PendingMembers pending;
    bool first = true;
    std::string key;
    JsonResult<void> status = ok;
    for (;;) {
      auto next = payload::read_task_envelope_key(r, first, key);
      if (!next) {
        status = fail(std::move(next).error());
        break;
      }
      if (*next == payload::EnvelopeKey::end) break;
      status = r.colon();
      if (!status) break;
      if (*next == payload::EnvelopeKey::operation_id) {
        if (have_id) {
          status = fail(duplicate_field("operationId"));
          break;
        }
        have_id = true;
        auto id = Codec<std::string>::read_text(r);
        if (!id) {
          status = fail(std::move(id).error());
          break;
        }
        out.operation_id = std::move(*id);
      } else if (*next == payload::EnvelopeKey::revision) {
        if (have_revision) {
          status = fail(duplicate_field("revision"));
          break;
        }
        have_revision = true;
        auto revision = Codec<std::uint64_t>::read_text(r);
        if (!revision) {
          status = fail(std::move(revision).error());
          break;
        }
        out.revision = *revision;
      } else {
        auto value = r.value();
        if (!value) {
          status = fail(std::move(value).error());
          break;
        }
        pending.emplace_back(std::move(key), std::move(*value));
        key = std::string();
      }
    }
    r.leave();
    if (!status) {
      Error e = std::move(status).error();
      if (!e.has_position()) (void)r.end_map();
      return fail(r.fix(std::move(e)));
    }
    RIDOD_TRY_VOID(r.end_map());
    if (!have_id) return fail(r.fix(missing_field("operationId")));
    if (!have_revision) return fail(r.fix(missing_field("revision")));
    auto state = payload::detail::state_from_members<State>(std::move(pending));
    if (!state) return fail(r.fix(std::move(state).error()));
    out.state = std::move(*state);
    return out;
  }

  static JsonResult<Snap> read_value(Value& v, const ReadContext&) {
    if (!v.is_object()) return fail(payload::detail::snapshot_expected_object(v));
    Snap out;
    bool have_id = false;
    bool have_revision = false;
    payload::PendingMembers pending;
    for (auto& [key, element] : v.as_object()) {
      if (key == "operationId") {
        auto id = Codec<std::string>::read_value(element, ReadContext{true});
        if (!id) return fail(std::move(id).error());
        out.operation_id = std::move(*id);
        have_id = true;
      } else if (key == "revision") {
        auto revision = Codec<std::uint64_t>::read_value(element, ReadContext{true});
        if (!revision) return fail(std::move(revision).error());
        out.revision = *revision;
        have_revision = true;
      } else {
        pending.emplace_back(key, std::move(element));
      }
    }
    if (!have_id) return fail(missing_field("operationId"));
    if (!have_revision) return fail(missing_field("revision"));
    auto state = payload::detail::state_from_members<State>(std::move(pending));
    if (!state) return fail(std::move(state).error());
    out.state = std::move(*state);
    return out;
  }

  static void write(Writer& w, const Snap& snapshot) {
    w.begin_object();
    w.key("operationId");
    w.string(snapshot.operation_id);
    w.key("revision");
    w.unsigned_int(snapshot.revision);
    json_record(Tag<State>{}).write_members(w, snapshot.state);
    w.end_object();
  }
};

}  // namespace ridod::json
