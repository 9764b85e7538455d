#include "core/payload/managed_view_order.hpp"

#include <algorithm>

namespace ridod::payload {
namespace {

bool is_listed(const KeyOrder& order, std::string_view key) {
  return std::any_of(order.keys.begin(), order.keys.end(), [&](const OrderedKey& listed) { return listed.name == key; });
}

// A key order made of another's keys with more after them.
KeyOrder extended(const KeyOrder& first, std::vector<OrderedKey> after) {
  KeyOrder out = first;
  out.keys.insert(out.keys.end(), after.begin(), after.end());
  return out;
}

KeyOrder prefixed(std::vector<OrderedKey> before, const KeyOrder& rest) {
  KeyOrder out{std::move(before)};
  out.keys.insert(out.keys.end(), rest.keys.begin(), rest.keys.end());
  return out;
}

const KeyOrder& choice_order() {
  static const KeyOrder order{{{"conflictId"}, {"keepItemId"}}};
  return order;
}

const KeyOrder& task_error_order() {
  static const KeyOrder order{{{"code"}, {"reason"}}};
  return order;
}

const KeyOrder& graphics_cache_reuse_order() {
  static const KeyOrder order{{{"mode"}, {"reason"}}};
  return order;
}

const KeyOrder& task_result_order() {
  static const KeyOrder order{{{"changedCount"},
                               {"restoredCount"},
                               {"keptCount"},
                               {"unprocessed"},
                               {"rollback"},
                               {"graphicsCacheReuse", &graphics_cache_reuse_order()}}};
  return order;
}

const KeyOrder& plan_issue_order() {
  static const KeyOrder order{{{"kind"}, {"itemIds"}}};
  return order;
}

const KeyOrder& space_shortfall_order() {
  static const KeyOrder order{{{"drive"}, {"missingBytes"}}};
  return order;
}

const KeyOrder& plan_ticket_order() {
  static const KeyOrder order{{{"planId"}, {"expiresAt"}}};
  return order;
}

const KeyOrder& mod_change_order() {
  static const KeyOrder order{{{"id"}, {"displayName"}, {"from"}, {"to"}}};
  return order;
}

const KeyOrder& root_path_order() {
  static const KeyOrder order{{{"root"}, {"relativePath"}}};
  return order;
}

const KeyOrder& mod_list_item_order() {
  static const KeyOrder order = extended(managed_mod_view_order(), {{"itemId"}, {"version"}});
  return order;
}

const KeyOrder& operation_handle_order() {
  static const KeyOrder order{{{"operationId"}}};
  return order;
}

}  // namespace

void write_in_key_order(json::Writer& writer, const json::Value& value, const KeyOrder* order) {
  if (value.is_array()) {
    writer.begin_array();
    for (const auto& element : value.as_array()) write_in_key_order(writer, element, order);
    writer.end_array();
    return;
  }
  if (order == nullptr || !value.is_object()) {
    writer.value(value);
    return;
  }
  const auto& object = value.as_object();
  writer.begin_object();
  for (const auto& key : order->keys) {
    const auto* field = object.find(key.name);
    if (field == nullptr) continue;
    writer.key(key.name);
    write_in_key_order(writer, *field, key.inner);
  }
  for (const auto& [name, field] : object) {
    if (is_listed(*order, name)) continue;
    writer.key(name);
    writer.value(field);
  }
  writer.end_object();
}

std::string text_in_key_order(const json::Value& value, const KeyOrder& order) {
  json::Writer writer(json::Style::compact);
  write_in_key_order(writer, value, &order);
  // A value tree always writes: the writer fails only on values it has no
  // form for, which a tree never holds.
  return std::move(writer).finish().value_or(json::to_text(value));
}

const KeyOrder& managed_request_order() {
  static const KeyOrder order{
      {{"installId"}, {"intent"}, {"itemIds"}, {"choices", &choice_order()}, {"operationId"}}};
  return order;
}

const KeyOrder& managed_task_view_order() {
  static const KeyOrder order{{{"installId"},
                               {"intent"},
                               {"status"},
                               {"waitReason"},
                               {"error", &task_error_order()},
                               {"result", &task_result_order()}}};
  return order;
}

const KeyOrder& managed_watch_row_order() {
  static const KeyOrder order = prefixed({{"operationId"}, {"revision"}}, managed_task_view_order());
  return order;
}

const KeyOrder& managed_item_ref_order() {
  static const KeyOrder order{{{"itemId"}, {"displayName"}, {"version"}}};
  return order;
}

const KeyOrder& managed_mod_view_order() {
  static const KeyOrder order{{{"id"},
                               {"displayName"},
                               {"source"},
                               {"state"},
                               {"toggleable"},
                               {"location", &root_path_order()}}};
  return order;
}

const KeyOrder& managed_plan_summary_order() {
  static const KeyOrder order{{{"added", &managed_item_ref_order()},
                               {"removed", &managed_item_ref_order()},
                               {"kept", &managed_item_ref_order()},
                               {"stagingBytes"},
                               {"backupBytes"},
                               {"waitsForExit"},
                               {"foreignFilesKept"},
                               {"modChanges", &mod_change_order()},
                               {"fallbackCopy", &managed_mod_view_order()}}};
  return order;
}

// The variant's own keys follow "kind"; a conflict holds only those of its
// variant, so listing all of them keeps each variant in its order.
const KeyOrder& managed_conflict_order() {
  static const KeyOrder order{{{"conflictId"},
                               {"candidateIds"},
                               {"requiresChoice"},
                               {"kind"},
                               {"groupId"},
                               {"allowNone"},
                               {"key"},
                               {"scopes"}}};
  return order;
}

const KeyOrder& managed_plan_view_order() {
  static const KeyOrder order{{{"planId"},
                               {"expiresAt"},
                               {"state"},
                               {"conflicts", &managed_conflict_order()},
                               {"warnings", &plan_issue_order()},
                               {"blockers", &plan_issue_order()},
                               {"spaceShortfalls", &space_shortfall_order()},
                               {"previousSlot", &plan_ticket_order()},
                               {"graphicsCacheReuse", &graphics_cache_reuse_order()},
                               {"summary", &managed_plan_summary_order()}}};
  return order;
}

const KeyOrder& managed_mod_list_order() {
  static const KeyOrder order{{{"installId"}, {"revision"}, {"items", &mod_list_item_order()}}};
  return order;
}

const KeyOrder& managed_file_identity_order() {
  static const KeyOrder order{{{"volume"}, {"index"}, {"created"}, {"modified"}, {"size"}}};
  return order;
}

const KeyOrder& managed_inspect_answer_order() {
  static const KeyOrder order{{{"kind"},
                               {"operation", &operation_handle_order()},
                               {"view", &managed_plan_view_order()},
                               {"intent"},
                               {"repairs"}}};
  return order;
}

const KeyOrder& managed_task_rows_order() {
  static const KeyOrder order{{{"tasks", &managed_watch_row_order()}}};
  return order;
}

const KeyOrder* managed_answer_order(ManagedRequestName name) {
  switch (name) {
    case ManagedRequestName::managed_preview: return &managed_plan_view_order();
    case ManagedRequestName::host_inspect_managed: return &managed_inspect_answer_order();
    case ManagedRequestName::managed_state: return &managed_task_rows_order();
    case ManagedRequestName::managed_mods: return &managed_mod_list_order();
    default: return nullptr;
  }
}

}  // namespace ridod::payload
