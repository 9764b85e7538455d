// Small records of the block services that travel as JSON and are read back
// from journals:
//
// - `Request`: what a block page asks the managed mods service to preview
//   ({"installId","intent","itemIds","choices","operationId"}; other keys
//   refused), read from a value tree (the preview call's arguments) or from
//   text (inside an `Accepted`);
// - `Accepted`: a `Request` with its `Approval` ({"request","approval"};
//   other keys skipped), the `plan` of a managed task journal row;
// - `KeyChange`: one changed configuration key ({"configId","keyId","from",
//   "to"}; other keys refused), an entry of a configuration report's changes;
// - `SavedKey` (declared with the configuration payloads): a key name and
//   its value text, as the configuration change journal keeps them.
//
// Each also reads from an array holding its values by position. Read them
// with json::from_text / json::read_text / json::from_value.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"
#include "core/payload/config_payloads.hpp"
#include "core/payload/permission_approval.hpp"

namespace ridod::transfer {

using payload::Approval;
using payload::SavedKey;

// What a managed operation does: "install", "restore", "enable", "disable".
using Intent = payload::ManagedRequestIntent;

// Item identifiers held once each, in byte order; read from a JSON array of
// strings (repeats collapse), written as an array in set order.
struct ItemIdSet : std::set<std::string> {
  using std::set<std::string>::set;
};

// The page's answer to one conflict: which item to keep (none: keep none).
struct Choice {
  std::string conflict_id;
  std::optional<std::string> keep_item_id;
  friend bool operator==(const Choice&, const Choice&) = default;
};
const json::RecordForm<Choice>& json_record(json::Tag<Choice>);

struct Request {
  std::string install_id;
  Intent intent = Intent::install;
  std::optional<ItemIdSet> item_ids;
  std::vector<Choice> choices;  // absent: empty; null refused
  std::optional<std::string> operation_id;
  friend bool operator==(const Request&, const Request&) = default;
};
const json::RecordForm<Request>& json_record(json::Tag<Request>);

struct Accepted {
  Request request;
  Approval approval;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
const json::RecordForm<Accepted>& json_record(json::Tag<Accepted>);

// `from` and `to` are none when the key had no value (null and absent alike).
struct KeyChange {
  std::string config_id;
  std::string key_id;
  std::optional<json::Value> from;
  std::optional<json::Value> to;
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};
const json::RecordForm<KeyChange>& json_record(json::Tag<KeyChange>);

}  // namespace ridod::transfer

namespace ridod::json {

template <>
struct Codec<transfer::ItemIdSet> {
  static std::string expected() { return Codec<std::vector<std::string>>::expected(); }
  static JsonResult<transfer::ItemIdSet> read_text(TextReader& r) {
    auto list = Codec<std::vector<std::string>>::read_text(r);
    if (!list) return fail(std::move(list).error());
    return transfer::ItemIdSet(list->begin(), list->end());
  }
  static JsonResult<transfer::ItemIdSet> read_value(Value& v, const ReadContext& ctx) {
    auto list = Codec<std::vector<std::string>>::read_value(v, ctx);
    if (!list) return fail(std::move(list).error());
    return transfer::ItemIdSet(list->begin(), list->end());
  }
  static void write(Writer& w, const transfer::ItemIdSet& ids) {
    w.begin_array();
    for (const std::string& id : ids) w.string(id);
    w.end_array();
  }
};

}  // namespace ridod::json
