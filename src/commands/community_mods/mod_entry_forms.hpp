// The stored and written forms of one catalogue item (`ModEntry`) and of
// the catalogue the page receives.
//
// What this unit promises:
// - `read_mod_entry` reads a stored copy of an item from its JSON text:
//   an object by key or an array by position; keys compared exactly;
//   unlisted keys skipped whatever their value; a listed key given twice
//   refused ("duplicate field `id`") before its value is read; the first
//   missing required key named ("missing field `images`"); u64 and u32
//   bounds kept; every failure carries the line and column. Nothing is read
//   partly.
// - The writers give the item's written form: `description`, `featured`,
//   `effects` and `minLanternhall` only when present, `dependencies`,
//   `conflicts` and `incompatibleBuilds` only when not empty, a
//   `Conflict`'s `reason` and the optional keys of `Upstream` only when
//   present, and never the `permissionEvidenceRef` of `Upstream`. The text
//   keeps the declared key order; the value holds the same keys in
//   ascending byte order.
// - `stored_mod_entry_value` is the form a stored copy is written in (the
//   value with `permissionEvidenceRef` put back), so that `read_mod_entry`
//   reads it again to an equal item.
// - `featured` is the item's rank (1 to 99 in an accepted catalogue), kept
//   as a number.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "content_rules/mods_catalog.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace ridod::community_mods {

using content_rules::ModEntry;
using content_rules::ModsCatalog;

// The failure is the JSON reader's text with its line and column.
Result<ModEntry, std::string> read_mod_entry(std::string_view text);

// Appends the item's written form to the writer.
void write_mod_entry(json::Writer& w, const ModEntry& entry);
// Compact JSON text of the item; the failure is the writer's text.
Result<std::string, std::string> write_mod_entry_text(const ModEntry& entry);
// The same keys and values as a value tree.
Result<json::Value, std::string> write_mod_entry_value(const ModEntry& entry);
// The value with `upstream.permissionEvidenceRef` set from the item.
Result<json::Value, std::string> stored_mod_entry_value(const ModEntry& entry);

// {"kind","schema","game","seq","issuedAt","mods"} in this order; the
// rejected items are not written.
void write_mods_catalog(json::Writer& w, const ModsCatalog& catalog);
// The same with only the items `keep` says yes to.
void write_mods_catalog(json::Writer& w, const ModsCatalog& catalog,
                        const std::function<bool(const content_rules::ModEntry&)>& keep);
Result<std::string, std::string> write_mods_catalog_text(const ModsCatalog& catalog);

}  // namespace ridod::community_mods
