// The order in which the managed host writes the keys of its records.
//
// A managed block page reads the host's records (the plan view of a
// preview, its summary, the task rows, the mod list) with their keys in a
// fixed order, not in the ascending byte order this program's value trees
// keep. The builders still make value trees; the order is applied when a
// record leaves the process as text: a reply, a row pushed to a page.
//
// What this unit promises:
// - A record's listed keys come first, in the listed order; a key's own
//   order applies to the object it holds, or to each object of the array
//   it holds. A key the record does not list follows, in byte order, so a
//   value is never lost by being written in order.
// - A listed key that the value does not hold is not written: a left-out
//   key stays left out and a null stays null.
// - The text reads back as the same value (`json::from_text`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::payload {

struct KeyOrder;

// One key of a record, and the order of the record it holds (none: its
// value is written as it stands).
struct OrderedKey {
  std::string_view name;
  const KeyOrder* inner = nullptr;
};

struct KeyOrder {
  std::vector<OrderedKey> keys;
};

// Writes `value` with each object's keys in `order`.
void write_in_key_order(json::Writer& writer, const json::Value& value, const KeyOrder* order);
// The compact text of `value` with its keys in `order`.
std::string text_in_key_order(const json::Value& value, const KeyOrder& order);

// The records of the managed host, each in its own order.
const KeyOrder& managed_request_order();
const KeyOrder& managed_task_view_order();
// A task row: operationId and revision, then the task view.
const KeyOrder& managed_watch_row_order();
const KeyOrder& managed_plan_view_order();
const KeyOrder& managed_plan_summary_order();
const KeyOrder& managed_item_ref_order();
const KeyOrder& managed_conflict_order();
const KeyOrder& managed_mod_view_order();
const KeyOrder& managed_mod_list_order();
const KeyOrder& managed_file_identity_order();
// The inspect answer: {kind, operation} or {kind, view, intent, repairs}.
const KeyOrder& managed_inspect_answer_order();
// The answer of "managed.state": {tasks: [row...]}.
const KeyOrder& managed_task_rows_order();

// The order of a managed request's answer; none for a request whose
// answer is no record of these (it keeps byte order).
const KeyOrder* managed_answer_order(ManagedRequestName name);

}  // namespace ridod::payload
